#pragma once
// Start-up, dispatch on the command line and the end-of-run report.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvish {

using Words = std::vector<std::string>;

// The whole word must be an optional "+" and decimal digits that fit in 64 bits.
Result<uint64_t> parse_integer_word(const std::string& word);

// Word `index` as the configuration path, else config.toml in the configuration folder.
std::string config_path_arg(const Words& words, size_t index);
// Word 4, else "record.mp4".
std::string record_file_arg(const Words& words);

// Runs the mode the words name.
Status dispatch(const Words& words);

// Logging set-up, dispatch and the report; returns the exit status.
int entry_main(int argc, char** argv);

}  // namespace morvish
