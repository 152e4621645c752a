#pragma once
// What loading and editing share with the strict reader: the schema of the sections, the
// TOML parse and the reading of a parsed table.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish::config_detail {

enum class Kind : uint8_t { Text, Flag, U32, U64, F32, Codec, Encoder, Tracks, Noise, Anything };

using Value = std::variant<std::monostate, std::string, bool, uint32_t, uint64_t, float, Codec,
                           Encoder, Tracks, NoiseReduction>;

using Setter = void (*)(Config&, Value&&);

template <auto Section, auto Member>
void set_field(Config& c, Value&& v) {
    auto& field = (c.*Section).*Member;
    field = std::get<std::remove_cvref_t<decltype(field)>>(std::move(v));
}

struct FieldSpec {
    std::string_view key;
    Kind kind;
    Setter set;  // nullptr: read and dropped
};

struct SectionSpec {
    std::string_view name;
    std::string_view struct_name;
    std::vector<FieldSpec> fields;
    std::string expected;  // the list for the undeclared-key message

    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        for (const auto& f : fields) out.push_back(f.key);
        return out;
    }
};

const std::vector<SectionSpec>& section_specs();
const SectionSpec* find_section(std::string_view name);

// The digits and exponent of the shortest round-trip form, written out without exponent.
template <typename F>
std::string shortest_fixed(F value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    // The value is 0.d1d2d3... times 10^(exponent + 1).
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

// The text parsed as TOML 1.0, with the reader's own messages for what toml++ refuses.
Result<toml::table> parse_toml(std::string_view raw);
// The records from a parsed table, strictly: unknown keys and wrong types are errors.
Result<Config> read_config_table(const toml::table& root);

}  // namespace morvish::config_detail
