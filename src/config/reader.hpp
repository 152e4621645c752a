#pragma once
// What loading and editing share with the strict reader: the keys of the sections, the TOML
// parse and the reading of a parsed table.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "base/error.hpp"
#include "config/config.hpp"

namespace morvish::config_detail {

// The keys of a section in the order of its positional (array) form; nothing for a section
// that the configuration does not have.
std::optional<std::vector<std::string_view>> section_keys(std::string_view section);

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
