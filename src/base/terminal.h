// The process's surroundings: its arguments, its standard streams, and the controlling terminal (is a stream one,
// and asking it for a secret without echo).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qarc {

bool IsTerminal(int fd);

// The program's arguments as UTF-8 (on Windows read as UTF-16 from the system, whatever the code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Writes all of `data` to the standard stream `fd` (1 or 2); a failure (a closed pipe, a full disk) drops the rest.
// A Windows console is given the UTF-8 text as characters.
void WriteStandardStream(int fd, std::string_view data);

// Writes `prompt` to the controlling terminal and reads one line from it with echo off (restored afterwards, and
// also when SIGINT, SIGTERM or SIGHUP end the process meanwhile). The line ending is not part of the result.
// Fails with "no terminal to ask for the password" when the process has no controlling terminal.
Result<std::string> AskTerminal(std::string_view prompt);

// Overwrites the characters of `secret` (in a way the compiler keeps) and empties it.
void WipeSecret(std::string& secret);

}  // namespace qarc
