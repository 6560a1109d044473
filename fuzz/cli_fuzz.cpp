// The command line: any argument list ends in a request or an exit status, with the printed texts only.
// Input: arguments separated by NUL bytes (argument zero is supplied).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"qarc"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += char(data[i]);
    }
  }
  args.push_back(current);
  std::ostringstream out, err;
  qarc::Request request = qarc::ParseCommandLine(args, out, err);
  if (auto* exit = std::get_if<qarc::CommandLineExit>(&request)) {
    if (exit->status != 0 && exit->status != 2) __builtin_trap();
  }
  if (auto* create = std::get_if<qarc::CreateRequest>(&request)) {
    // The FEC level's range is checked, and no option is taken for a path once the paths have begun.
    if (create->config.FECLevel > 50) __builtin_trap();
    if (create->config.EncryptionMode != 0 && create->config.ReadPassword.empty()) __builtin_trap();
    static const char* const kNames[] = {"output", "password", "compression-level", "global-compression",
                                         "fec-level", "split", "exclude"};
    for (size_t i = 1; i < create->sourcePaths.size(); ++i)
      for (const char* name : kNames)
        if (create->sourcePaths[i] == std::string("-") + name || create->sourcePaths[i] == std::string("--") + name)
          __builtin_trap();
  }
  if (auto* extract = std::get_if<qarc::ExtractRequest>(&request)) {
    // The selected paths follow the archive, so none of them is an option's spelling.
    static const char* const kNames[] = {"output", "password", "no-times"};
    for (const std::string& path : extract->options.select)
      for (const char* name : kNames)
        if (path == std::string("-") + name || path == std::string("--") + name) __builtin_trap();
  }
  auto size_text = std::string(reinterpret_cast<const char*>(data), size);
  auto parsed = qarc::parseSize(size_text);
  if (parsed && *parsed < 0) __builtin_trap();
  return 0;
}
