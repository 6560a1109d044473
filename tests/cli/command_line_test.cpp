/*
 * Checks how an argument vector becomes either a typed request or an exit status with exact text
 * on two streams. Runs that end before an operation go through RunMain and are compared byte for
 * byte, while accepted ones go through ParseCommandLine, whose variant result is unpacked by a
 * small helper and read field by field. The expected help is written out once as a function of the
 * program name, and the per-command help is cut from that same text. The shared constants are
 * therefore built in order: the whole text first, its sections after it. Split sizes and the
 * rewriting of short options are also tested by direct calls, without a command line around them.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/run.h"
#include "cli/option_value.h"

namespace qarc {
namespace {

using Args = std::vector<std::string>;

// A second, independent copy of the usage text, so a change of a word or a space in what showHelp
// prints must be repeated here. The name goes into the usage line and into each example. Blank
// lines matter as well: section() takes an options block to end at the first empty line, so a
// block must have none inside it and one after it.
std::string HelpFor(const std::string& name) {
  // The explicit std::string turns the chain of + into string concatenation; two bare literals
  // cannot be added.
  return std::string("QARC Archiver Tool v1.0.4\n") +
         "Usage: " + name + " <command> [options] <arguments...>\n" +
         "Note: Flags must be specified before positional arguments (like file paths).\n" +
         "\n" +
         "Commands:\n" +
         "  create, c      Create a new QARC archive.\n" +
         "  extract, x     Extract files from a QARC archive.\n" +
         "  list, l        List the files in a QARC archive.\n" +
         "  test, t        Check an archive: every region, the parity and every file.\n" +
         "  repair, r      Write a repaired copy of a damaged archive, from its parity.\n" +
         "\n" +
         "  -h, --help     Show this text (after a command: that command's part).\n" +
         "  -V, --version  Show the version.\n" +
         "\n" +
         "--- Options for 'create' ---\n" +
         "  -o, --output <path>         Required. Path for the output .qarc file.\n" +
         "  -p, --password <password>   Optional. Encrypt the archive with a password.\n" +
         "  --password-file <file>      Optional. Encrypt with the first line of a file as the password.\n" +
         "  -P, --ask-password          Optional. Encrypt with a password asked for on the terminal (twice).\n" +
         "  -cl, --compression-level <1-22>\n" +
         "                              Optional. ZSTD compression level (1-22). Default: 3.\n" +
         "  -gc, --global-compression\n" +
         "                              Optional. Use global compression instead of per-file.\n" +
         "  -fl, --fec-level <0-50>     Optional. Forward Error Correction level (0-50).\n" +
         "  --split <size>              Optional. Split data into blocks of specified size\n" +
         "                              (e.g., 100MB, 2GB).\n" +
         "  --exclude <pattern>         Optional. Leave out matching paths (repeatable).\n" +
         "  --preserve                  Optional. Keep symbolic links, directories, hard links, the whole\n" +
         "                              mode, owners, extended attributes and holes.\n" +
         "  -q, --quiet                 Optional. Print no line per file.\n" +
         "  --progress, --no-progress   Optional. Show or hide the progress line on standard error\n" +
         "                              (default: shown when standard error is a terminal).\n" +
         "\n" +
         "--- Options for 'extract' ---\n" +
         "  -o, --output <dir_path>     Required. Destination directory for extracted files.\n" +
         "  -p, --password <password>   Optional. Password for encrypted archives.\n" +
         "  --password-file <file>      Optional. Read the password from the first line of a file.\n" +
         "  -P, --ask-password          Optional. Ask for the password on the terminal (also asked\n" +
         "                              when none is given, the archive is encrypted and standard\n" +
         "                              input is a terminal).\n" +
         "  --no-times                  Optional. Do not restore the files' modification times.\n" +
         "  --no-owner                  Optional. Do not restore owners (restored only as root).\n" +
         "  -q, --quiet                 Optional. Print no line per file.\n" +
         "  --progress, --no-progress   Optional. Show or hide the progress line on standard error.\n" +
         "  [PATH...]                   Optional. After the archive: only entries at or below these.\n" +
         "\n" +
         "--- Options for 'list' ---\n" +
         "  -p, --password <password>   Optional. Password for encrypted archives.\n" +
         "  --password-file <file>      Optional. Read the password from the first line of a file.\n" +
         "  -P, --ask-password          Optional. Ask for the password on the terminal.\n" +
         "  --json                      Optional. One JSON object per file and a summary, one per line.\n" +
         "\n" +
         "--- Options for 'test' and 'repair' ---\n" +
         "  -p, --password <password>   Optional. Password of a sealed archive (without one, a sealed\n" +
         "                              archive is checked as far as its structure and parity go).\n" +
         "  --password-file <file>      Optional. Read the password from the first line of a file.\n" +
         "  -P, --ask-password          Optional. Ask for the password on the terminal.\n" +
         "  --json                      Optional (test). One JSON object per file, then a summary.\n" +
         "  --progress, --no-progress   Optional. Show or hide the progress line on standard error.\n" +
         "  -o, --output <path>         Required (repair). Where the repaired copy goes; the archive\n" +
         "                              itself is never changed.\n" +
         "\n" +
         "Examples:\n" +
         "  " + name + " create -o my_archive.qarc -p opensesame C:\\Users\\user\\Documents\n" +
         "  " + name + " extract -o C:\\extracted_files -p opensesame my_archive.qarc\n" +
         "  " + name + " create -o backup.qarc -P ~/Documents\n" +
         "  " + name + " extract -o ~/restored --password-file ~/.backup-pass backup.qarc\n" +
         "  " + name + " extract -o ~/restored backup.qarc Documents/report.txt\n" +
         "  " + name + " create -o src.qarc --exclude '*.o' --exclude .git ~/src\n" +
         "  " + name + " list backup.qarc\n";
}

// Must stay above the constants that call section(). Within one source file, namespace-scope
// objects are initialized in the order they are defined, so a constant placed earlier would search
// a string not yet constructed.
const std::string kHelp = HelpFor("qarc");

// Each command's part of the usage text: the same lines as in the whole text, under a usage line.
std::string section(const std::string& title) {
  // The title is placed between the quotes of the heading, which is how "test' and 'repair" finds
  // the heading the two commands share. A title with no heading makes find return npos, and substr
  // then throws std::out_of_range; for the constants below that would end the program before a
  // test runs.
  const size_t from = kHelp.find("--- Options for '" + title + "' ---");
  // The + 1 keeps the newline that ends the last option line and drops the one that forms the
  // blank line. With a heading at 100 and "\n\n" at 150, the length is 51, which covers positions
  // 100 to 150.
  return kHelp.substr(from, kHelp.find("\n\n", from) + 1 - from);
}
// Expected on standard output with status 0 when help is asked for among the options. The usage
// line spells the command out, so "c ... --help" is held to the same text as "create -h".
const std::string kCreateHelp = "Usage: qarc create [options] <paths...>\n\n" + section("create");
const std::string kExtractHelp = "Usage: qarc extract [options] <archive> [paths...]\n\n" + section("extract");
const std::string kListHelp = "Usage: qarc list [options] <archive>\n\n" + section("list");

// The option parser's own listing, expected on standard error right after its one-line diagnostic.
// It differs from the help text: long names with a single dash, in alphabetical order, each
// description on a line indented by four spaces and a tab. Short forms are absent because they are
// replaced by long ones before the parser sees them. A new create option needs an entry here at
// its alphabetical place.
const std::string kCreateUsage =
    "Usage of create:\n"
    "  -ask-password\n"
    "    \tAsk for the password on the terminal.\n"
    "  -compression-level int\n"
    "    \tZSTD compression level (1-22). (default 3)\n"
    "  -exclude value\n"
    "    \tLeave out files and directories matching a shell pattern (repeatable).\n"
    "  -fec-level int\n"
    "    \tForward Error Correction level (0-50).\n"
    "  -global-compression\n"
    "    \tUse global compression instead of per-file.\n"
    "  -no-progress\n"
    "    \tNever show the progress line.\n"
    "  -output string\n"
    "    \tPath for the output .qarc file.\n"
    "  -password string\n"
    "    \tEncrypt the archive with a password.\n"
    "  -password-file string\n"
    "    \tRead the password from the first line of a file.\n"
    "  -preserve\n"
    "    \tKeep links, directories, hard links, whole modes, owners, extended attributes, holes.\n"
    "  -progress\n"
    "    \tShow the progress line on standard error.\n"
    "  -quiet\n"
    "    \tPrint no line per file.\n"
    "  -split string\n"
    "    \tSplit data into blocks of specified size (e.g., 100MB, 2GB).\n";

// Shorter than the listing for create because each command defines its own options. That is why "x
// -gc" fails as an undefined -global-compression: the short form is rewritten for every command,
// and extract then does not know the long name.
const std::string kExtractUsage =
    "Usage of extract:\n"
    "  -ask-password\n"
    "    \tAsk for the password on the terminal.\n"
    "  -no-owner\n"
    "    \tDo not restore owners (restored only when running as root).\n"
    "  -no-progress\n"
    "    \tNever show the progress line.\n"
    "  -no-times\n"
    "    \tDo not restore the files' modification times.\n"
    "  -output string\n"
    "    \tDestination directory for extracted files.\n"
    "  -password string\n"
    "    \tPassword for encrypted archives.\n"
    "  -password-file string\n"
    "    \tRead the password from the first line of a file.\n"
    "  -progress\n"
    "    \tShow the progress line on standard error.\n"
    "  -quiet\n"
    "    \tPrint no line per file.\n";

// The closing blank line separates the message from the help when both streams reach one terminal.
// The message belongs to standard error and the help after it to standard output, so the two are
// compared separately.
const std::string kCreateRequired = "Error: Output path and at least one input path are required for 'create'.\n\n";
const std::string kExtractRequired = "Error: Archive path and output directory are required for 'extract'.\n\n";
// The sentence parseSize returns as its error, with "Error: " before it and a newline after it.
// ParseSizeTest compares the bare sentence, so a new wording has to be made in both places.
const std::string kSizeError =
    "Error: invalid size format. Use a number followed by MB or GB (e.g., 100MB)\n";

// Every case here ends in the command line, so RunMain reaches no operation.
TEST(CommandLineTest, RunsThatEndInTheCommandLine) {
  // The rows show three shapes of refusal. A missing required argument puts a message on err and
  // the whole help on out. A misplaced, empty or contradictory option puts one line on err and
  // leaves out empty. A failure inside the option parser puts its diagnostic and the command's
  // listing on err. A new row should follow the shape of its kind.
  struct Case {
    // Starts with the program name, as main receives it, so the command is the second element and
    // options begin at the third.
    Args args;
    // 0 when help or the version was asked for, or when no command was given; 2 for each refusal
    // in the table.
    int status;
    // Holds the help even in some rows with status 2, so text here does not mean success.
    std::string out;
    // Compared in full, so an empty string asserts that nothing was written to standard error.
    std::string err;
  } cases[] = {
      {{"qarc"}, 0, kHelp, ""},
      {{"/usr/local/bin/qarc"}, 0, kHelp, ""},
      {{"qarc", "-h"}, 0, kHelp, ""},
      {{"qarc", "--help", "create"}, 0, kHelp, ""},
      {{"qarc", "-help"}, 2, kHelp, "Error: Unknown command '-help'.\n\n"},
      {{"qarc", "help"}, 2, kHelp, "Error: Unknown command 'help'.\n\n"},
      {{"qarc", "C", "-o", "a", "d"}, 2, kHelp, "Error: Unknown command 'C'.\n\n"},
      {{"qarc", ""}, 2, kHelp, "Error: Unknown command ''.\n\n"},
      // Rewriting starts at argument two, so a short form in the command's place is an unknown command.
      {{"qarc", "-o", "a"}, 2, kHelp, "Error: Unknown command '-o'.\n\n"},
      // Missing required arguments.
      {{"qarc", "create", "-o", "a.qarc"}, 2, kHelp, kCreateRequired},
      {{"qarc", "c", "dir"}, 2, kHelp, kCreateRequired},
      {{"qarc", "c", "-o", "", "dir"}, 2, kHelp, kCreateRequired},
      {{"qarc", "c"}, 2, kHelp, kCreateRequired},
      {{"qarc", "c", "-o", "-h"}, 2, kHelp, kCreateRequired},  // "-h" is the value of -o
      {{"qarc", "extract", "-o", "dest"}, 2, kHelp, kExtractRequired},
      {{"qarc", "x", "a.qarc"}, 2, kHelp, kExtractRequired},
      {{"qarc", "test"}, 2, kHelp, "Error: Exactly one archive path is required for 'test'.\n\n"},
      {{"qarc", "t", "a.qarc", "b.qarc"}, 2, kHelp, "Error: Exactly one archive path is required for 'test'.\n\n"},
      {{"qarc", "repair", "a.qarc"}, 2, kHelp,
       "Error: An output path and exactly one archive path are required for 'repair'.\n\n"},
      {{"qarc", "r", "-o", "b.qarc"}, 2, kHelp,
       "Error: An output path and exactly one archive path are required for 'repair'.\n\n"},
      {{"qarc", "r", "-o", "b.qarc", "a.qarc", "-p", "pw"}, 2, "", "Error: option -p must come before the paths\n"},
      {{"qarc", "t", "--json=maybe", "a.qarc"}, 2, "",
       "invalid boolean value \"maybe\" for -json: parse error\nUsage of test:\n  -ask-password\n    \tAsk f"
       "or the password on the terminal.\n  -json\n    \tOne JSON object per file, then a summary object.\n "
       " -no-progress\n    \tNever show the progress line.\n  -password string\n    \tPassword of a sealed a"
       "rchive.\n  -password-file string\n    \tRead the password from the first line of a file.\n  -progres"
       "s\n    \tShow the progress line on standard error.\n"},
      {{"qarc", "test", "--help"}, 0,
       "Usage: qarc test [options] <archive>\n       qarc repair [options] -o <path> <archive>\n\n" +
           section("test' and 'repair"),
       ""},
      // An option's exact spelling after the first path would be taken as a path: refused, as typed.
      {{"qarc", "x", "a.qarc", "-o", "dest"}, 2, "", "Error: option -o must come before the paths\n"},
      {{"qarc", "c", "-o", "a.qarc", "dir", "--exclude", "*.o"}, 2, "",
       "Error: option --exclude must come before the paths\n"},
      {{"qarc", "x", "-o", "d", "a.qarc", "docs", "--no-times"}, 2, "",
       "Error: option --no-times must come before the paths\n"},
      {{"qarc", "x", "-o", "d", "a.qarc", "docs", "-p", "pw"}, 2, "", "Error: option -p must come before the paths\n"},
      // An empty selection PATH would select everything.
      {{"qarc", "x", "-o", "d", "a.qarc", "docs", ""}, 2, "",
       "Error: an empty PATH selects nothing; leave it out to extract everything\n"},
      {{"qarc", "c", "-o", "a.qarc", "dir", "-p", "secret"}, 2, "", "Error: option -p must come before the paths\n"},
      {{"qarc", "c", "-o", "a.qarc", "dir", "x", "--split", "1MB"}, 2, "",
       "Error: option --split must come before the paths\n"},
      {{"qarc", "c", "-o", "a.qarc", "dir", "-output"}, 2, "", "Error: option -output must come before the paths\n"},
      {{"qarc", "x", "-o", "d", "a.qarc", "--password"}, 2, "",
       "Error: option --password must come before the paths\n"},
      // An empty password would silently write (or read) an unencrypted archive.
      {{"qarc", "c", "-o", "a.qarc", "-p", "", "dir"}, 2, "", "Error: the password must not be empty\n"},
      {{"qarc", "c", "--password=", "-o", "a.qarc", "dir"}, 2, "", "Error: the password must not be empty\n"},
      {{"qarc", "x", "-p", "", "-o", "d", "a.qarc"}, 2, "", "Error: the password must not be empty\n"},
      // The FEC level's range is the help's.
      {{"qarc", "c", "-o", "a.qarc", "-fl", "51", "dir"}, 2, "",
       "Error: --fec-level must be between 0 and 50 (got 51)\n"},
      {{"qarc", "c", "-o", "a.qarc", "-fl", "-1", "dir"}, 2, "",
       "Error: --fec-level must be between 0 and 50 (got -1)\n"},
      // Help inside the options: the command's part of the usage text, status 0.
      {{"qarc", "create", "-h"}, 0, kCreateHelp, ""},
      {{"qarc", "c", "-o", "a", "--help", "d"}, 0, kCreateHelp, ""},
      {{"qarc", "x", "-help"}, 0, kExtractHelp, ""},
      {{"qarc", "extract", "--h=1"}, 0, kExtractHelp, ""},
      {{"qarc", "list", "--help"}, 0, kListHelp, ""},
      // The version, alone.
      {{"qarc", "--version"}, 0, "qarc 1.0.4\n", ""},
      {{"qarc", "-V", "ignored"}, 0, "qarc 1.0.4\n", ""},
      // list: one archive; the password options exclude each other.
      {{"qarc", "list"}, 2, kHelp, "Error: Archive path is required for 'list'.\n\n"},
      {{"qarc", "l", "a.qarc", "b.qarc"}, 2, "", "Error: 'list' takes one archive\n"},
      {{"qarc", "l", "a.qarc", "--json"}, 2, "", "Error: option --json must come before the paths\n"},
      {{"qarc", "l", "-p", "pw", "-P", "a.qarc"}, 2, "",
       "Error: give the password only one way: -p, --password-file or -P\n"},
      {{"qarc", "x", "-o", "d", "--password-file", "f", "--ask-password", "a.qarc"}, 2, "",
       "Error: give the password only one way: -p, --password-file or -P\n"},
      {{"qarc", "c", "-o", "a", "--password-file=", "d"}, 2, "", "Error: the password file name must not be empty\n"},
      {{"qarc", "c", "-o", "a", "--progress", "--no-progress", "d"}, 2, "",
       "Error: --progress and --no-progress exclude each other\n"},
      {{"qarc", "c", "-o", "a", "d", "-q"}, 2, "", "Error: option -q must come before the paths\n"},
      // Option parser failures: one diagnostic line and the listing on stderr, status 2.
      {{"qarc", "create", "-cl", "abc", "-o", "a", "d"}, 2, "",
       "invalid value \"abc\" for flag -compression-level: parse error\n" + kCreateUsage},
      {{"qarc", "c", "-fl", "9223372036854775808", "-o", "a", "d"}, 2, "",
       "invalid value \"9223372036854775808\" for flag -fec-level: value out of range\n" + kCreateUsage},
      {{"qarc", "create", "-o=name", "d"}, 2, "", "flag provided but not defined: -o\n" + kCreateUsage},
      {{"qarc", "c", "-O", "a", "d"}, 2, "", "flag provided but not defined: -O\n" + kCreateUsage},
      {{"qarc", "c", "-gc=true", "-o", "a", "d"}, 2, "", "flag provided but not defined: -gc\n" + kCreateUsage},
      {{"qarc", "c", "--global-compression=maybe", "-o", "a", "d"}, 2, "",
       "invalid boolean value \"maybe\" for -global-compression: parse error\n" + kCreateUsage},
      {{"qarc", "c", "-o", "a", "-cl"}, 2, "", "flag needs an argument: -compression-level\n" + kCreateUsage},
      {{"qarc", "c", "---o", "a", "d"}, 2, "", "bad flag syntax: ---o\n" + kCreateUsage},
      {{"qarc", "x", "-gc", "-o", "d", "a"}, 2, "",
       "flag provided but not defined: -global-compression\n" + kExtractUsage},
      {{"qarc", "x", "-o", "d", "-cl", "3", "a"}, 2, "",
       "flag provided but not defined: -compression-level\n" + kExtractUsage},
      {{"qarc", "x", "--split", "1MB", "-o", "d", "a"}, 2, "",
       "flag provided but not defined: -split\n" + kExtractUsage},
      {{"qarc", "extract", "-o", "dest", "-p"}, 2, "", "flag needs an argument: -password\n" + kExtractUsage},
      // A bad split text: the message alone.
      {{"qarc", "create", "-o", "a", "--split", "2T", "d"}, 2, "", kSizeError},
      {{"qarc", "c", "-split=1.5", "-o", "a", "d"}, 2, "", kSizeError},
      {{"qarc", "c", "--split", "0.0000001m", "-o", "a", "d"}, 2, "",
       "Error: invalid size \"0.0000001m\": less than one byte\n"},
      {{"qarc", "c", "--split", "8796093022208MB", "-o", "a", "d"}, 2, "", kSizeError},
  };
  for (const auto& c : cases) {
    // New streams for each case, since text left from an earlier run would make the next
    // comparison fail.
    std::ostringstream out, err;
    int status = RunMain(c.args, out, err);
    // All rows share the same three checks, so the printed arguments are what tells a reader which
    // row failed. The checks are EXPECT rather than ASSERT, and one bad row does not hide those
    // after it.
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.err) << label;
  }
}

// The name reaches the text in two ways: handed to showHelp directly, or taken by RunMain from the
// first argument.
TEST(CommandLineTest, ShowHelpNamesTheProgramAsInvoked) {
  std::ostringstream out;
  showHelp(out, "tool");
  EXPECT_EQ(out.str(), HelpFor("tool"));
  // RunMain keeps the last component of the path. "./bin/tool" loses its directories,
  // "/opt/x/tool/" also loses the trailing slash rather than giving an empty name, and a bare
  // "tool" stays as it is.
  for (const char* argument0 : {"./bin/tool", "/opt/x/tool/", "tool"}) {
    std::ostringstream out2, err2;
    // With no command after the program name the run prints the help and stops, which makes the
    // name visible without starting an operation.
    RunMain({argument0}, out2, err2);
    EXPECT_EQ(out2.str(), HelpFor("tool")) << argument0;
  }
}

// Parses arguments that must be accepted as a request of type T and returns it. Acceptance
// includes silence: text on either stream fails the test even if the request is right. T needs a
// default constructor for the failure path.
template <typename T>
T ParseOk(const Args& args) {
  std::ostringstream out, err;
  Request request = ParseCommandLine(args, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  // Tested before std::get, which throws std::bad_variant_access on the wrong alternative.
  // ADD_FAILURE with a default T is used because gtest's ASSERT macros return without a value and
  // so do not compile in a function that returns one. The caller goes on, and its later checks may
  // fail as a consequence.
  if (!std::holds_alternative<T>(request)) {
    ADD_FAILURE() << "no valid request from " << ::testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(request);
}

TEST(CommandLineTest, CreateRequestFillsConfig) {
  // Sets nearly every option at once, mixing short and long forms, so that one option overwriting
  // another's field would show up. No file named here has to exist, since parsing stops at the
  // request.
  CreateRequest r = ParseOk<CreateRequest>({"qarc", "create", "-o", "out.qarc", "-p", "pw", "-cl", "0x10", "-gc",
                                            "-fl", "44", "--split", "100mb", "d1", "d2"});
  EXPECT_EQ(r.outputFilePath, "out.qarc");
  EXPECT_EQ(r.sourcePaths, (Args{"d1", "d2"}));
  // Whole numbers may carry a base prefix: "0x10" is hexadecimal and gives 16.
  EXPECT_EQ(r.config.CompressionLevel, 16);
  EXPECT_TRUE(r.config.GlobalCompression);
  // No option sets the mode directly; giving a password turns it from 0 to 1, as the plain request
  // below confirms with 0.
  EXPECT_EQ(r.config.EncryptionMode, 1);
  EXPECT_EQ(r.config.ReadPassword, "pw");
  EXPECT_EQ(r.config.KDFIterations, 100000u);
  EXPECT_EQ(r.config.FECLevel, 44);
  // Follows from the level: 44 is above zero, so the scheme is 1. The plain request has no level
  // and gets 0.
  EXPECT_EQ(r.config.FECScheme, 1);
  // "mb" is a binary unit here, so 100mb is 100 * 1048576 = 104857600 bytes and not 100000000.
  EXPECT_EQ(r.config.SplitSize, 100 << 20);

  CreateRequest plain = ParseOk<CreateRequest>({"qarc", "c", "--output=o", "-cl", "010", "f"});
  // A leading zero means octal, so "010" is 8 and not 10.
  EXPECT_EQ(plain.config.CompressionLevel, 8);
  EXPECT_FALSE(plain.config.GlobalCompression);
  EXPECT_EQ(plain.config.EncryptionMode, 0);
  EXPECT_EQ(plain.config.ReadPassword, "");
  // The same count as with a password: it is filled in whether or not anything is encrypted.
  EXPECT_EQ(plain.config.KDFIterations, 100000u);
  EXPECT_EQ(plain.config.FECScheme, 0);
  EXPECT_EQ(plain.config.SplitSize, 0);
  // 1.5 * 1048576 = 1572864, which is 3 << 19. The fraction is applied to the unit before anything
  // is cut to whole bytes.
  EXPECT_EQ(ParseOk<CreateRequest>({"qarc", "c", "-o", "o", "--split", "1.5m", "f"}).config.SplitSize, 3 << 19);
  EXPECT_TRUE(plain.options.exclude.empty());
  CreateRequest excluding =
      ParseOk<CreateRequest>({"qarc", "c", "--exclude", "*.o", "-o", "o", "--exclude=build", "f"});
  // Each --exclude adds to the list instead of replacing it. The order typed is kept, and the
  // separate and "=" spellings may be mixed.
  EXPECT_EQ(excluding.options.exclude, (Args{"*.o", "build"}));

  // No range test on the level: any whole number reaches the compression profile unchanged.
  CreateRequest lowest = ParseOk<CreateRequest>({"qarc", "c", "-o", "o", "-cl", "-9223372036854775808", "f"});
  // The most negative value has a magnitude one above INT64_MAX, so a parser that read the digits
  // as a signed number and negated them afterwards would reject or overflow it.
  EXPECT_EQ(lowest.config.CompressionLevel, INT64_MIN);
}

TEST(CommandLineTest, FecLevelIsFrom0To50) {
  // Covers both ends of the range and the step from 0 to 1, where the scheme switches on. "0x32"
  // is 50, so the limit applies to the value and not to its spelling.
  struct Case { const char* level; uint8_t fecLevel; uint8_t scheme; } cases[] = {
      {"0", 0, 0}, {"1", 1, 1}, {"50", 50, 1}, {"0x32", 50, 1},
  };
  for (const auto& c : cases) {
    Config config = ParseOk<CreateRequest>({"qarc", "c", "-o", "o", "-fl", c.level, "f"}).config;
    EXPECT_EQ(config.FECLevel, c.fecLevel) << c.level;
    EXPECT_EQ(config.FECScheme, c.scheme) << c.level;
  }
  // Levels the low eight bits used to wrap (256 to 0, 300 to 44, -1 to 255) are refused like any other.
  for (const char* level : {"60", "255", "256", "300", "-1", "-256", "0x7fffffffffffff00"}) {
    std::ostringstream out, err;
    // The limit has to be tested on the full 64-bit number, before it is narrowed to the uint8_t
    // in the config. The last level shows why: its low byte is 00, so a test made after narrowing
    // would accept it as level 0.
    Request request = ParseCommandLine({"qarc", "c", "-o", "o", "-fl", level, "f"}, out, err);
    // ASSERT, because std::get on the next line would throw if a request had come back.
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(request)) << level;
    EXPECT_EQ(std::get<CommandLineExit>(request).status, 2) << level;
    EXPECT_EQ(out.str(), "") << level;
    // The message gives the value in decimal however it was typed, so 0x7fffffffffffff00 is
    // reported as 9223372036854775552. Dereferencing the result is fine because every level in
    // this list is a whole number that fits 64 bits.
    EXPECT_EQ(err.str(), "Error: --fec-level must be between 0 and 50 (got " +
                             std::to_string(*ParseWholeNumber(level)) + ")\n");
  }
}

// The rewriting step does not know which arguments are options, values or paths. In the
// twelve-element list the first two "-o" stay because they stand where the program name and
// command go, and the third becomes "--output". The later checks show the price: a password typed
// as "-o" arrives as "--output", and a path "-p" after "--" arrives as "--password".
TEST(CommandLineTest, ShortFormsAreRewrittenEverywhereAfterTheCommand) {
  // Whole-argument matches only, from argument two on, positional arguments and values included.
  EXPECT_EQ(rewriteShortOptions({"-o", "-o", "-o", "-p=1", "-pp", "-p", "-cl", "-fl", "-gc", "-split", "--o", "o"}),
            (Args{"-o", "-o", "--output", "-p=1", "-pp", "--password", "--compression-level", "--fec-level",
                  "--global-compression", "-split", "--o", "o"}));

  // A short form after the paths is refused as the user spelled it, not as it was rewritten.
  std::ostringstream out, err;
  // Two options follow the path, and the error names the first of them, -gc. Reporting it this way
  // needs the arguments as typed to be still at hand after the rewriting.
  Request trailing = ParseCommandLine({"qarc", "c", "-o", "a.qarc", "dir", "-gc", "-p", "secret"}, out, err);
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(trailing));
  EXPECT_EQ(std::get<CommandLineExit>(trailing).status, 2);
  EXPECT_EQ(err.str(), "Error: option -gc must come before the paths\n");

  // A value that is a short form is rewritten before it is read.
  EXPECT_EQ(ParseOk<CreateRequest>({"qarc", "c", "-p", "-o", "-o", "a", "f"}).config.ReadPassword, "--output");
  // After "--" everything is positional.
  EXPECT_EQ(ParseOk<CreateRequest>({"qarc", "c", "-o", "a", "--", "-p", "-x"}).sourcePaths, (Args{"--password", "-x"}));
}

// The first positional argument is the archive; the rest choose what it restores.
TEST(CommandLineTest, ExtractRequestTakesTheArchiveThenTheSelection) {
  ExtractRequest r = ParseOk<ExtractRequest>({"qarc", "x", "-o", "dest", "-p", "pw", "a.qarc", "b.qarc"});
  EXPECT_EQ(r.archivePath, "a.qarc");
  EXPECT_EQ(r.destDir, "dest");
  EXPECT_EQ(r.password, "pw");
  // The second name looks like another archive but is a path inside the first; extract reads one
  // archive per run.
  EXPECT_EQ(r.options.select, (Args{"b.qarc"}));
  // A lone "-" counts as a positional argument and not as an option, both as the archive and in
  // the selection. "docs/" keeps its slash, so parsing does not normalize selected paths.
  ExtractRequest plain = ParseOk<ExtractRequest>({"qarc", "extract", "--output", "d", "-", "x", "docs/", "-"});
  EXPECT_EQ(plain.archivePath, "-");
  // An empty password stands for none given. The two cannot be confused, because an explicitly
  // empty one is refused on the command line.
  EXPECT_EQ(plain.password, "");
  EXPECT_EQ(plain.options.select, (Args{"x", "docs/", "-"}));
  // An empty selection means the whole archive, which is why an empty PATH typed by the user is
  // refused instead of being dropped.
  EXPECT_TRUE(ParseOk<ExtractRequest>({"qarc", "x", "-o", "d", "a.qarc"}).options.select.empty());
  // On by default; --no-times is the inverse of the field it sets.
  EXPECT_TRUE(plain.options.restoreTimes);
  EXPECT_FALSE(ParseOk<ExtractRequest>({"qarc", "x", "--no-times", "-o", "d", "a"}).options.restoreTimes);
}

// Test and repair share the password options but differ in the rest: test can report as JSON,
// while repair needs an output path, kept in a field apart from the archive's.
TEST(CommandLineTest, TestAndRepairRequests) {
  TestRequest t = ParseOk<TestRequest>({"qarc", "t", "-p", "pw", "--json", "a.qarc"});
  EXPECT_EQ(t.archivePath, "a.qarc");
  EXPECT_EQ(t.password, "pw");
  EXPECT_TRUE(t.json);
  TestRequest plain = ParseOk<TestRequest>({"qarc", "test", "a.qarc"});
  EXPECT_FALSE(plain.json);
  EXPECT_EQ(plain.password, "");
  RepairRequest r = ParseOk<RepairRequest>({"qarc", "repair", "-o", "b.qarc", "-p", "pw", "a.qarc"});
  EXPECT_EQ(r.archivePath, "a.qarc");
  EXPECT_EQ(r.outputPath, "b.qarc");
  EXPECT_EQ(r.password, "pw");
}

TEST(ParseSizeTest, Accepted) {
  // The unit is 1 << 20 or 1 << 30, and the large rows sit at the edge of int64_t. 8796093022207
  // is 2^43 - 1, so shifted by 20 it still fits; adding .99999999M brings 1048575 more bytes and
  // lands exactly on INT64_MAX. "1.9999999999999999999G" has more digits than a double can hold:
  // rounding would give 2 GiB, where the exact result cut to whole bytes is one less.
  struct Case { const char* text; int64_t want; } cases[] = {
      {"", 0},
      {"0MB", 0},
      {"0gb", 0},
      {"1MB", 1 << 20},
      {"100mb", 100LL << 20},
      {"100Mb", 100LL << 20},
      {"100mB", 100LL << 20},
      {"2gb", 2147483648LL},
      {"007MB", 7LL << 20},
      {"8796093022207MB", 8796093022207LL << 20},
      {"8589934591GB", 8589934591LL << 30},
      {"000000000000000000000000000001GB", 1LL << 30},
      // The spellings people type: M and G alone, binary units, decimal fractions (whole bytes, the rest dropped).
      {"10M", 10LL << 20},
      {"10m", 10LL << 20},
      {"10MiB", 10LL << 20},
      {"10mib", 10LL << 20},
      {"10MIB", 10LL << 20},
      {"2G", 2LL << 30},
      {"2g", 2LL << 30},
      {"2GiB", 2LL << 30},
      {"1.5GB", 3LL << 29},
      {"1.5g", 3LL << 29},
      {"0.5M", 1LL << 19},
      {"2.25MiB", (2LL << 20) + (1LL << 18)},
      {"0.1MB", 104857},            // 104857.6
      {"0.000001MB", 1},            // 1.048576
      {"1.9999999999999999999G", (2LL << 30) - 1},
      {"0.0MB", 0},                 // zero, however written: no splitting
      {"000.000G", 0},
      {"8796093022207.99999999M", INT64_MAX},
      {"8589934591.5G", (8589934591LL << 30) + (1LL << 29)},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = parseSize(c.text);
    // ASSERT, since the next line dereferences the result and must not do so on an error.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The overflow rows are one step above the largest accepted ones: 8796093022208MB is 2^43 * 2^20 =
// 2^63, one more than INT64_MAX. The others fix the grammar: ASCII digits with no sign, space or
// separator, a point with digits on both sides, and then one of the known units. Too large and
// badly written share one message.
TEST(ParseSizeTest, Refused) {
  for (const char* text : {"100", " 1MB", "1MB ", "1 MB", "+5MB", "-5MB", "100KB", "MB", "GB", "M", "G", "MiB", "1MBB",
                           "1TB", "0x10MB", "1_000MB", "１MB", "1MB\n", "8796093022208MB", "8589934592GB",
                           "99999999999999999999999MB", "1B", "1iB", "1GIBB", "1Mi", "1.GB", ".5GB", "1..5GB",
                           "1.5.0GB", "1,5GB", "1e3MB", "1.5 GB", "8796093022208.0M", "8589934592.5G", "-0.5G"}) {
    Result<int64_t> got = parseSize(text);
    // The dereference in the message is evaluated only when the assertion fails, which is when a
    // value is present.
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().message(), "invalid size format. Use a number followed by MB or GB (e.g., 100MB)") << text;
  }
  // A split of less than one byte means nothing; only a count written as zero asks for no splitting.
  for (const char* text : {"0.0000001MB", "0.0000000009g", "0.000000000000000000000000000001GiB"}) {
    // These texts are well formed but round down to nothing: 0.0000001 * 1048576 is about 0.1
    // byte. Returning the truncated 0 would silently turn splitting off, so they get an error of
    // their own that quotes the text as typed.
    Result<int64_t> got = parseSize(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().message(), "invalid size \"" + std::string(text) + "\": less than one byte") << text;
  }
}

}  // namespace
}  // namespace qarc
