// The command line: command recognition, short-option rewriting, the two option sets, the usage text and the
// split-size syntax. Its product is either a valid request or the exit status of a run that ends here.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "format/config.h"

namespace qarc {

struct CreateRequest {
  std::string outputFilePath;
  std::vector<std::string> sourcePaths;  // in command-line order
  Config config;
};

struct ExtractRequest {
  std::string archivePath;
  std::string destDir;
  std::string password;  // empty when none was given
};

// `test ARCHIVE` and `repair -o OUT ARCHIVE`.
struct TestRequest {
  std::string archivePath;
  std::string password;
  bool json = false;
};

struct RepairRequest {
  std::string archivePath;
  std::string outputPath;
  std::string password;
};

// The run ends in the command line (usage, help or a command-line error) with this status; its output has
// been written already.
struct CommandLineExit {
  int status;
};

using Request = std::variant<CreateRequest, ExtractRequest, CommandLineExit, TestRequest, RepairRequest>;

// Reads the process arguments (argument zero included). The usage text goes to `out`; error messages and the
// option parser's listing go to `err`.
Request ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Replaces every argument from index 2 on whose whole text is a short option ("-o", "-p", "-cl", "-fl", "-gc")
// by its long form. Positional arguments and option values are rewritten too.
std::vector<std::string> rewriteShortOptions(std::vector<std::string> args);

// The usage text; `programName` is the last path element of argument zero.
void showHelp(std::ostream& out, std::string_view programName);

// "" gives 0; otherwise decimal digits directly followed by MB or GB in any letter case, times 2^20 or 2^30.
// Anything else, and any count beyond 2^63 - 1 bytes, is refused.
Result<int64_t> parseSize(std::string_view sizeStr);

// Config from the parsed create options.
Config fillConfig(int64_t compressionLevel, bool globalCompression, const std::string& password, int64_t fecLevel,
                  int64_t splitSize);

}  // namespace qarc
