#include "cli/dispatch.h"

#include <string>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "base/memory.h"
#include "base/terminal.h"
#include "base/quote.h"
#include "format/container.h"
#include "format/recovery_set.h"
#include "cli/exit_status.h"
#include "reader/index_reader.h"
#include "writer/create.h"
#include "writer/gather.h"

namespace qarc {
namespace {

constexpr size_t kMaxPasswordFile = 64 << 10;

// A password read here, wiped when the run is over.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) {}
  ~Secret() { WipeSecret(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where a step of the run stopped: the exit status, its message already written.
struct Stop {
  int status;
};

Stop errorStop(int status, const std::string& message, std::ostream& out, std::ostream& err) {
  out.flush();
  err << "Error: " << message << '\n';
  return Stop{status};
}

// The first line of `path`, without its line ending.
std::variant<Secret, Stop> passwordFromFile(const std::string& path, std::ostream& out, std::ostream& err) {
  auto line = fs::ReadFirstLine(path, kMaxPasswordFile);
  if (!line) return errorStop(kExitFailure, "cannot read the password file: " + line.error().message(), out, err);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  Secret secret(std::move(*line));
  if (secret.text().empty()) return errorStop(kExitUsage, "the password must not be empty", out, err);
  if (secret.text().find('\0') != std::string::npos)
    return errorStop(kExitUsage, "the password file holds a NUL byte (is it a text file?)", out, err);
  return secret;
}

// Asks on the terminal; `twice` asks again and refuses a mismatch.
std::variant<Secret, Stop> passwordFromTerminal(const Surroundings& s, bool twice, std::ostream& out,
                                                std::ostream& err) {
  if (!s.askPassword) return errorStop(kExitUsage, "no terminal to ask for the password", out, err);
  out.flush();
  auto first = s.askPassword("Enter password: ");
  if (!first) return errorStop(kExitUsage, first.error().message(), out, err);
  Secret secret(std::move(*first));
  if (secret.text().empty()) return errorStop(kExitUsage, "the password must not be empty", out, err);
  if (twice) {
    auto again = s.askPassword("Repeat password: ");
    if (!again) return errorStop(kExitUsage, again.error().message(), out, err);
    Secret repeated(std::move(*again));
    if (repeated.text() != secret.text()) return errorStop(kExitUsage, "the passwords do not match", out, err);
  }
  return secret;
}

// The password given: -p's, else the file's, else the terminal's when asked for (twice when `creating`); empty when
// none was given.
std::variant<Secret, Stop> givenPassword(const std::string& given, const PasswordInput& input, bool creating,
                                         const Surroundings& s, std::ostream& out, std::ostream& err) {
  if (!given.empty()) return Secret(given);
  if (!input.file.empty()) return passwordFromFile(input.file, out, err);
  if (input.ask) return passwordFromTerminal(s, creating, out, err);
  return Secret();
}

// The password of a command that reads `archive` (its header read once for both decisions): when none was given,
// asked on the terminal for a sealed archive while standard input is a terminal; when one was given for an archive
// that is not sealed, a warning, since an unsealed substitute would otherwise pass unnoticed.
std::variant<Secret, Stop> passwordForReading(const std::string& archive, const std::string& given,
                                              const PasswordInput& input, const Surroundings& s, std::ostream& out,
                                              std::ostream& err) {
  auto password = givenPassword(given, input, false, s, out, err);
  auto* secret = std::get_if<Secret>(&password);
  if (!secret) return password;
  const bool none = secret->text().empty();
  if (none && !(s.stdinIsTerminal && s.askPassword)) return password;
  const Result<bool> sealed = ArchiveIsSealed(archive);
  if (!sealed) return password;  // the operation reports what is wrong with the archive
  if (none && *sealed) return passwordFromTerminal(s, false, out, err);
  if (!none && !*sealed) {
    out.flush();
    err << "Warning: the archive is not encrypted; the password was not needed.\n";
  }
  return password;
}

// A missing archive is refused before anything else; any other status failure surfaces when the reader opens it.
// `recoverable`: test and repair go on when recovery files of a split set stand there (they rebuild its index).
bool archiveMissing(const std::string& archivePath, std::ostream& out, std::ostream& err, bool recoverable = false) {
  if (Result<fs::FileInfo> info = fs::Stat(archivePath);
      !info && info.error().kind() == ErrorKind::NotFound && !(recoverable && HasRecoveryFiles(archivePath))) {
    out.flush();
    err << "Error: Input archive not found: " << PrintableOrQuoted(archivePath) << '\n';
    return true;
  }
  return false;
}

// When `path` is no container but data block n of a split set whose index container stands beside it ("%s%d"),
// says so and names the index container: a block given by mistake is neither damaged nor sealed.
bool givenADataBlock(const char* command, const std::string& path, std::ostream& out, std::ostream& err) {
  auto isContainer = [](const std::string& p, bool wantSplit) {
    uint64_t size = 0;
    auto file = fs::OpenRegular(p, size);
    if (!file) return false;
    auto container = ReadContainer(*file);
    if (!container || !container->checks.magic) return false;
    return !wantSplit || (container->checks.headerChecksum && isSplit(container->header));
  };
  size_t digits = path.size();
  while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9') --digits;
  const size_t count = path.size() - digits;
  if (count == 0 || count > 19 || (count > 1 && path[digits] == '0') || digits == 0) return false;
  const std::string index = path.substr(0, digits);
  if (isContainer(path, false) || !isContainer(index, true)) return false;
  out.flush();
  err << "Error: " << PrintableOrQuoted(path) << " is data block " << path.substr(digits) << " of the split set "
      << PrintableOrQuoted(index) << "; give its index container: qarc " << command << " " << PrintableOrQuoted(index)
      << '\n';
  return true;
}

ProgressMeter* chooseProgress(ProgressChoice choice, const Surroundings& s) {
  switch (choice) {
    case ProgressChoice::On: return s.progress;
    case ProgressChoice::Off: return nullptr;
    case ProgressChoice::Auto: return s.stderrIsTerminal ? s.progress : nullptr;
  }
  return nullptr;
}

int RunCreate(const CreateRequest& request, const Operations& ops, std::ostream& out, std::ostream& err,
              const Surroundings& s) {
  auto password = givenPassword(request.config.ReadPassword, request.passwordInput, true, s, out, err);
  if (auto* stop = std::get_if<Stop>(&password)) return stop->status;
  Config config = request.config;
  const Secret& secret = std::get<Secret>(password);
  if (!secret.text().empty()) {
    config.ReadPassword = secret.text();
    config.EncryptionMode = 1;
  }
  CreateOptions options = request.options;
  options.progress = chooseProgress(request.progress, s);
  Result<CreateSummary> summary =
      GuardAllocation([&] { return ops.create(request.outputFilePath, request.sourcePaths, config, out, options); });
  WipeSecret(config.ReadPassword);
  if (!summary) {
    out.flush();
    err << "\nAn unexpected error occurred during creation: " << summary.error().message() << '\n';
    return kExitFailure;
  }
  if (config.EncryptionMode != 0 && config.FECLevel == 0)
    out << "Note: a sealed data block without parity is lost whole to one damaged byte; -fl 10 adds parity that "
           "repairs such damage.\n"
        << std::flush;
  if (summary->unreadable > 0) {
    out.flush();
    err << "Error: " << summary->unreadable << " input(s) could not be read; the archive holds the rest.\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

// The directories from `path` up that do not exist yet, deepest first: what making `path` will create.
std::vector<std::string> missingDirs(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string at = path; !at.empty() && at != "." && at != "/"; at = fs::Dir(at)) {
    Result<fs::FileInfo> info = fs::Lstat(at);
    if (info || info.error().kind() != ErrorKind::NotFound) break;
    missing.push_back(at);
    if (fs::Dir(at) == at) break;
  }
  return missing;
}

int RunExtract(const ExtractRequest& request, const Operations& ops, std::ostream& out, std::ostream& err,
               const Surroundings& s) {
  if (archiveMissing(request.archivePath, out, err)) return kExitFailure;
  if (givenADataBlock("extract", request.archivePath, out, err)) return kExitFailure;
  auto password = passwordForReading(request.archivePath, request.password, request.passwordInput, s, out, err);
  if (auto* stop = std::get_if<Stop>(&password)) return stop->status;
  const Secret& secret = std::get<Secret>(password);
  ExtractOptions options = request.options;
  options.progress = chooseProgress(request.progress, s);
  // A destination that can't be made is reported by the reader for every file it then can't write.
  const std::vector<std::string> created = missingDirs(request.destDir);
  (void)fs::MakeDirs(request.destDir, 0755);
  Result<ExtractSummary> summary =
      GuardAllocation([&] { return ops.extract(request.archivePath, request.destDir, secret.text(), out, options); });
  if (!summary) {
    // The archive could not be read at all: the directories made for it go again, as long as they are empty.
    for (const std::string& dir : created)
      if (!fs::RemoveEmptyDir(dir)) break;
    out.flush();
    err << "\nAn unexpected error occurred during extraction: " << summary.error().message() << '\n';
    return kExitFailure;
  }
  out.flush();
  for (const std::string& path : summary->unmatched)
    err << "Warning: no entry matches " << PrintableOrQuoted(path) << '\n';
  if (summary->failed > 0)
    err << "Error: " << summary->failed << " of " << summary->groups << " file(s) could not be extracted.\n";
  return summary->failed > 0 || !summary->unmatched.empty() ? kExitFailure : kExitSuccess;
}

int RunList(const ListRequest& request, const Operations& ops, std::ostream& out, std::ostream& err,
            const Surroundings& s) {
  if (archiveMissing(request.archivePath, out, err)) return kExitFailure;
  if (givenADataBlock("list", request.archivePath, out, err)) return kExitFailure;
  auto password = passwordForReading(request.archivePath, request.password, request.passwordInput, s, out, err);
  if (auto* stop = std::get_if<Stop>(&password)) return stop->status;
  const Secret& secret = std::get<Secret>(password);
  Status listed = GuardAllocation([&] {
    return ops.list(request.archivePath, secret.text(), request.json ? ListFormat::JsonLines : ListFormat::Table, out);
  });
  if (!listed) {
    out.flush();
    err << "Error: cannot list " << PrintableOrQuoted(request.archivePath) << ": " << listed.error().message() << '\n';
    return kExitFailure;
  }
  return kExitSuccess;
}

int RunTest(const TestRequest& request, const Operations& ops, std::ostream& out, std::ostream& err,
            const Surroundings& s) {
  if (archiveMissing(request.archivePath, out, err, /*recoverable=*/true)) return kExitFailure;
  if (givenADataBlock("test", request.archivePath, out, err)) return kExitFailure;
  auto password = passwordForReading(request.archivePath, request.password, request.passwordInput, s, out, err);
  if (auto* stop = std::get_if<Stop>(&password)) return stop->status;
  const Secret& secret = std::get<Secret>(password);
  Result<bool> intact = GuardAllocation([&] {
    return ops.test(request.archivePath, secret.text(), request.json ? TestFormat::Json : TestFormat::Text, out,
                    chooseProgress(request.progress, s));
  });
  if (!intact) {
    out.flush();
    err << "Error: " << intact.error().message() << '\n';
    return kExitFailure;
  }
  return *intact ? kExitSuccess : kExitFailure;
}

// Whether the container at `path` may be a split set's index container: unless its header, sound by its checksum,
// says it is a single container.
bool maybeSplit(const std::string& path) {
  uint64_t size = 0;
  auto file = fs::OpenRegular(path, size);
  if (!file) return true;
  auto container = ReadContainer(*file);
  return !container || !container->checks.magic || !container->checks.headerChecksum || isSplit(container->header);
}

// Whether `output` is one of the data-block files "%s%d" of a split set at `archive`: by name, or as the same file as
// one that stands beside the archive. A repaired index container written there would overwrite the set's data.
bool dataBlockOf(const std::string& archive, const std::string& output, const Result<fs::FileInfo>& outputInfo) {
  if (!maybeSplit(archive)) return false;
  OutputFiles blocks{.path = archive, .split = true};
  const fs::FileInfo none{};
  if (blocks.Contains(output, none)) return true;
  if (!outputInfo) return false;
  const std::string dir = fs::Dir(archive);
  auto names = fs::ListDir(dir);
  if (!names) return false;
  for (const std::string& name : *names)
    if (const std::string block = fs::Join(dir, name); block != fs::Clean(archive) && blocks.Contains(block, none))
      blocks.AddExisting(block);
  return blocks.Contains(output, *outputInfo);
}

// Whether `path` is `base` itself, "%s%d" or "%s.rec%d" of it: a file of the split set named `base`.
bool namesSetFile(const std::string& base, const std::string& path) {
  if (path.compare(0, base.size(), base) != 0) return false;
  std::string rest = path.substr(base.size());
  if (rest.starts_with(".rec")) rest.erase(0, 4);
  return rest.find_first_not_of("0123456789") == std::string::npos &&
         (path.size() == base.size() || !rest.empty());
}

// Whether a repaired set written at `output` (output, its blocks, its recovery files) would replace a file of the set
// at `archive` that has recovery files: the repair rebuilds from those very files.
bool overlapsRecoverySet(const std::string& archive, const std::string& output) {
  if (!HasRecoveryFiles(archive)) return false;
  const std::string base = fs::Clean(archive), target = fs::Clean(output);
  auto names = fs::ListDir(fs::Dir(archive));
  if (!names) return false;
  for (const std::string& name : *names)
    if (const std::string file = fs::Clean(fs::Join(fs::Dir(archive), name));
        namesSetFile(base, file) && namesSetFile(target, file))
      return true;
  return false;
}

int RunRepair(const RepairRequest& request, const Operations& ops, std::ostream& out, std::ostream& err,
              const Surroundings& s) {
  if (archiveMissing(request.archivePath, out, err, /*recoverable=*/true)) return kExitFailure;
  if (givenADataBlock("repair", request.archivePath, out, err)) return kExitFailure;
  // The archive is never changed: an output that names it (by path or as the same file) is refused.
  Result<fs::FileInfo> archive = fs::Stat(request.archivePath);
  Result<fs::FileInfo> output = fs::Stat(request.outputPath);
  if (fs::Clean(request.archivePath) == fs::Clean(request.outputPath) ||
      (archive && output && archive->device == output->device && archive->inode == output->inode)) {
    out.flush();
    err << "Error: the output must not be the archive itself\n";
    return kExitUsage;
  }
  if (dataBlockOf(request.archivePath, request.outputPath, output) ||
      overlapsRecoverySet(request.archivePath, request.outputPath)) {
    out.flush();
    err << "Error: the output must not be one of the archive's data-block files\n";
    return kExitUsage;
  }
  auto password = passwordForReading(request.archivePath, request.password, request.passwordInput, s, out, err);
  if (auto* stop = std::get_if<Stop>(&password)) return stop->status;
  const Secret& secret = std::get<Secret>(password);
  Result<RepairOutcome> outcome = GuardAllocation([&] {
    return ops.repair(request.archivePath, request.outputPath, secret.text(), out, chooseProgress(request.progress, s));
  });
  if (!outcome) {
    out.flush();
    err << "Error: " << outcome.error().message() << '\n';
    return kExitFailure;
  }
  return *outcome == RepairOutcome::NotRepairable ? kExitFailure : kExitSuccess;
}

}  // namespace

Operations DefaultOperations() {
  // The program's environment (base/environment.h) throughout.
  return Operations{.create = [](const std::string& output, const std::vector<std::string>& sources,
                                 const Config& config, std::ostream& out, const CreateOptions& options) {
                      return CreateQARCArchive(output, sources, config, out, options);
                    },
                    .extract = [](const std::string& archive, const std::string& dest, std::string_view password,
                                  std::ostream& out, const ExtractOptions& options) {
                      return ExtractArchive(archive, dest, password, out, options);
                    },
                    .list = ListArchive,
                    .test = [](const std::string& archive, std::string_view password, TestFormat format,
                               std::ostream& out, ProgressMeter* progress) {
                      return TestArchive(archive, password, format, out, progress);
                    },
                    .repair = [](const std::string& archive, const std::string& output, std::string_view password,
                                 std::ostream& out, ProgressMeter* progress) {
                      return RepairArchive(archive, output, password, out, progress);
                    }};
}

int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err,
             const Surroundings& surroundings) {
  if (const auto* create = std::get_if<CreateRequest>(&request)) return RunCreate(*create, ops, out, err, surroundings);
  if (const auto* extract = std::get_if<ExtractRequest>(&request))
    return RunExtract(*extract, ops, out, err, surroundings);
  if (const auto* list = std::get_if<ListRequest>(&request)) return RunList(*list, ops, out, err, surroundings);
  if (const auto* test = std::get_if<TestRequest>(&request)) return RunTest(*test, ops, out, err, surroundings);
  if (const auto* repair = std::get_if<RepairRequest>(&request)) return RunRepair(*repair, ops, out, err, surroundings);
  return std::get<CommandLineExit>(request).status;
}

}  // namespace qarc
