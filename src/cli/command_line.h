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
#include "reader/extract.h"
#include "writer/create.h"

namespace qarc {

// Where a password comes from besides -p: the first line of a file, or the terminal (asked without echo).
struct PasswordInput {
  std::string file;  // --password-file
  bool ask = false;  // -P, --ask-password
};

// --progress / --no-progress; unset: shown when standard error is a terminal.
enum class ProgressChoice { Auto, On, Off };

struct CreateRequest {
  std::string outputFilePath;
  std::vector<std::string> sourcePaths;  // in command-line order
  Config config;
  CreateOptions options;
  PasswordInput passwordInput;
  ProgressChoice progress = ProgressChoice::Auto;
};

struct ExtractRequest {
  std::string archivePath;
  std::string destDir;
  std::string password;  // empty when none was given
  ExtractOptions options;
  PasswordInput passwordInput;
  ProgressChoice progress = ProgressChoice::Auto;
};

struct ListRequest {
  std::string archivePath;
  std::string password;  // empty when none was given
  PasswordInput passwordInput;
  bool json = false;
};

// `test ARCHIVE` and `repair -o OUT ARCHIVE`.
struct TestRequest {
  std::string archivePath;
  std::string password;
  PasswordInput passwordInput;
  bool json = false;
  ProgressChoice progress = ProgressChoice::Auto;
};

struct RepairRequest {
  std::string archivePath;
  std::string outputPath;
  std::string password;
  PasswordInput passwordInput;
  ProgressChoice progress = ProgressChoice::Auto;
};

// The run ends in the command line (usage, help or a command-line error) with this status; its output has
// been written already.
struct CommandLineExit {
  int status;
};

using Request =
    std::variant<CreateRequest, ExtractRequest, ListRequest, CommandLineExit, TestRequest, RepairRequest>;

// Reads the process arguments (argument zero included). The usage text goes to `out`; error messages and the
// option parser's listing go to `err`.
Request ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Replaces every argument from index 2 on whose whole text is a short option ("-o", "-p", "-P", "-q", "-cl", "-fl",
// "-gc") by its long form. Positional arguments and option values are rewritten too.
std::vector<std::string> rewriteShortOptions(std::vector<std::string> args);

// The usage text; `programName` is the last path element of argument zero.
void showHelp(std::ostream& out, std::string_view programName);
// The part of the usage text about one command ("create", "extract", "list"): what `qarc COMMAND --help` prints.
void showCommandHelp(std::ostream& out, std::string_view programName, std::string_view command);

// "" gives 0; otherwise decimal digits, optionally a decimal point and more digits, directly followed by a unit in
// any letter case: M, MB or MiB (2^20 bytes), G, GB or GiB (2^30 bytes). A fraction of a byte is dropped. A count
// written as zero ("0MB", "0.0G") gives 0, no splitting; any other count that comes to less than one byte is refused
// ("invalid size %q: less than one byte"), and so is anything else, and any count beyond 2^63 - 1 bytes.
Result<int64_t> parseSize(std::string_view sizeStr);

// Config from the parsed create options.
Config fillConfig(int64_t compressionLevel, bool globalCompression, const std::string& password, int64_t fecLevel,
                  int64_t splitSize);

}  // namespace qarc
