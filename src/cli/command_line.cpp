/*
 * Turns the program's arguments into a request for one command, or into an exit status once help,
 * the version or an error has been written. ParseCommandLine handles the global options, rewrites
 * short forms and picks the command's parser; that parser builds its flag set, parses the options,
 * applies the common refusals and then its own, and fills the request. The raw and the rewritten
 * argument lists run side by side with equal indexes, so an error can quote the user's spelling. A
 * password from a file or the terminal is not read here: the request only records where it is to
 * come from.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/quote.h"
#include "cli/exit_status.h"
#include "cli/flag_set.h"
#include "protect/fec.h"
#include "format/header.h"

namespace qarc {
namespace {

constexpr int64_t kMaxFecLevel = kMaxFECLevel;  // the help's range
// Also the answer when the number is well formed but its bytes would not fit in 64 bits.
constexpr std::string_view kSizeError = "invalid size format. Use a number followed by MB or GB (e.g., 100MB)";

// The password options every command that reads or writes a sealed archive takes.
void addPasswordFlags(FlagSet& set, const std::string& passwordUsage) {
  // The three options belong together: commonErrors takes a defined `password-file` as the sign
  // that the set has `ask-password` too.
  set.AddText("password", passwordUsage);
  set.AddText("password-file", "Read the password from the first line of a file.");
  set.AddSwitch("ask-password", "Ask for the password on the terminal.");
}

// Two switches instead of one, so that progressChoice can tell "not given" from "off".
// commonErrors looks only for `progress` before it reads both, so they must be added as a pair.
void addProgressFlags(FlagSet& set) {
  set.AddSwitch("progress", "Show the progress line on standard error.");
  set.AddSwitch("no-progress", "Never show the progress line.");
}

void addOutputFlags(FlagSet& set) {
  set.AddSwitch("quiet", "Print no line per file.");
  addProgressFlags(set);
}

// An option added here is only recognised; ParseCreate must also read it into the request,
// createHelp must describe it, and a short form needs its entry in rewriteShortOptions. The
// numbers are the defaults that reach the config when the option is absent: level 3 and no parity.
FlagSet CreateFlags() {
  FlagSet set("create");
  set.AddText("output", "Path for the output .qarc file.");
  addPasswordFlags(set, "Encrypt the archive with a password.");
  set.AddWholeNumber("compression-level", 3, "ZSTD compression level (1-22).");
  set.AddSwitch("global-compression", "Use global compression instead of per-file.");
  set.AddWholeNumber("fec-level", 0, "Forward Error Correction level (0-50).");
  set.AddText("split", "Split data into blocks of specified size (e.g., 100MB, 2GB).");
  set.AddTextList("exclude", "Leave out files and directories matching a shell pattern (repeatable).");
  set.AddSwitch("preserve", "Keep links, directories, hard links, whole modes, owners, extended attributes, holes.");
  addOutputFlags(set);
  return set;
}

// The two `no-` switches are negative, while the request's fields are positive, so ParseExtract
// inverts them.
FlagSet ExtractFlags() {
  FlagSet set("extract");
  set.AddText("output", "Destination directory for extracted files.");
  addPasswordFlags(set, "Password for encrypted archives.");
  set.AddSwitch("no-times", "Do not restore the files' modification times.");
  set.AddSwitch("no-owner", "Do not restore owners (restored only when running as root).");
  addOutputFlags(set);
  return set;
}

// There are no progress switches in this set, which is why commonErrors asks whether `progress` is
// defined before it reads it.
FlagSet ListFlags() {
  FlagSet set("list");
  addPasswordFlags(set, "Password for encrypted archives.");
  set.AddSwitch("json", "One JSON object per line.");
  return set;
}

// Parses arguments 2.. into `set`. Help writes the command's part of the usage text to `out`; a failure writes
// the diagnostic and the listing to `err`. Either way the exit status is returned.
std::optional<int> ParseOptions(FlagSet& set, const std::vector<std::string>& args, std::string_view programName,
                                std::ostream& out, std::ostream& err) {
  // Skips the program name and the command. At least two arguments must be there; ParseCommandLine
  // answers shorter lists itself before it calls a command's parser.
  std::vector<std::string> rest(args.begin() + 2, args.end());
  FlagSet::ParseResult result = set.Parse(rest);
  switch (result.outcome) {
    // No status means the caller goes on with the filled set; a status ends the command line
    // there.
    case FlagSet::Outcome::kParsed:
      return std::nullopt;
    case FlagSet::Outcome::kHelpRequested:
      // The set carries the command's long name, so `c -h` and `create -h` print the same part.
      showCommandHelp(out, programName, set.Name());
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
  // The paths are the tail of `args`, so the difference of the sizes is the index of the first
  // one. For `qarc c -o a.qarc src --quiet` there are 6 arguments and 2 of them count as paths, so
  // firstPath is 4, the loop starts at 5, and `--quiet` is reported.
  const size_t firstPath = args.size() - set.Positional().size();
  for (size_t i = firstPath + 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone `-` is too short to be an option and stays a path. A bare `--` passes here but is
    // empty once its dashes are removed, so it is skipped below.
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // The whole rest must be an option's name, so a file called `-notes.txt` is still accepted as
    // a path. The index is valid in `rawArgs` because the rewriting replaces arguments one for
    // one.
    if (!a.empty() && set.Defines(std::string(a))) return rawArgs[i];
  }
  return std::nullopt;
}

// A command-line error told in one line on `err`, without the usage text.
CommandLineExit LineError(std::string_view message, std::ostream& out, std::ostream& err) {
  // Flushed first so that earlier output comes before the error when both streams go to the same
  // terminal.
  out.flush();
  err << "Error: " << message << '\n';
  return CommandLineExit{kExitUsage};
}

// What every command refuses after its options are parsed: an option among the paths, an empty password.
std::optional<CommandLineExit> commonErrors(const FlagSet& set, const std::vector<std::string>& args,
                                            const std::vector<std::string>& rawArgs, std::ostream& out,
                                            std::ostream& err) {
  // Checked first, because an option behind the paths counts as not given and the checks below, or
  // the caller's count of paths, would then blame something else.
  if (auto misplaced = misplacedOption(set, args, rawArgs))
    return LineError("option " + *misplaced + " must come before the paths", out, err);
  // Asks whether the option was given and not only whether its text is empty: fillConfig takes an
  // empty password as no encryption, so `-p ""` would create an unencrypted archive without a
  // word.
  if (set.Given("password") && set.Text("password").empty())
    return LineError("the password must not be empty", out, err);
  if (set.Defines("password-file")) {
    // Each source counts as 1: `-p x -P` adds up to 2 and is refused, while 0 is allowed, since a
    // password is optional.
    const int sources = int(set.Given("password")) + int(set.Given("password-file")) + int(set.Switch("ask-password"));
    if (sources > 1) return LineError("give the password only one way: -p, --password-file or -P", out, err);
    // passwordInput hands on the text alone, where an empty file name could not be told from an
    // absent option.
    if (set.Given("password-file") && set.Text("password-file").empty())
      return LineError("the password file name must not be empty", out, err);
  }
  // Refused here because progressChoice tests `progress` first and would let it win over the other
  // switch.
  if (set.Defines("progress") && set.Switch("progress") && set.Switch("no-progress"))
    return LineError("--progress and --no-progress exclude each other", out, err);
  return std::nullopt;
}

// Carries the sources that are still to be read. A password typed on the command line travels
// separately: in the config for `create`, in the request's own password field for the other
// commands.
PasswordInput passwordInput(const FlagSet& set) {
  return PasswordInput{.file = set.Text("password-file"), .ask = set.Switch("ask-password")};
}

// Relies on commonErrors having refused both switches together. With neither given the choice
// stays Auto.
ProgressChoice progressChoice(const FlagSet& set) {
  if (set.Switch("progress")) return ProgressChoice::On;
  if (set.Switch("no-progress")) return ProgressChoice::Off;
  return ProgressChoice::Auto;
}

// A command-line error: the message on `err`, then the usage text on `out`.
CommandLineExit UsageError(std::string_view message, std::string_view programName, std::ostream& out,
                           std::ostream& err) {
  out.flush();
  // The message is written as it is: callers supply the "Error: " in front and the blank line
  // behind, which LineError adds for its own messages only in part, as a prefix and one line end.
  err << message;
  // The usage text goes to the other stream, so the message is pushed out first to appear above
  // it.
  err.flush();
  showHelp(out, programName);
  return CommandLineExit{kExitUsage};
}

Request ParseCreate(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                    std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = CreateFlags();
  if (std::optional<int> status = ParseOptions(set, args, programName, out, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  // An output given as an empty text counts as missing.
  if (set.Text("output").empty() || set.Positional().empty())
    return UsageError("Error: Output path and at least one input path are required for 'create'.\n\n", programName,
                      out, err);
  // Must come before fillConfig, which keeps only the low 8 bits of the level: 256 would arrive
  // there as 0 and drop the parity the user asked for.
  if (const int64_t fec = set.WholeNumber("fec-level"); fec < 0 || fec > kMaxFecLevel)
    return LineError("--fec-level must be between 0 and " + std::to_string(kMaxFecLevel) + " (got " +
                         std::to_string(fec) + ")",
                     out, err);
  // Without `--split` the text is empty, and parseSize gives 0 for it instead of an error.
  Result<int64_t> splitSize = parseSize(set.Text("split"));
  if (!splitSize) {
    out.flush();
    err << "Error: " << splitSize.error().message() << '\n';
    return CommandLineExit{kExitUsage};
  }
  // Two members are called progress: the one inside `options` starts out null, and the user's
  // choice of on, off or auto travels in the outer one. ExtractRequest is laid out the same way.
  return CreateRequest{
      .outputFilePath = set.Text("output"),
      .sourcePaths = set.Positional(),
      .config = fillConfig(set.WholeNumber("compression-level"), set.Switch("global-compression"),
                           set.Text("password"), set.WholeNumber("fec-level"), *splitSize),
      .options = {.exclude = set.TextList("exclude"),
                  .quiet = set.Switch("quiet"),
                  .progress = nullptr,
                  .preserve = set.Switch("preserve")},
      .passwordInput = passwordInput(set),
      .progress = progressChoice(set),
  };
}

Request ParseExtract(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                     std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ExtractFlags();
  if (std::optional<int> status = ParseOptions(set, args, programName, out, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  // Also guarantees that the list of paths has a first element, which is read as the archive
  // below.
  if (set.Text("output").empty() || set.Positional().empty())
    return UsageError("Error: Archive path and output directory are required for 'extract'.\n\n", programName, out,
                      err);
  // The first path is the archive and the others select entries: `x -o out a.qarc docs img` gives
  // the archive `a.qarc` and the selection `docs`, `img`. With the archive alone the selection is
  // empty, which stands for everything.
  const std::vector<std::string>& paths = set.Positional();
  // An empty PATH would select every entry (it is a prefix of them all): not what was meant.
  for (size_t i = 1; i < paths.size(); ++i)
    if (paths[i].empty()) return LineError("an empty PATH selects nothing; leave it out to extract everything", out, err);
  return ExtractRequest{
      .archivePath = paths.front(),
      .destDir = set.Text("output"),
      .password = set.Text("password"),
      .options = {.select = {paths.begin() + 1, paths.end()},
                  .restoreTimes = !set.Switch("no-times"),
                  .restoreOwners = !set.Switch("no-owner"),
                  .quiet = set.Switch("quiet"),
                  .progress = nullptr},
      .passwordInput = passwordInput(set),
      .progress = progressChoice(set),
  };
}

Request ParseList(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                  std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ListFlags();
  if (std::optional<int> status = ParseOptions(set, args, programName, out, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  if (set.Positional().empty())
    return UsageError("Error: Archive path is required for 'list'.\n\n", programName, out, err);
  // A missing archive gets the whole usage text, an extra one only this line. More paths are
  // refused here because, unlike `extract`, this command selects no entries.
  if (set.Positional().size() > 1) return LineError("'list' takes one archive", out, err);
  return ListRequest{
      .archivePath = set.Positional().front(),
      .password = set.Text("password"),
      .passwordInput = passwordInput(set),
      .json = set.Switch("json"),
  };
}

// `test` and `repair`: both take the archive as their one path and an optional password.
FlagSet ParityFlags(const std::string& command) {
  FlagSet set(command);
  addPasswordFlags(set, "Password of a sealed archive.");
  addProgressFlags(set);
  // Each command gets just one of these two options, so ParseTest must not read `output` and
  // ParseRepair must not read `json`. Any name other than "test" takes the second branch.
  if (command == "test") set.AddSwitch("json", "One JSON object per file, then a summary object.");
  else set.AddText("output", "Path for the repaired copy of the archive.");
  return set;
}

Request ParseTest(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                  std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ParityFlags("test");
  if (std::optional<int> status = ParseOptions(set, args, programName, out, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  // Comes after commonErrors, so that `test a.qarc --json` is told to put the option before the
  // paths, not that it has too many paths.
  if (set.Positional().size() != 1)
    return UsageError("Error: Exactly one archive path is required for 'test'.\n\n", programName, out, err);
  return TestRequest{
      .archivePath = set.Positional().front(),
      .password = set.Text("password"),
      .passwordInput = passwordInput(set),
      .json = set.Switch("json"),
      .progress = progressChoice(set),
  };
}

Request ParseRepair(const std::vector<std::string>& args, const std::vector<std::string>& rawArgs,
                    std::string_view programName, std::ostream& out, std::ostream& err) {
  FlagSet set = ParityFlags("repair");
  if (std::optional<int> status = ParseOptions(set, args, programName, out, err)) return CommandLineExit{*status};
  if (auto exit = commonErrors(set, args, rawArgs, out, err)) return *exit;
  // The copy's path has no default, so it must be named even though the flag set lists it as an
  // ordinary option.
  if (set.Text("output").empty() || set.Positional().size() != 1)
    return UsageError("Error: An output path and exactly one archive path are required for 'repair'.\n\n",
                      programName, out, err);
  return RepairRequest{
      .archivePath = set.Positional().front(),
      .outputPath = set.Text("output"),
      .password = set.Text("password"),
      .passwordInput = passwordInput(set),
      .progress = progressChoice(set),
  };
}

}  // namespace

// Each argument is replaced in place and none is added or removed, which misplacedOption depends
// on when it uses one index for both lists. Only a whole argument matches: `-p` becomes
// `--password`, while `-psecret` stays as it is.
std::vector<std::string> rewriteShortOptions(std::vector<std::string> args) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShortForms = {{
      {"-o", "--output"},
      {"-p", "--password"},
      {"-P", "--ask-password"},
      {"-q", "--quiet"},
      {"-cl", "--compression-level"},
      {"-fl", "--fec-level"},
      {"-gc", "--global-compression"},
  }};
  // Starts at 2, since the program name and the command are not options.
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
  // The list may be empty: the name is then taken from an empty text, and the size test below
  // leads to the help before rawArgs[1] is touched.
  const std::string programName = fs::Base(rawArgs.empty() ? std::string_view() : std::string_view(rawArgs[0]));
  // Calling the program without a command counts as asking for help, so the status is success and
  // the text goes to `out`.
  if (rawArgs.size() < 2 || rawArgs[1] == "-h" || rawArgs[1] == "--help") {
    showHelp(out, programName);
    return CommandLineExit{kExitSuccess};
  }
  if (rawArgs[1] == "-V" || rawArgs[1] == "--version") {
    out << "qarc " << kSoftwareVersion << '\n';
    return CommandLineExit{kExitSuccess};
  }
  // A copy is rewritten and the original is kept, because both go to the command's parser: one to
  // be parsed, the other to be quoted in errors.
  std::vector<std::string> args = rewriteShortOptions(rawArgs);
  const std::string& command = args[1];
  if (command == "c" || command == "create") return ParseCreate(args, rawArgs, programName, out, err);
  if (command == "x" || command == "extract") return ParseExtract(args, rawArgs, programName, out, err);
  if (command == "l" || command == "list") return ParseList(args, rawArgs, programName, out, err);
  if (command == "t" || command == "test") return ParseTest(args, rawArgs, programName, out, err);
  if (command == "r" || command == "repair") return ParseRepair(args, rawArgs, programName, out, err);
  return UsageError("Error: Unknown command '" + command + "'.\n\n", programName, out, err);
}

namespace {

// The text is written by hand and does not follow from the flag set, so a changed default or
// range, such as level 3 or 0-50, has to be changed here as well as where it is used.
void createHelp(std::ostream& out) {
  out << "--- Options for 'create' ---\n"
      << "  -o, --output <path>         Required. Path for the output .qarc file.\n"
      << "  -p, --password <password>   Optional. Encrypt the archive with a password.\n"
      << "  --password-file <file>      Optional. Encrypt with the first line of a file as the password.\n"
      << "  -P, --ask-password          Optional. Encrypt with a password asked for on the terminal (twice).\n"
      << "  -cl, --compression-level <1-22>\n"
      << "                              Optional. ZSTD compression level (1-22). Default: 3.\n"
      << "  -gc, --global-compression\n"
      << "                              Optional. Use global compression instead of per-file.\n"
      << "  -fl, --fec-level <0-50>     Optional. Forward Error Correction level (0-50).\n"
      << "  --split <size>              Optional. Split data into blocks of specified size\n"
      << "                              (e.g., 100MB, 2GB).\n"
      << "  --exclude <pattern>         Optional. Leave out matching paths (repeatable).\n"
      << "  --preserve                  Optional. Keep symbolic links, directories, hard links, the whole\n"
      << "                              mode, owners, extended attributes and holes.\n"
      << "  -q, --quiet                 Optional. Print no line per file.\n"
      << "  --progress, --no-progress   Optional. Show or hide the progress line on standard error\n"
      << "                              (default: shown when standard error is a terminal).\n";
}

void extractHelp(std::ostream& out) {
  out << "--- Options for 'extract' ---\n"
      << "  -o, --output <dir_path>     Required. Destination directory for extracted files.\n"
      << "  -p, --password <password>   Optional. Password for encrypted archives.\n"
      << "  --password-file <file>      Optional. Read the password from the first line of a file.\n"
      << "  -P, --ask-password          Optional. Ask for the password on the terminal (also asked\n"
      << "                              when none is given, the archive is encrypted and standard\n"
      << "                              input is a terminal).\n"
      << "  --no-times                  Optional. Do not restore the files' modification times.\n"
      << "  --no-owner                  Optional. Do not restore owners (restored only as root).\n"
      << "  -q, --quiet                 Optional. Print no line per file.\n"
      << "  --progress, --no-progress   Optional. Show or hide the progress line on standard error.\n"
      << "  [PATH...]                   Optional. After the archive: only entries at or below these.\n";
}

void listHelp(std::ostream& out) {
  out << "--- Options for 'list' ---\n"
      << "  -p, --password <password>   Optional. Password for encrypted archives.\n"
      << "  --password-file <file>      Optional. Read the password from the first line of a file.\n"
      << "  -P, --ask-password          Optional. Ask for the password on the terminal.\n"
      << "  --json                      Optional. One JSON object per file and a summary, one per line.\n";
}

// One text serves both commands, so an option that only one of them takes is marked with that
// command's name.
void parityHelp(std::ostream& out) {
  out << "--- Options for 'test' and 'repair' ---\n"
      << "  -p, --password <password>   Optional. Password of a sealed archive (without one, a sealed\n"
      << "                              archive is checked as far as its structure and parity go).\n"
      << "  --password-file <file>      Optional. Read the password from the first line of a file.\n"
      << "  -P, --ask-password          Optional. Ask for the password on the terminal.\n"
      << "  --json                      Optional (test). One JSON object per file, then a summary.\n"
      << "  --progress, --no-progress   Optional. Show or hide the progress line on standard error.\n"
      << "  -o, --output <path>         Required (repair). Where the repaired copy goes; the archive\n"
      << "                              itself is never changed.\n";
}

}  // namespace

void showHelp(std::ostream& out, std::string_view programName) {
  const std::string name(programName);
  out << "QARC Archiver Tool v" << kSoftwareVersion << "\n"
      << "Usage: " << name << " <command> [options] <arguments...>\n"
      << "Note: Flags must be specified before positional arguments (like file paths).\n"
      << "\n"
      << "Commands:\n"
      << "  create, c      Create a new QARC archive.\n"
      << "  extract, x     Extract files from a QARC archive.\n"
      << "  list, l        List the files in a QARC archive.\n"
      << "  test, t        Check an archive: every region, the parity and every file.\n"
      << "  repair, r      Write a repaired copy of a damaged archive, from its parity.\n"
      << "\n"
      << "  -h, --help     Show this text (after a command: that command's part).\n"
      << "  -V, --version  Show the version.\n"
      << "\n";
  // The same four functions print the parts shown by showCommandHelp, so the full help and a
  // command's help cannot drift apart.
  createHelp(out);
  out << "\n";
  extractHelp(out);
  out << "\n";
  listHelp(out);
  out << "\n";
  parityHelp(out);
  out << "\n"
      << "Examples:\n"
      << "  " << name << " create -o my_archive.qarc -p opensesame C:\\Users\\user\\Documents\n"
      << "  " << name << " extract -o C:\\extracted_files -p opensesame my_archive.qarc\n"
      << "  " << name << " create -o backup.qarc -P ~/Documents\n"
      << "  " << name << " extract -o ~/restored --password-file ~/.backup-pass backup.qarc\n"
      << "  " << name << " extract -o ~/restored backup.qarc Documents/report.txt\n"
      << "  " << name << " create -o src.qarc --exclude '*.o' --exclude .git ~/src\n"
      << "  " << name << " list backup.qarc\n";
}

// Expects the long name of a command, as its flag set carries it; any other name, the one-letter
// forms included, prints nothing.
void showCommandHelp(std::ostream& out, std::string_view programName, std::string_view command) {
  const std::string name(programName);
  if (command == "create") {
    out << "Usage: " << name << " create [options] <paths...>\n\n";
    createHelp(out);
  } else if (command == "extract") {
    out << "Usage: " << name << " extract [options] <archive> [paths...]\n\n";
    extractHelp(out);
  } else if (command == "list") {
    out << "Usage: " << name << " list [options] <archive>\n\n";
    listHelp(out);
  } else if (command == "test" || command == "repair") {
    out << "Usage: " << name << " test [options] <archive>\n"
        << "       " << name << " repair [options] -o <path> <archive>\n\n";
    parityHelp(out);
  }
}

// Reads a decimal number with a unit and returns bytes, working in whole numbers throughout so
// that no floating-point rounding comes in. The units are binary whichever way they are spelled:
// 100MB and 100MiB both give 100 * 2^20 = 104857600. The whole part and the fraction are converted
// separately and added at the end.
Result<int64_t> parseSize(std::string_view sizeStr) {
  if (sizeStr.empty()) return 0;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string text;
  for (char c : sizeStr) text += upper(c);
  std::string_view number = text;
  int shift = 0;
  for (std::string_view unit : {"MIB", "MB", "M", "GIB", "GB", "G"}) {
    // The text must be longer than the unit, so "MB" alone finds no match and is refused below for
    // want of a unit.
    if (number.size() > unit.size() && number.ends_with(unit)) {
      shift = unit[0] == 'M' ? 20 : 30;
      number.remove_suffix(unit.size());
      break;
    }
  }
  // A shift of 0 means no unit was found: a bare "100" is refused instead of being guessed to mean
  // bytes or megabytes.
  if (shift == 0) return Fail(ErrorKind::Usage, std::string(kSizeError));
  const size_t point = number.find('.');
  // Without a point, substr takes the whole text. "1.5" splits into "1" and "5"; ".5" and "1." are
  // refused for an empty side, and "1.2.3" because its fraction "2.3" holds a character that is no
  // digit.
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : number.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      !std::all_of(whole.begin(), whole.end(), isDigit) || !std::all_of(fraction.begin(), fraction.end(), isDigit))
    return Fail(ErrorKind::Usage, std::string(kSizeError));
  const int64_t limit = INT64_MAX >> shift;  // the largest count whose product still fits
  int64_t count = 0;
  for (char c : whole) {
    const int digit = c - '0';
    // Tests before multiplying, so the count itself can't overflow. For GB the limit is
    // 8589934591: with count 858993459 and the digit 1, (limit - 1) / 10 is 858993459 and the
    // digit is taken; with the digit 2 the quotient is 858993458 and the size is refused.
    if (count > (limit - digit) / 10) return Fail(ErrorKind::Usage, std::string(kSizeError));
    count = count * 10 + digit;
  }
  // The fraction's bytes, whole ones only (the rest is dropped): its binary digits, one per doubling of the decimal
  // digits, exact however many there are. Less than 2^shift, so the sum below can't overflow.
  std::string digits(fraction);
  int64_t fractionBytes = 0;
  for (int bit = 0; bit < shift; ++bit) {
    int carry = 0;
    // Doubles the decimal digits from last to first, as on paper; what is carried out of the first
    // digit is the next binary digit. For "0.5MB", 5 doubles to 10, which gives the bit 1 and
    // leaves 0; the 19 rounds after it add zeros, making 2^19 = 524288. An empty fraction gives
    // only zeros.
    for (size_t i = digits.size(); i-- > 0;) {
      const int doubled = (digits[i] - '0') * 2 + carry;
      digits[i] = static_cast<char>('0' + doubled % 10);
      carry = doubled / 10;
    }
    fractionBytes = fractionBytes << 1 | carry;
  }
  // For "1.5GB" this is 1073741824 + 536870912 = 1610612736.
  const int64_t bytes = (count << shift) + fractionBytes;
  // Tells a zero the user wrote from one that came of dropping the rest. "0MB" and "0.00MB" are
  // accepted as 0, while "0.0000001MB" is about a tenth of a byte and is refused. all_of is true
  // for an empty fraction, so "0MB" needs no case of its own.
  const bool zeroSpelled = count == 0 && std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; });
  if (bytes == 0 && !zeroSpelled)
    return Fail(ErrorKind::Usage, "invalid size " + QuoteText(sizeStr) + ": less than one byte");
  return bytes;
}

Config fillConfig(int64_t compressionLevel, bool globalCompression, const std::string& password, int64_t fecLevel,
                  int64_t splitSize) {
  Config config;
  config.CompressionLevel = compressionLevel;
  config.GlobalCompression = globalCompression;
  // Goes by this password alone: with `--password-file` or `-P` the text is still empty at this
  // point, so the mode is 0 here.
  config.EncryptionMode = password.empty() ? 0 : 1;
  config.ReadPassword = password;
  config.KDFIterations = 100000;
  // The cast to unsigned makes the mask work on a plain bit pattern; the range itself must have
  // been checked by the caller.
  config.FECLevel = static_cast<uint8_t>(static_cast<uint64_t>(fecLevel) & 0xFF);
  // Tests the level as stored, after narrowing, so the scheme is 0 exactly when the stored level
  // is 0.
  config.FECScheme = config.FECLevel != 0 ? 1 : 0;
  config.SplitSize = splitSize;
  return config;
}

}  // namespace qarc
