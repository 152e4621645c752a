/*
 * Renders an error chain either as one line or as a multi-line report.
 */
#include "base/error.hpp"

namespace morvish {

std::string Error::to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0)
            out += ": ";
        out += chain_[i];
    }
    return out;
}

// Chain {a, b, c} gives "Error: a", a blank line, "Caused by:", then "    0: b" and "    1: c".
std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    if (chain_.size() == 1)
        return out;
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
        out += "    " + chain_[1] + "\n";
        return out;
    }
    for (size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
    }
    return out;
}

}  // namespace morvish
