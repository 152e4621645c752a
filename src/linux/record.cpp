/*
 * Every call returns an error, whatever the codec, duration or file.
 */
#include "record.hpp"

namespace morvish {

Status record_mode(Codec, uint64_t, const std::string&) {
    return Error("--record is not built yet");
}

}  // namespace morvish
