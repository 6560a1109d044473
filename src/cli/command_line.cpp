#include "cli/command_line.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "cli/exit_status.h"
#include "cli/flag_set.h"
#include "format/header.h"

namespace qarc {
namespace {

constexpr int64_t kMaxFecLevel = 50;  // the help's range; archives of any level still read
constexpr std::string_view kSizeError = "invalid size format. Use a number followed by MB or GB (e.g., 100MB)";

FlagSet CreateFlags() {
  FlagSet set("create");
  set.AddText("output", "Path for the output .qarc file.");
  set.AddText("password", "Encrypt the archive with a password.");
  set.AddWholeNumber("compression-level", 3, "ZSTD compression level (1-22).");
  set.AddSwitch("global-compression", "Use global compression instead of per-file.");
  set.AddWholeNumber("fec-level", 0, "Forward Error Correction level (0-50).");
  set.AddText("split", "Split data into blocks of specified size (e.g., 100MB, 2GB).");
  return set;
}

FlagSet ExtractFlags() {
  FlagSet set("extract");
  set.AddText("output", "Destination directory for extracted files.");
  set.AddText("password", "Password for encrypted archives.");
  return set;
}

// Parses arguments 2.. into `set`. On help or failure, writes the listing (after the diagnostic) to `err` and
// returns the exit status.
std::optional<int> ParseOptions(FlagSet& set, const std::vector<std::string>& args, std::ostream& err) {
  std::vector<std::string> rest(args.begin() + 2, args.end());
  FlagSet::ParseResult result = set.Parse(rest);
  switch (result.outcome) {
    case FlagSet::Outcome::kParsed:
      return std::nullopt;
    case FlagSet::Outcome::kHelpRequested:
      err << set.Usage();
      return kExitSuccess;
    case FlagSet::Outcome::kFailed:
      err << result.diagnostic << '\n' << set.Usage();
      return kExitUsage;
  }
  return kExitUsage;
}

// The first argument after the first path that is spelled exactly like one of `set`'s options ("-x" or "--x",
// or a short form, seen in `args` already rewritten to its long form), as the user spelled it in `rawArgs`. Such
// an argument would otherwise be taken as a path and the option silently dropped.
std::optional<std::string> misplacedOption(const FlagSet& set, const std::vector<std::string>& args,
                                           const std::vector<std::string>& rawArgs) {
  const size_t firstPath = args.size() - set.Positional().size();
  for (size_t i = firstPath + 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (!a.empty() && set.Defines(std::string(a))) return rawArgs[i];
  }
  return std::nullopt;
}

// A command-line error told in one line on `err`, without the usage text.
CommandLineExit LineError(std::string_view message, std::ostream& out, std::ostream& err) {
  out.flush();
  err << "Error: " << message << '\n';
  return CommandLineExit{kExitUsage};
}

// What every command refuses after its options are parsed: an option among the paths, an empty password.
std::optional<CommandLineExit> commonErrors(const FlagSet& set, const std::vector<std::string>& args,
                                            const std::vector<std::string>& rawArgs, std::ostream& out,
                                            std::ostream& err) {
  if (auto misplaced = misplacedOption(set, args, rawArgs))
    return LineError("option " + *misplaced + " must come before the paths", out, err);
  if (set.Given("password") && set.Text("password").empty())
    return LineError("the password must not be empty", out, err);
  return std::nullopt;
}

// A command-line error: the message on `err`, then the usage text on `out`.
CommandLineExit UsageError(std::string_view message, std::string_view programName, std::ostream& out,
                           std::ostream& err) {
  out.flush();
  err << message;
  err.flush();
  showHelp(out, programName);
  return CommandLineExit{kExitUsage};
}

Request ParseCreate(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                    std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = CreateFlags();
  if (std::optional<int> status = ParseOptions(set, args, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  if (set.Text("output").empty() || set.Positional().empty())
    return UsageError("Error: Output path and at least one input path are required for 'create'.\n\n", programName,
                      out, err);
  if (const int64_t fec = set.WholeNumber("fec-level"); fec < 0 || fec > kMaxFecLevel)
    return LineError("--fec-level must be between 0 and " + std::to_string(kMaxFecLevel) + " (got " +
                         std::to_string(fec) + ")",
                     out, err);
  Result<int64_t> splitSize = parseSize(set.Text("split"));
  if (!splitSize) {
    out.flush();
    err << "Error: " << splitSize.error().message() << '\n';
    return CommandLineExit{kExitUsage};
  }
  return CreateRequest{
      .outputFilePath = set.Text("output"),
      .sourcePaths = set.Positional(),
      .config = fillConfig(set.WholeNumber("compression-level"), set.Switch("global-compression"),
                           set.Text("password"), set.WholeNumber("fec-level"), *splitSize),
  };
}

Request ParseExtract(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                     std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ExtractFlags();
  if (std::optional<int> status = ParseOptions(set, args, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  if (set.Text("output").empty() || set.Positional().empty())
    return UsageError("Error: Archive path and output directory are required for 'extract'.\n\n", programName, out,
                      err);
  return ExtractRequest{
      .archivePath = set.Positional().front(),
      .destDir = set.Text("output"),
      .password = set.Text("password"),
  };
}

// `test` and `repair`: both take the archive as their one path and an optional password.
FlagSet ParityFlags(const std::string& command) {
  FlagSet set(command);
  set.AddText("password", "Password of a sealed archive.");
  if (command == "test") set.AddSwitch("json", "One JSON object per file, then a summary object.");
  else set.AddText("output", "Path for the repaired copy of the archive.");
  return set;
}

Request ParseTest(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                  std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ParityFlags("test");
  if (std::optional<int> status = ParseOptions(set, args, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  if (set.Positional().size() != 1)
    return UsageError("Error: Exactly one archive path is required for 'test'.\n\n", programName, out, err);
  return TestRequest{
      .archivePath = set.Positional().front(),
      .password = set.Text("password"),
      .json = set.Switch("json"),
  };
}

Request ParseRepair(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                    std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ParityFlags("repair");
  if (std::optional<int> status = ParseOptions(set, args, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  if (set.Text("output").empty() || set.Positional().size() != 1)
    return UsageError("Error: An output path and exactly one archive path are required for 'repair'.\n\n",
                      programName, out, err);
  return RepairRequest{
      .archivePath = set.Positional().front(),
      .outputPath = set.Text("output"),
      .password = set.Text("password"),
  };
}

}  // namespace

std::vector<std::string> rewriteShortOptions(std::vector<std::string> args) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kShortForms = {{
      {"-o", "--output"},
      {"-p", "--password"},
      {"-cl", "--compression-level"},
      {"-fl", "--fec-level"},
      {"-gc", "--global-compression"},
  }};
  for (size_t i = 2; i < args.size(); i++) {
    for (const auto& [shortForm, longForm] : kShortForms) {
      if (args[i] == shortForm) {
        args[i] = longForm;
        break;
      }
    }
  }
  return args;
}

Request ParseCommandLine(const std::vector<std::string>& rawArgs, std::ostream& out, std::ostream& err) {
  const std::string programName = fs::Base(rawArgs.empty() ? std::string_view() : std::string_view(rawArgs[0]));
  if (rawArgs.size() < 2 || rawArgs[1] == "-h" || rawArgs[1] == "--help") {
    showHelp(out, programName);
    return CommandLineExit{kExitSuccess};
  }
  std::vector<std::string> args = rewriteShortOptions(rawArgs);
  const std::string& command = args[1];
  if (command == "c" || command == "create") return ParseCreate(args, rawArgs, programName, out, err);
  if (command == "x" || command == "extract") return ParseExtract(args, rawArgs, programName, out, err);
  if (command == "t" || command == "test") return ParseTest(args, rawArgs, programName, out, err);
  if (command == "r" || command == "repair") return ParseRepair(args, rawArgs, programName, out, err);
  return UsageError("Error: Unknown command '" + command + "'.\n\n", programName, out, err);
}

void showHelp(std::ostream& out, std::string_view programName) {
  const std::string name(programName);
  out << "QARC Archiver Tool v" << kSoftwareVersion << "\n"
      << "Usage: " << name << " <command> [options] <arguments...>\n"
      << "Note: Flags must be specified before positional arguments (like file paths).\n"
      << "\n"
      << "Commands:\n"
      << "  create, c      Create a new QARC archive.\n"
      << "  extract, x     Extract files from a QARC archive.\n"
      << "\n"
      << "--- Options for 'create' ---\n"
      << "  -o, --output <path>         Required. Path for the output .qarc file.\n"
      << "  -p, --password <password>   Optional. Encrypt the archive with a password.\n"
      << "  -cl, --compression-level <1-22>\n"
      << "                              Optional. ZSTD compression level (1-22). Default: 3.\n"
      << "  -gc, --global-compression\n"
      << "                              Optional. Use global compression instead of per-file.\n"
      << "  -fl, --fec-level <0-50>     Optional. Forward Error Correction level (0-50).\n"
      << "  --split <size>              Optional. Split data into blocks of specified size\n"
      << "                              (e.g., 100MB, 2GB).\n"
      << "\n"
      << "--- Options for 'extract' ---\n"
      << "  -o, --output <dir_path>     Required. Destination directory for extracted files.\n"
      << "  -p, --password <password>   Optional. Password for encrypted archives.\n"
      << "\n"
      << "--- Checking and repairing from parity ---\n"
      << "  test, t [-p <password>] [--json] <archive>\n"
      << "                              Check every region and file; exit 1 when damaged.\n"
      << "  repair, r [-p <password>] -o <path> <archive>\n"
      << "                              Write a repaired copy; the archive is not changed.\n"
      << "\n"
      << "Examples:\n"
      << "  " << name << " create -o my_archive.qarc -p opensesame C:\\Users\\user\\Documents\n"
      << "  " << name << " extract -o C:\\extracted_files -p opensesame my_archive.qarc\n";
}

Result<int64_t> parseSize(std::string_view sizeStr) {
  if (sizeStr.empty()) return 0;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (sizeStr.size() < 3) return Fail(std::string(kSizeError));
  const std::string unit{upper(sizeStr[sizeStr.size() - 2]), upper(sizeStr.back())};
  if (unit != "MB" && unit != "GB") return Fail(std::string(kSizeError));
  const int shift = unit == "MB" ? 20 : 30;
  const int64_t limit = INT64_MAX >> shift;  // the largest count whose product still fits
  int64_t count = 0;
  for (char c : sizeStr.substr(0, sizeStr.size() - 2)) {
    if (c < '0' || c > '9') return Fail(std::string(kSizeError));
    const int digit = c - '0';
    if (count > (limit - digit) / 10) return Fail(std::string(kSizeError));
    count = count * 10 + digit;
  }
  return count << shift;
}

Config fillConfig(int64_t compressionLevel, bool globalCompression, const std::string& password, int64_t fecLevel,
                  int64_t splitSize) {
  Config config;
  config.CompressionLevel = compressionLevel;
  config.GlobalCompression = globalCompression;
  config.EncryptionMode = password.empty() ? 0 : 1;
  config.ReadPassword = password;
  config.KDFIterations = 100000;
  config.FECLevel = static_cast<uint8_t>(static_cast<uint64_t>(fecLevel) & 0xFF);
  config.FECScheme = config.FECLevel != 0 ? 1 : 0;
  config.SplitSize = splitSize;
  return config;
}

}  // namespace qarc
