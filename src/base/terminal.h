// The controlling terminal: is a stream one, and asking it for a secret without echo.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qarc {

bool IsTerminal(int fd);

// Writes `prompt` to the controlling terminal and reads one line from it with echo off (restored afterwards, and
// also when SIGINT, SIGTERM or SIGHUP end the process meanwhile). The line ending is not part of the result.
// Fails with "no terminal to ask for the password" when the process has no controlling terminal.
Result<std::string> AskTerminal(std::string_view prompt);

// Overwrites the characters of `secret` (in a way the compiler keeps) and empties it.
void WipeSecret(std::string& secret);

}  // namespace qarc
