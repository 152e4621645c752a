#pragma once
// The command socket: server in the background instance, client for `morvish save`.
#include <string>

#include "../error.hpp"

namespace morvish {

// Sends one request line to the running instance and waits for its reply.
Status send_command(const std::string& line);

}  // namespace morvish
