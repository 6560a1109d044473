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

std::string HelpFor(const std::string& name) {
  return "QARC Archiver Tool v1.0.4\n"
    "Usage: " + name + " <command> [options] <arguments...>\n"
    "Note: Flags must be specified before positional arguments (like file paths).\n"
    "\n"
    "Commands:\n"
    "  create, c      Create a new QARC archive.\n"
    "  extract, x     Extract files from a QARC archive.\n"
    "\n"
    "--- Options for 'create' ---\n"
    "  -o, --output <path>         Required. Path for the output .qarc file.\n"
    "  -p, --password <password>   Optional. Encrypt the archive with a password.\n"
    "  -cl, --compression-level <1-22>\n"
    "                              Optional. ZSTD compression level (1-22). Default: 3.\n"
    "  -gc, --global-compression\n"
    "                              Optional. Use global compression instead of per-file.\n"
    "  -fl, --fec-level <0-50>     Optional. Forward Error Correction level (0-50).\n"
    "  --split <size>              Optional. Split data into blocks of specified size\n"
    "                              (e.g., 100MB, 2GB).\n"
    "\n"
    "--- Options for 'extract' ---\n"
    "  -o, --output <dir_path>     Required. Destination directory for extracted files.\n"
    "  -p, --password <password>   Optional. Password for encrypted archives.\n"
    "\n"
    "--- Checking and repairing from parity ---\n"
    "  test, t [-p <password>] [--json] <archive>\n"
    "                              Check every region and file; exit 1 when damaged.\n"
    "  repair, r [-p <password>] -o <path> <archive>\n"
    "                              Write a repaired copy; the archive is not changed.\n"
    "\n"
    "Examples:\n"
    "  " + name + " create -o my_archive.qarc -p opensesame C:\\Users\\user\\Documents\n"
    "  " + name + " extract -o C:\\extracted_files -p opensesame my_archive.qarc\n";
}

const std::string kHelp = HelpFor("qarc");

const std::string kCreateUsage =
    "Usage of create:\n"
    "  -compression-level int\n"
    "    \tZSTD compression level (1-22). (default 3)\n"
    "  -fec-level int\n"
    "    \tForward Error Correction level (0-50).\n"
    "  -global-compression\n"
    "    \tUse global compression instead of per-file.\n"
    "  -output string\n"
    "    \tPath for the output .qarc file.\n"
    "  -password string\n"
    "    \tEncrypt the archive with a password.\n"
    "  -split string\n"
    "    \tSplit data into blocks of specified size (e.g., 100MB, 2GB).\n";

const std::string kExtractUsage =
    "Usage of extract:\n"
    "  -output string\n"
    "    \tDestination directory for extracted files.\n"
    "  -password string\n"
    "    \tPassword for encrypted archives.\n";

const std::string kCreateRequired = "Error: Output path and at least one input path are required for 'create'.\n\n";
const std::string kExtractRequired = "Error: Archive path and output directory are required for 'extract'.\n\n";
const std::string kSizeError =
    "Error: invalid size format. Use a number followed by MB or GB (e.g., 100MB)\n";

// Every case here ends in the command line, so RunMain reaches no operation.
TEST(CommandLineTest, RunsThatEndInTheCommandLine) {
  struct Case {
    Args args;
    int status;
    std::string out;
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
       "invalid boolean value \"maybe\" for -json: parse error\nUsage of test:\n  -json\n    \tOne JSON object per "
       "file, then a summary object.\n  -password string\n    \tPassword of a sealed archive.\n"},
      // An option's exact spelling after the first path would be taken as a path: refused, as typed.
      {{"qarc", "x", "a.qarc", "-o", "dest"}, 2, "", "Error: option -o must come before the paths\n"},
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
      // Help inside the options: the set's listing on stderr, status 0.
      {{"qarc", "create", "-h"}, 0, "", kCreateUsage},
      {{"qarc", "c", "-o", "a", "--help", "d"}, 0, "", kCreateUsage},
      {{"qarc", "x", "-help"}, 0, "", kExtractUsage},
      {{"qarc", "extract", "--h=1"}, 0, "", kExtractUsage},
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
      {{"qarc", "create", "-o", "a", "--split", "2G", "d"}, 2, "", kSizeError},
      {{"qarc", "c", "-split=1.5GB", "-o", "a", "d"}, 2, "", kSizeError},
      {{"qarc", "c", "--split", "8796093022208MB", "-o", "a", "d"}, 2, "", kSizeError},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int status = RunMain(c.args, out, err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.err) << label;
  }
}

TEST(CommandLineTest, ShowHelpNamesTheProgramAsInvoked) {
  std::ostringstream out;
  showHelp(out, "tool");
  EXPECT_EQ(out.str(), HelpFor("tool"));
  for (const char* argument0 : {"./bin/tool", "/opt/x/tool/", "tool"}) {
    std::ostringstream out2, err2;
    RunMain({argument0}, out2, err2);
    EXPECT_EQ(out2.str(), HelpFor("tool")) << argument0;
  }
}

