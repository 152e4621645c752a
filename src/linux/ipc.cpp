/*
 * Every call returns an error; the line is never sent anywhere.
 */
#include "ipc.hpp"

namespace morvish {

Status send_command(const std::string&) { return Error("the save client is not built yet"); }

}  // namespace morvish
