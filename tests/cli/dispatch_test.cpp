/*
 * Checks that a parsed command line leads to the right operation, printed text and exit status.
 * Run sends the arguments through ParseCommandLine and hands the outcome to Dispatch with fake
 * operations, which store what they receive in the fixture and return results a test has set
 * beforehand. Both output streams are the one merged_ buffer, so an expected string also fixes the
 * order of progress, warnings and errors. Archives here are mostly a one-byte file that merely has
 * to exist; the test about missing passwords builds real ones, and the last RunMain test uses no
 * fakes.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "cli/run.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

using Args = std::vector<std::string>;

// Records what the operations were called with and plays back chosen results; each writes one progress line.
class DispatchTest : public test::ScratchTest {
 protected:
  // One byte is enough because the fakes don't parse the archive; the file only has to exist to
  // get past the check that prints "Input archive not found".
  void SetUp() override { test::WriteFile(archive_, "x"); }

  // The lambdas capture this, so the returned operations must not outlive the fixture. Each fake
  // works in the same order: record the arguments, write its line, then throw or return the chosen
  // result. Writing before throwing lets a test see that the error text comes after output already
  // made.
  Operations Fakes() {
    return Operations{
        .create = [this](const std::string& output, const std::vector<std::string>& sources, const Config& config,
                         std::ostream& out, const CreateOptions& options) -> Result<CreateSummary> {
          createCalls_++;
          createOptions_ = options;
          output_ = output;
          sources_ = sources;
          config_ = config;
          out << "Adding: f\n";
          // Thrown from inside the operation after its line is out, so Dispatch has to turn an
          // exception, not a failed Result, into the command's error.
          if (runOutOfMemory_) throw std::bad_alloc();
          return createResult_;
        },
        .extract = [this](const std::string& archive, const std::string& dest, std::string_view password,
                          std::ostream& out, const ExtractOptions& options) -> Result<ExtractSummary> {
          extractCalls_++;
          extractOptions_ = options;
          archive_seen_ = archive;
          dest_seen_ = dest;
          // The password arrives as a view, so it is copied into a string that can still be
          // compared after the call has returned.
          password_ = std::string(password);
          // The destination has to be looked up during the call: after a failed extraction
          // Dispatch removes the directories it made, and a later look could not tell whether they
          // had been there.
          Result<fs::FileInfo> info = fs::Stat(dest);
          destExisted_ = info && info->type == fs::FileType::Directory;
          out << "Extracting: f\n";
          if (runOutOfMemory_) throw std::bad_alloc();
          return extractResult_;
        },
        .list = [this](const std::string& archive, std::string_view password, ListFormat format,
                       std::ostream& out) -> Status {
          listCalls_++;
          archive_seen_ = archive;
          password_ = std::string(password);
          listFormat_ = format;
          out << "listing\n";
          if (runOutOfMemory_) throw std::bad_alloc();
          return listResult_;
        },
        .test = [this](const std::string& archive, std::string_view password, TestFormat format,
                       std::ostream& out, ProgressMeter*) -> Result<bool> {
          archive_seen_ = archive;
          password_ = std::string(password);
          testJson_ = format == TestFormat::Json;
          out << "Testing archive: " << archive << "\n";
          if (runOutOfMemory_) throw std::bad_alloc();
          return testResult_;
        },
        .repair = [this](const std::string& archive, const std::string& output, std::string_view password,
                         std::ostream& out, ProgressMeter*) -> Result<RepairOutcome> {
          repairCalls_++;
          archive_seen_ = archive;
          dest_seen_ = output;
          password_ = std::string(password);
          out << "Repairing archive: " << archive << "\n";
          if (runOutOfMemory_) throw std::bad_alloc();
          return repairResult_;
        },
    };
  }

  // Runs the whole program with the fakes, stdout and stderr into one stream so their order shows.
  int Run(const Args& args, const Surroundings& surroundings = {}) {
    // Emptied for each run, so a test with several runs compares only the last one's text. The
    // recorded arguments and the call counters are not reset and carry over from run to run.
    merged_.str("");
    // The parser gets the same stream for both of its outputs, so usage errors and help text land
    // in merged_ as well, before anything Dispatch prints.
    return Dispatch(ParseCommandLine(args, merged_, merged_), Fakes(), merged_, merged_, surroundings);
  }

  // Set while the fixture is constructed, before SetUp writes the file at this path.
  const std::string archive_ = path("a.qarc");
  std::ostringstream merged_;
  // The results from here on start out as successes, so a test sets only the one it wants to
  // differ.
  Result<CreateSummary> createResult_ = CreateSummary{};
  Result<ExtractSummary> extractResult_ = ExtractSummary{.groups = 3, .failed = 0};
  Status listResult_ = Ok();
  CreateOptions createOptions_;
  ExtractOptions extractOptions_;
  ListFormat listFormat_ = ListFormat::Table;
  Result<bool> testResult_ = true;
  Result<RepairOutcome> repairResult_ = RepairOutcome::Repaired;
  bool testJson_ = false;
  int createCalls_ = 0, extractCalls_ = 0, listCalls_ = 0, repairCalls_ = 0;
  std::string output_, archive_seen_, dest_seen_, password_;
  std::vector<std::string> sources_;
  Config config_;
  bool destExisted_ = false;
  bool runOutOfMemory_ = false;  // the operation fails as an allocation inside it would
};

// Giving -p is enough to turn encryption on: the config arrives with mode 1 although no option
// names a mode.
TEST_F(DispatchTest, CreatePassesTheRequestOn) {
  EXPECT_EQ(Run({"qarc", "c", "-o", "out.qarc", "-p", "pw", "-fl", "2", "--split", "1MB", "d1", "f2"}), 0);
  EXPECT_EQ(merged_.str(), "Adding: f\n");
  EXPECT_EQ(createCalls_, 1);
  EXPECT_EQ(output_, "out.qarc");
  EXPECT_EQ(sources_, (Args{"d1", "f2"}));
  EXPECT_EQ(config_.ReadPassword, "pw");
  EXPECT_EQ(config_.EncryptionMode, 1);
  EXPECT_EQ(config_.FECLevel, 2);
  // Sizes count in powers of two: "1MB" becomes 1 << 20 = 1048576 bytes, not 1000000.
  EXPECT_EQ(config_.SplitSize, 1 << 20);
}

TEST_F(DispatchTest, CreateFailureIsPrintedOnceAfterTheProgress) {
  // The message starts with a newline, which leaves a blank line between the progress and the
  // error. Create and extract print failures this way; list, test and repair do not.
  createResult_ = Fail("no valid files found in the input paths");
  EXPECT_EQ(Run({"qarc", "create", "-o", "out.qarc", "missing"}), 1);
  EXPECT_EQ(merged_.str(),
            "Adding: f\n\nAn unexpected error occurred during creation: no valid files found in the input paths\n");
}

// Memory that runs out inside any command (a container's growth, or the encoder and the key derivation, which have
// no error path) is that command's error, printed where its other errors are: no abort, status 1.
TEST_F(DispatchTest, MemoryRunningOutIsTheCommandsError) {
  // Stays set for the whole table, so each of the five commands meets the exception. It needs no
  // reset, as the next test gets a new fixture.
  runOutOfMemory_ = true;
  const struct {
    Args args;
    std::string output;
  } cases[] = {
      {{"qarc", "create", "-o", "out.qarc", "d"},
       "Adding: f\n\nAn unexpected error occurred during creation: out of memory\n"},
      {{"qarc", "x", "-o", dir_ + "/out", archive_},
       "Extracting: f\n\nAn unexpected error occurred during extraction: out of memory\n"},
      {{"qarc", "l", archive_}, "listing\nError: cannot list " + archive_ + ": out of memory\n"},
      {{"qarc", "t", archive_}, "Testing archive: " + archive_ + "\nError: out of memory\n"},
      {{"qarc", "r", "-o", dir_ + "/fixed.qarc", archive_},
       "Repairing archive: " + archive_ + "\nError: out of memory\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.args[1];
    EXPECT_EQ(merged_.str(), c.output);
  }
}

// A partial backup: the progress as it came, then the summary line, status 1.
TEST_F(DispatchTest, InputsThatCouldNotBeReadFailTheRunAfterTheArchive) {
  // The operation itself succeeds here. The count of unreadable inputs alone turns the status into
  // 1, and the message says the archive was still written.
  createResult_ = CreateSummary{.unreadable = 3};
  EXPECT_EQ(Run({"qarc", "create", "-o", "out.qarc", "d"}), 1);
  EXPECT_EQ(merged_.str(), "Adding: f\nError: 3 input(s) could not be read; the archive holds the rest.\n");
}

TEST_F(DispatchTest, ExtractMakesTheDestinationFirst) {
  // None of the three levels exists yet, so the run passes only if the parents are made too.
  const std::string dest = dir_ + "/out/deeper/still";
  // The argument after the archive is a selection, not a second archive. The fake matches nothing
  // against it and reports no unmatched path, so the status stays 0.
  EXPECT_EQ(Run({"qarc", "x", "-o", dest, "-p", "pw", archive_, "ignored"}), 0);
  EXPECT_EQ(merged_.str(), "Extracting: f\n");
  EXPECT_EQ(extractCalls_, 1);
  // Seen from inside the operation, which proves the directory was made before the call and not
  // after it.
  EXPECT_TRUE(destExisted_);
  EXPECT_EQ(archive_seen_, archive_);
  EXPECT_EQ(dest_seen_, dest);
  EXPECT_EQ(password_, "pw");
  Result<fs::FileInfo> info = fs::Stat(dest);
  ASSERT_TRUE(info);
#ifndef _WIN32  // directories have no permission bits there
  // The process umask still applies to the requested 0755: with a umask of 027 the expected mode
  // is 0750.
  EXPECT_EQ(info->mode & 0777, 0755u & ~fs::Umask());
#endif
}

// The existence check must come before the destination is made, or a mistyped archive name would
// leave empty directories behind.
TEST_F(DispatchTest, MissingArchiveStopsBeforeAnythingIsCreated) {
  const std::string dest = dir_ + "/out";
  // The second path goes through a regular file, where a lookup can fail with a different system
  // error than for a plain missing name. Both must be reported as not found.
  for (const std::string& missing : {dir_ + "/none.qarc", archive_ + "/below-a-file.qarc"}) {
    EXPECT_EQ(Run({"qarc", "extract", "-o", dest, missing}), 1);
    EXPECT_EQ(merged_.str(), "Error: Input archive not found: " + missing + "\n");
  }
  EXPECT_EQ(extractCalls_, 0);
  EXPECT_FALSE(fs::Stat(dest));
}

// Status 0 needs a summary with no failed files and no unmatched selections; an empty archive with
// zero groups counts as success. Names in warnings are quoted and escaped when they hold a line
// break, so each warning stays on one line.
TEST_F(DispatchTest, ExtractResults) {
  struct Case {
    Result<ExtractSummary> result;
    int status;
    std::string tail;  // what follows the operation's own line
  } cases[] = {
      {ExtractSummary{.groups = 0, .failed = 0}, 0, ""},
      {ExtractSummary{.groups = 3, .failed = 0}, 0, ""},
      {ExtractSummary{.groups = 5, .failed = 2}, 1, "Error: 2 of 5 file(s) could not be extracted.\n"},
      {ExtractSummary{.groups = 1, .failed = 1}, 1, "Error: 1 of 1 file(s) could not be extracted.\n"},
      // Selected paths that matched nothing: one line each, in the order given, before the failure count.
      {ExtractSummary{.groups = 2, .failed = 0, .unmatched = {"docs/x", "b.qarc"}}, 1,
       "Warning: no entry matches docs/x\nWarning: no entry matches b.qarc\n"},
      {ExtractSummary{.groups = 0, .failed = 0, .unmatched = {"two\nlines"}}, 1,
       "Warning: no entry matches \"two\\nlines\"\n"},
      {ExtractSummary{.groups = 2, .failed = 1, .unmatched = {"nothing"}}, 1,
       "Warning: no entry matches nothing\nError: 1 of 2 file(s) could not be extracted.\n"},
      {Fail("failed to decrypt index: cipher: message authentication failed"), 1,
       "\nAn unexpected error occurred during extraction: failed to decrypt index: cipher: message authentication "
       "failed\n"},
  };
  for (const auto& c : cases) {
    extractResult_ = c.result;
    // Cleared before each run, so the check at the end of the loop sees only what this run made or
    // took back.
    std::filesystem::remove_all(dir_ + "/out");
    EXPECT_EQ(Run({"qarc", "x", "-o", dir_ + "/out/deeper", archive_}), c.status);
    // The tail holds only what Dispatch adds, since the fake's own line comes first in every case.
    EXPECT_EQ(merged_.str(), "Extracting: f\n" + c.tail);
    // A run that could not read the archive takes back the (empty) directories it made.
    EXPECT_EQ(bool(fs::Stat(dir_ + "/out")), bool(c.result));
  }
  // Directories that were there before stay.
  extractResult_ = Fail("failed to read header: EOF");
  // Only "out" is made beforehand, so the failing run creates just "deeper" and must remove that
  // one level. Removing the parent as well would delete a directory the user already had.
  ASSERT_TRUE(fs::MakeDirs(dir_ + "/out", 0755));
  EXPECT_EQ(Run({"qarc", "x", "-o", dir_ + "/out/deeper", archive_}), 1);
  EXPECT_TRUE(fs::Stat(dir_ + "/out"));
  EXPECT_FALSE(fs::Stat(dir_ + "/out/deeper"));

}

TEST_F(DispatchTest, ExtractPassesTheSelectionAndTimesOn) {
  // The first positional argument is the archive and the rest become the selection, in the order
  // given.
  EXPECT_EQ(Run({"qarc", "x", "-o", dir_ + "/out", archive_, "docs", "b.qarc"}), 0);
  EXPECT_EQ(archive_seen_, archive_);
  EXPECT_EQ(extractOptions_.select, (Args{"docs", "b.qarc"}));
  EXPECT_TRUE(extractOptions_.restoreTimes);
  // A second run without a selection shows that the list is empty by default and that --no-times
  // alone switches restoring off.
  EXPECT_EQ(Run({"qarc", "x", "--no-times", "-o", dir_ + "/out", archive_}), 0);
  EXPECT_TRUE(extractOptions_.select.empty());
  EXPECT_FALSE(extractOptions_.restoreTimes);
}

TEST_F(DispatchTest, ArchiveThatIsADirectoryOrAnUnmakeableDestinationReachesTheReader) {
  // A directory passes the existence check because only presence is tested there; judging whether
  // it is a readable archive is left to the operation.
  EXPECT_EQ(Run({"qarc", "x", "-o", dir_ + "/out", dir_}), 0);
  EXPECT_EQ(archive_seen_, dir_);
  // The destination can't be made below a regular file; the reader reports that per file.
  EXPECT_EQ(Run({"qarc", "x", "-o", archive_ + "/out", archive_}), 0);
  // Both runs reached the operation, so failing to make the destination is not an error of its own
  // in Dispatch. The check after this one reflects the second run, as the fake overwrites the flag
  // on each call.
  EXPECT_EQ(extractCalls_, 2);
  EXPECT_FALSE(destExisted_);
}

// Usage errors end with status 2 and a request for help with 0. Neither may touch the disk, so the
// destination named next to the unknown option must not appear.
TEST_F(DispatchTest, CommandLineEndingsReachNoOperation) {
  EXPECT_EQ(Run({"qarc", "create", "-o", "x"}), 2);
  EXPECT_EQ(Run({"qarc", "create", "-h"}), 0);
  EXPECT_EQ(Run({"qarc", "x", "-o", dir_ + "/out", "--nope", archive_}), 2);
  EXPECT_EQ(createCalls_ + extractCalls_, 0);
  EXPECT_FALSE(fs::Stat(dir_ + "/out"));
  // Error message first, then the usage text.
  EXPECT_EQ(Run({"qarc", "zip"}), 2);
  // Only the beginning is compared, since the rest of the usage text follows it.
  EXPECT_TRUE(merged_.str().starts_with("Error: Unknown command 'zip'.\n\nQARC Archiver Tool v1.0.4\n"))
      << merged_.str();
}

// A terminal that answers the prompts from a script and records them.
struct ScriptedTerminal {
  // Used up from the front, one per prompt. An empty list stands for a machine without a terminal,
  // where asking fails.
  std::vector<std::string> answers;
  std::vector<std::string> prompts;
  // The callback captures this, so the ScriptedTerminal has to stay alive until the run that uses
  // it is over.
  Surroundings surroundings(bool stdinIsTerminal) {
    return Surroundings{.stdinIsTerminal = stdinIsTerminal,
                        .stderrIsTerminal = false,
                        .progress = nullptr,
                        .askPassword = [this](std::string_view prompt) -> Result<std::string> {
                          // Recorded before the check for answers, so a prompt that fails is still
                          // listed. That is why "-P" with no answers expects one prompt.
                          prompts.emplace_back(prompt);
                          if (answers.empty()) return Fail("no terminal to ask for the password");
                          // Copied out first, because erasing the front element would leave a
                          // reference to it pointing at the wrong string.
                          std::string a = answers.front();
                          answers.erase(answers.begin());
                          return a;
                        }};
  }
};

// Every way of giving a password for create: what reaches the operation, what is printed, the status.
TEST_F(DispatchTest, CreatePasswordSources) {
  // Expected after the progress whenever the archive is sealed and no -fl is given. The row with
  // "-fl 10" seals too but must not print it.
  const std::string kNoParity = "Note: a sealed data block without parity is lost whole to one damaged byte; -fl 10 "
                                "adds parity that repairs such damage.\n";
  const std::string file = path("pass");
  // Only the first line is the password, and its line ending is dropped whether it is LF or CR LF:
  // this file yields "from file".
  test::WriteFile(file, "from file\r\nsecond line\n");
  test::WriteFile(path("empty-pass"), "\nsecond line\n");
  test::WriteFile(path("no-newline"), "whole");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "pass". The count is 4 + 1 + 4 + 1 = 10 bytes.
  test::WriteFile(path("nul-byte"), std::string("pass\0word\n", 10));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: read as empty, never waited on
#endif
  // Status 2 marks a password that was refused or could not be asked for, and 1 a password file
  // that could not be opened. An empty first answer ends the dialog at once, so that row expects
  // no "Repeat password: ".
  struct Case {
    Args options;
    std::vector<std::string> answers;
    int status;
    std::string password;  // reaching the operation
    std::string output;
    std::vector<std::string> prompts;
  } cases[] = {
      {{"--password-file", file}, {}, 0, "from file", "Adding: f\n" + kNoParity, {}},
      {{"--password-file", path("no-newline")}, {}, 0, "whole", "Adding: f\n" + kNoParity, {}},
      {{"--password-file", path("empty-pass")}, {}, 2, "", "Error: the password must not be empty\n", {}},
      {{"--password-file", path("nul-byte")}, {}, 2, "", "Error: the password file holds a NUL byte (is it a text file?)\n",
       {}},
#ifndef _WIN32
      {{"--password-file", path("fifo")}, {}, 2, "", "Error: the password must not be empty\n", {}},
#endif
      {{"--password-file", path("missing")},
       {},
       1,
       "",
       "Error: cannot read the password file: open " + fs::Shown(path("missing")) + ": no such file or directory\n",
       {}},
      {{"-P"}, {"typed", "typed"}, 0, "typed", "Adding: f\n" + kNoParity, {"Enter password: ", "Repeat password: "}},
      // With parity the sealed archive needs no note.
      {{"-P", "-fl", "10"}, {"typed", "typed"}, 0, "typed", "Adding: f\n", {"Enter password: ", "Repeat password: "}},
      {{"-P"}, {"typed", "typo"}, 2, "", "Error: the passwords do not match\n", {"Enter password: ", "Repeat password: "}},
      {{"-P"}, {""}, 2, "", "Error: the password must not be empty\n", {"Enter password: "}},
      {{"-P"}, {}, 2, "", "Error: no terminal to ask for the password\n", {"Enter password: "}},
      // create never asks unless told to: no password is an unsealed archive, as always.
      {{}, {"unused"}, 0, "", "Adding: f\n", {}},
  };
  for (const auto& c : cases) {
    ScriptedTerminal terminal{c.answers, {}};
    Args args = {"qarc", "c", "-o", "out.qarc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("d");
    config_ = Config{};
    // The counter keeps growing over the table, so each case looks at the difference.
    const int before = createCalls_;
    const std::string label = ::testing::PrintToString(c.options);
    EXPECT_EQ(Run(args, terminal.surroundings(true)), c.status) << label;
    EXPECT_EQ(merged_.str(), c.output) << label;
    EXPECT_EQ(terminal.prompts, c.prompts) << label;
    // Every refused password must stop before the operation, otherwise an archive could be written
    // unsealed or with the wrong password.
    EXPECT_EQ(createCalls_ - before, c.status == 0 ? 1 : 0) << label;
    if (c.status == 0) {
      EXPECT_EQ(config_.ReadPassword, c.password) << label;
      // Encryption follows from the password: an empty one leaves the mode at 0, any other sets it
      // to 1.
      EXPECT_EQ(config_.EncryptionMode, c.password.empty() ? 0 : 1) << label;
    }
  }
}

// Reading a sealed archive without a password asks only when standard input is a terminal; a password for an
// archive that is not sealed is pointed out.
TEST_F(DispatchTest, ReadingCommandsAskForAMissingPasswordAndWarnAboutAnUnneededOne) {
  // Real archives are needed here, because Dispatch has to find out for itself whether a file is
  // sealed; the one-byte fixture file can't show that.
  test::WriteFileMakingDirs(path("in/f"), "f");
  Config sealedConfig;
  sealedConfig.EncryptionMode = 1;
  sealedConfig.ReadPassword = "pw";
  sealedConfig.KDFIterations = 1000;
  // Takes the writer's own output, which keeps it out of the text compared below.
  std::ostringstream log;
  const std::string sealed = path("sealed.qarc"), plain = path("plain.qarc");
  ASSERT_TRUE(CreateQARCArchive(sealed, {path("in")}, sealedConfig, log));
  ASSERT_TRUE(CreateQARCArchive(plain, {path("in")}, Config{}, log));
  const std::string warning = "Warning: the archive is not encrypted; the password was not needed.\n";
  // The second row matters for scripts: a sealed archive without a password and without a terminal
  // still reaches the operation, with an empty password, so reporting the problem is the reader's
  // job. Warnings come before the operation's first line.
  struct Case {
    Args args;
    bool stdinIsTerminal;
    std::string password;  // reaching the operation
    std::string output;
    size_t prompts;
  } cases[] = {
      {{"qarc", "x", "-o", path("d"), sealed}, true, "typed", "Extracting: f\n", 1},
      {{"qarc", "x", "-o", path("d"), sealed}, false, "", "Extracting: f\n", 0},
      {{"qarc", "x", "-o", path("d"), plain}, true, "", "Extracting: f\n", 0},
      {{"qarc", "x", "-o", path("d"), "-p", "pw", plain}, false, "pw", warning + "Extracting: f\n", 0},
      {{"qarc", "x", "-o", path("d"), "-p", "pw", sealed}, true, "pw", "Extracting: f\n", 0},
      {{"qarc", "l", sealed}, true, "typed", "listing\n", 1},
      {{"qarc", "l", "-p", "pw", plain}, false, "pw", warning + "listing\n", 0},
  };
  for (const auto& c : cases) {
    // The scripted answer is not the password the archive was sealed with, yet the runs succeed:
    // Dispatch hands on what was typed, and the fake accepts anything.
    ScriptedTerminal terminal{{"typed"}, {}};
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(Run(c.args, terminal.surroundings(c.stdinIsTerminal)), 0) << label;
    // Every row reaches a fake that overwrites password_, so a value from an earlier row can't be
    // mistaken for this one's.
    EXPECT_EQ(password_, c.password) << label;
    EXPECT_EQ(merged_.str(), c.output) << label;
    EXPECT_EQ(terminal.prompts.size(), c.prompts) << label;
  }
}

TEST_F(DispatchTest, ListReportsWhatItCouldNotRead) {
  EXPECT_EQ(Run({"qarc", "list", "--json", archive_}), 0);
  EXPECT_EQ(listFormat_, ListFormat::JsonLines);
  EXPECT_EQ(archive_seen_, archive_);
  listResult_ = Fail("invalid header magic number");
  EXPECT_EQ(Run({"qarc", "l", archive_}), 1);
  // The earlier --json run left JsonLines in this field, so seeing Table proves the run without
  // the option passed its own format.
  EXPECT_EQ(listFormat_, ListFormat::Table);
  EXPECT_EQ(merged_.str(), "listing\nError: cannot list " + archive_ + ": invalid header magic number\n");
  EXPECT_EQ(Run({"qarc", "l", path("missing.qarc")}), 1);
  EXPECT_EQ(merged_.str(), "Error: Input archive not found: " + path("missing.qarc") + "\n");
  // Three runs but two calls: the missing archive was stopped before the list operation.
  EXPECT_EQ(listCalls_, 2);
}

// The progress line is used when standard error is a terminal or --progress asks for it, never with
// --no-progress; -q reaches the operation.
TEST_F(DispatchTest, ProgressAndQuietChoices) {
  // Does nothing, because the test only compares its address with the pointer that reaches the
  // operations.
  class Meter : public ProgressMeter {
    void Begin(uint64_t) override {}
    void Advance(uint64_t) override {}
    void End() override {}
  } meter;
  struct Case {
    Args options;
    bool stderrIsTerminal;
    bool progress;
  } cases[] = {
      {{}, false, false}, {{}, true, true}, {{"--progress"}, false, true}, {{"--no-progress"}, true, false},
  };
  for (const auto& c : cases) {
    Surroundings s{.stdinIsTerminal = false, .stderrIsTerminal = c.stderrIsTerminal, .progress = &meter,
                   .askPassword = {}};
    // Create and extract get the same options, so the choice has to be made alike for both
    // commands.
    Args create = {"qarc", "c", "-o", "o.qarc"}, extract = {"qarc", "x", "-o", path("d")};
    create.insert(create.end(), c.options.begin(), c.options.end());
    extract.insert(extract.end(), c.options.begin(), c.options.end());
    create.push_back("in");
    extract.push_back(archive_);
    ASSERT_EQ(Run(create, s), 0);
    ASSERT_EQ(Run(extract, s), 0);
    // The meter is offered in every case; whether the operation receives its address shows the
    // decision Dispatch took.
    EXPECT_EQ(createOptions_.progress == &meter, c.progress) << ::testing::PrintToString(c.options);
    EXPECT_EQ(extractOptions_.progress == &meter, c.progress) << ::testing::PrintToString(c.options);
  }
  // Still holds the options of the loop's last run, which had no -q, so this fixes the default
  // before the next run changes it.
  EXPECT_FALSE(createOptions_.quiet);
  ASSERT_EQ(Run({"qarc", "c", "-q", "-o", "o.qarc", "in"}), 0);
  ASSERT_EQ(Run({"qarc", "x", "--quiet", "-o", path("d"), archive_}), 0);
  EXPECT_TRUE(createOptions_.quiet);
  EXPECT_TRUE(extractOptions_.quiet);
}

// Through the real entry point: the existence test comes before the reader.
TEST(RunMainTest, MissingArchiveThroughTheRealEntryPoint) {
  // Two separate streams, unlike in the fixture, so the test can tell that the error goes to
  // standard error and standard output stays empty.
  std::ostringstream out, err;
  EXPECT_EQ(RunMain({"qarc", "x", "-o", "/nonexistent-qarc-dir/out", "/nonexistent-qarc-dir/a.qarc"}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Error: Input archive not found: /nonexistent-qarc-dir/a.qarc\n");
  // The destination lies below this directory, so its absence shows that nothing was made on the
  // way to the error.
  EXPECT_FALSE(fs::Stat("/nonexistent-qarc-dir"));
}

}  // namespace
}  // namespace qarc

namespace qarc {
namespace {

// test and repair: the operation's outcome decides the status; a missing archive and an output that is the archive
// itself stop before the operation.
TEST_F(DispatchTest, TestAndRepairStatuses) {
  // Only the result that belongs to the command in the row is used; the other is filler. For test,
  // a false result gives status 1 without an error line from Dispatch, while a failed Result adds
  // one. For repair, having nothing to repair counts as success.
  struct Case {
    Args args;
    Result<bool> test;
    Result<RepairOutcome> repair;
    int status;
    std::string output;  // "%A" stands for the archive's path
  };
  const std::string out = dir_ + "/fixed.qarc";
  const Case cases[] = {
      {{"qarc", "t", "%A"}, true, {}, 0, "Testing archive: %A\n"},
      {{"qarc", "test", "--json", "%A"}, false, {}, 1, "Testing archive: %A\n"},
      {{"qarc", "t", "%A"}, Fail("read a.qarc: input/output error"), {}, 1,
       "Testing archive: %A\nError: read a.qarc: input/output error\n"},
      {{"qarc", "r", "-o", out, "%A"}, true, RepairOutcome::Repaired, 0, "Repairing archive: %A\n"},
      {{"qarc", "repair", "-o", out, "%A"}, true, RepairOutcome::NothingToRepair, 0, "Repairing archive: %A\n"},
      {{"qarc", "r", "-o", out, "%A"}, true, RepairOutcome::NotRepairable, 1, "Repairing archive: %A\n"},
      {{"qarc", "r", "-o", "%A", "%A"}, true, RepairOutcome::Repaired, 2,
       "Error: the output must not be the archive itself\n"},
      {{"qarc", "r", "-o", "%A/../a.qarc", "%A"}, true, RepairOutcome::Repaired, 2,
       "Error: the output must not be the archive itself\n"},
      {{"qarc", "t", "%A.none"}, true, {}, 1, "Error: Input archive not found: %A.none\n"},
  };
  // Replaces every "%A", as one text can hold several. The search starts again from the beginning
  // each time, so the loop ends only if the archive's path does not itself contain "%A".
  auto fill = [&](std::string text) {
    for (size_t at; (at = text.find("%A")) != std::string::npos;) text.replace(at, 2, archive_);
    return text;
  };
  for (const Case& t : cases) {
    Args args;
    for (const std::string& a : t.args) args.push_back(fill(a));
    // Names the archive argument in a failure message, since the loop has no label of its own.
    SCOPED_TRACE(args.back());
    testResult_ = t.test;
    repairResult_ = t.repair;
    EXPECT_EQ(Run(args), t.status);
    EXPECT_EQ(merged_.str(), fill(t.output));
  }
  // Five rows run repair, but two name the archive as the output and must stop earlier. One of
  // them is spelled with "/../", which equals the archive only after the path is folded, so
  // comparing the raw strings would let the archive be overwritten.
  EXPECT_EQ(repairCalls_, 3);
}

}  // namespace
}  // namespace qarc