template <typename T>
T ParseOk(const Args& args) {
  std::ostringstream out, err;
  Request request = ParseCommandLine(args, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  if (!std::holds_alternative<T>(request)) {
    ADD_FAILURE() << "no valid request from " << ::testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(request);
}

TEST(CommandLineTest, CreateRequestFillsConfig) {
  CreateRequest r = ParseOk<CreateRequest>({"qarc", "create", "-o", "out.qarc", "-p", "pw", "-cl", "0x10", "-gc",
                                            "-fl", "44", "--split", "100mb", "d1", "d2"});
  EXPECT_EQ(r.outputFilePath, "out.qarc");
  EXPECT_EQ(r.sourcePaths, (Args{"d1", "d2"}));
  EXPECT_EQ(r.config.CompressionLevel, 16);
  EXPECT_TRUE(r.config.GlobalCompression);
  EXPECT_EQ(r.config.EncryptionMode, 1);
  EXPECT_EQ(r.config.ReadPassword, "pw");
  EXPECT_EQ(r.config.KDFIterations, 100000u);
  EXPECT_EQ(r.config.FECLevel, 44);
  EXPECT_EQ(r.config.FECScheme, 1);
  EXPECT_EQ(r.config.SplitSize, 100 << 20);

  CreateRequest plain = ParseOk<CreateRequest>({"qarc", "c", "--output=o", "-cl", "010", "f"});
  EXPECT_EQ(plain.config.CompressionLevel, 8);
  EXPECT_FALSE(plain.config.GlobalCompression);
  EXPECT_EQ(plain.config.EncryptionMode, 0);
  EXPECT_EQ(plain.config.ReadPassword, "");
  EXPECT_EQ(plain.config.KDFIterations, 100000u);
  EXPECT_EQ(plain.config.FECScheme, 0);
  EXPECT_EQ(plain.config.SplitSize, 0);

  // No range test on the level: any whole number reaches the compression profile unchanged.
  CreateRequest lowest = ParseOk<CreateRequest>({"qarc", "c", "-o", "o", "-cl", "-9223372036854775808", "f"});
  EXPECT_EQ(lowest.config.CompressionLevel, INT64_MIN);
}

TEST(CommandLineTest, FecLevelIsFrom0To50) {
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
    Request request = ParseCommandLine({"qarc", "c", "-o", "o", "-fl", level, "f"}, out, err);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(request)) << level;
    EXPECT_EQ(std::get<CommandLineExit>(request).status, 2) << level;
    EXPECT_EQ(out.str(), "") << level;
    EXPECT_EQ(err.str(), "Error: --fec-level must be between 0 and 50 (got " +
                             std::to_string(*ParseWholeNumber(level)) + ")\n");
  }
}

TEST(CommandLineTest, ShortFormsAreRewrittenEverywhereAfterTheCommand) {
  // Whole-argument matches only, from argument two on, positional arguments and values included.
  EXPECT_EQ(rewriteShortOptions({"-o", "-o", "-o", "-p=1", "-pp", "-p", "-cl", "-fl", "-gc", "-split", "--o", "o"}),
            (Args{"-o", "-o", "--output", "-p=1", "-pp", "--password", "--compression-level", "--fec-level",
                  "--global-compression", "-split", "--o", "o"}));

  // A short form after the paths is refused as the user spelled it, not as it was rewritten.
  std::ostringstream out, err;
  Request trailing = ParseCommandLine({"qarc", "c", "-o", "a.qarc", "dir", "-gc", "-p", "secret"}, out, err);
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(trailing));
  EXPECT_EQ(std::get<CommandLineExit>(trailing).status, 2);
  EXPECT_EQ(err.str(), "Error: option -gc must come before the paths\n");

  // A value that is a short form is rewritten before it is read.
  EXPECT_EQ(ParseOk<CreateRequest>({"qarc", "c", "-p", "-o", "-o", "a", "f"}).config.ReadPassword, "--output");
  // After "--" everything is positional.
  EXPECT_EQ(ParseOk<CreateRequest>({"qarc", "c", "-o", "a", "--", "-p", "-x"}).sourcePaths, (Args{"--password", "-x"}));
}

TEST(CommandLineTest, ExtractRequestTakesTheFirstPositional) {
  ExtractRequest r = ParseOk<ExtractRequest>({"qarc", "x", "-o", "dest", "-p", "pw", "a.qarc", "b.qarc"});
  EXPECT_EQ(r.archivePath, "a.qarc");
  EXPECT_EQ(r.destDir, "dest");
  EXPECT_EQ(r.password, "pw");
  ExtractRequest plain = ParseOk<ExtractRequest>({"qarc", "extract", "--output", "d", "-", "x"});
  EXPECT_EQ(plain.archivePath, "-");
  EXPECT_EQ(plain.password, "");
}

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
  };
  for (const auto& c : cases) {
    Result<int64_t> got = parseSize(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseSizeTest, Refused) {
  for (const char* text : {"100", "2G", "1.5GB", " 1MB", "1MB ", "1 MB", "+5MB", "-5MB", "100KB", "MB", "GB", "1MBB",
                           "1TB", "0x10MB", "1_000MB", "１MB", "1MB\n", "8796093022208MB", "8589934592GB",
                           "99999999999999999999999MB"}) {
    Result<int64_t> got = parseSize(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().message(), "invalid size format. Use a number followed by MB or GB (e.g., 100MB)") << text;
  }
}

}  // namespace
}  // namespace qarc
