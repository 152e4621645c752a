/*
 * Walks UTF-8 text one code point at a time through decode_one, which checks the range of each
 * lead byte and of its first continuation byte; the lossy decoder, the validator and both trims
 * are built on it. The left trim stops at the first invalid or non-space code point and hands the
 * rest to the right trim, which keeps invalid bytes as content.
 */
#include "base/text.hpp"

#include <cstdint>

namespace morvish {
namespace {

// Decodes one code point at i; returns its length, or 0 with `bad` set to the
// number of bytes that form the invalid subpart.
size_t decode_one(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t need;
    uint32_t v;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 80 to C1 and F5 to FF fall to the else branch and count as one bad byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        v = c & 0x0F;
        // E0 needs a second byte of A0 or more and ED one of 9F or less, which shuts out overlong
        // forms and surrogates.
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        v = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Running out of bytes makes the bytes so far one invalid subpart: for E2 82 at the end,
        // bad is 2 and one U+FFFD replaces both.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char cc = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80;
        unsigned char h = (k == 1) ? hi : 0xBF;
        if (cc < l || cc > h) {
            bad = k;
            return 0;
        }
        v = (v << 6) | (cc & 0x3F);
    }
    cp = v;
    return need + 1;
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_one(s, i, cp, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_one(s, i, cp, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string trim_end_unicode_space(std::string_view s) {
    // Walk forward to find the end of the last non-space character.
    size_t i = 0, end = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_one(s, i, cp, bad);
        // Invalid bytes are skipped by their subpart length and count as non-space, so the end
        // moves past them.
        if (n == 0) {
            i += bad;
            end = i;
            continue;
        }
        i += n;
        if (!is_white_space(cp))
            end = i;
    }
    return std::string(s.substr(0, end));
}

std::string trim_unicode_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_one(s, i, cp, bad);
        if (n == 0 || !is_white_space(cp))
            break;
        i += n;
    }
    return trim_end_unicode_space(s.substr(i));
}

}  // namespace morvish
