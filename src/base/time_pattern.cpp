#include "base/time_pattern.hpp"

#include <vector>

namespace morvish {

namespace {

constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%";
constexpr std::string_view kEConversions = "cCxXyY";
constexpr std::string_view kOConversions = "deHIlmMSuUVwWy";
constexpr std::string_view kFlags = "-_0^#";

bool contains(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

// One strftime call on a piece without NUL bytes. A trailing space tells an empty result
// apart from a buffer that is too small, since strftime answers 0 for both.
std::string format_piece(const std::string& piece, const std::tm& tm) {
    const std::string with_marker = piece + ' ';
    std::vector<char> buffer(64 + 4 * with_marker.size());
    // No conversion of our set yields more than a few hundred bytes, so this bound is only
    // a guard against a C library that answers 0 forever.
    constexpr size_t kMaxBuffer = size_t{1} << 24;
    while (buffer.size() <= kMaxBuffer) {
        const size_t n = std::strftime(buffer.data(), buffer.size(), with_marker.c_str(), &tm);
        if (n > 0) {
            return std::string(buffer.data(), n - 1);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

}  // namespace

bool time_pattern_is_valid(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            continue;
        }
        if (++i == pattern.size()) {
            return false;
        }
        if (contains(kFlags, pattern[i])) {
            if (++i == pattern.size()) {
                return false;
            }
        }
        const char c = pattern[i];
        if (c == 'E' || c == 'O') {
            if (++i == pattern.size()) {
                return false;
            }
            if (!contains(c == 'E' ? kEConversions : kOConversions, pattern[i])) {
                return false;
            }
            continue;
        }
        if (!contains(kConversions, c)) {
            return false;
        }
    }
    return true;
}

std::string format_local_time(std::string_view pattern, std::time_t when) {
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr) {
        return {};
    }
    // strftime stops at a NUL byte; format around them so that they stay literal text.
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t nul = pattern.find('\0', start);
        const std::string piece(pattern.substr(
            start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        out += format_piece(piece, tm);
        if (nul == std::string_view::npos) {
            break;
        }
        out += '\0';
        start = nul + 1;
    }
    return out;
}

}  // namespace morvish
