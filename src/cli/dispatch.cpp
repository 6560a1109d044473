#include "cli/dispatch.h"

#include <string>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "cli/exit_status.h"
#include "writer/create.h"

namespace qarc {
namespace {

int RunCreate(const CreateRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  Result<CreateSummary> summary = ops.create(request.outputFilePath, request.sourcePaths, request.config, out);
  if (!summary) {
    out.flush();
    err << "\nAn unexpected error occurred during creation: " << summary.error().message() << '\n';
    return kExitFailure;
  }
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
    if (info || !fs::IsNotExist(info.error())) break;
    missing.push_back(at);
    if (fs::Dir(at) == at) break;
  }
  return missing;
}

int RunExtract(const ExtractRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  // Only a missing archive is caught here; any other status failure surfaces when the reader opens it.
  if (Result<fs::FileInfo> info = fs::Stat(request.archivePath); !info && fs::IsNotExist(info.error())) {
    out.flush();
    err << "Error: Input archive not found: " << request.archivePath << '\n';
    return kExitFailure;
  }
  // A destination that can't be made is reported by the reader for every file it then can't write.
  const std::vector<std::string> created = missingDirs(request.destDir);
  (void)fs::MakeDirs(request.destDir, 0755);
  Result<ExtractSummary> summary = ops.extract(request.archivePath, request.destDir, request.password, out);
  if (!summary) {
    // The archive could not be read at all: the directories made for it go again, as long as they are empty.
    for (const std::string& dir : created)
      if (!fs::RemoveEmptyDir(dir)) break;
    out.flush();
    err << "\nAn unexpected error occurred during extraction: " << summary.error().message() << '\n';
    return kExitFailure;
  }
  if (summary->failed > 0) {
    out.flush();
    err << "Error: " << summary->failed << " of " << summary->groups << " file(s) could not be extracted.\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

// `test` and `repair` share the refusal of a missing archive with `extract`.
bool archiveMissing(const std::string& archivePath, std::ostream& out, std::ostream& err) {
  if (Result<fs::FileInfo> info = fs::Stat(archivePath); !info && fs::IsNotExist(info.error())) {
    out.flush();
    err << "Error: Input archive not found: " << archivePath << '\n';
    return true;
  }
  return false;
}

int RunTest(const TestRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  if (archiveMissing(request.archivePath, out, err)) return kExitFailure;
  Result<bool> intact =
      ops.test(request.archivePath, request.password, request.json ? TestFormat::Json : TestFormat::Text, out);
  if (!intact) {
    out.flush();
    err << "Error: " << intact.error().message() << '\n';
    return kExitFailure;
  }
  return *intact ? kExitSuccess : kExitFailure;
}

int RunRepair(const RepairRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  if (archiveMissing(request.archivePath, out, err)) return kExitFailure;
  // The archive is never changed: an output that names it (by path or as the same file) is refused.
  Result<fs::FileInfo> archive = fs::Stat(request.archivePath);
  Result<fs::FileInfo> output = fs::Stat(request.outputPath);
  if (fs::Clean(request.archivePath) == fs::Clean(request.outputPath) ||
      (archive && output && archive->device == output->device && archive->inode == output->inode)) {
    out.flush();
    err << "Error: the output must not be the archive itself\n";
    return kExitUsage;
  }
  Result<RepairOutcome> outcome = ops.repair(request.archivePath, request.outputPath, request.password, out);
  if (!outcome) {
    out.flush();
    err << "Error: " << outcome.error().message() << '\n';
    return kExitFailure;
  }
  return *outcome == RepairOutcome::NotRepairable ? kExitFailure : kExitSuccess;
}

}  // namespace

Operations DefaultOperations() {
  return Operations{
      .create = CreateQARCArchive, .extract = ExtractArchive, .test = TestArchive, .repair = RepairArchive};
}

int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  if (const auto* create = std::get_if<CreateRequest>(&request)) return RunCreate(*create, ops, out, err);
  if (const auto* extract = std::get_if<ExtractRequest>(&request)) return RunExtract(*extract, ops, out, err);
  if (const auto* test = std::get_if<TestRequest>(&request)) return RunTest(*test, ops, out, err);
  if (const auto* repair = std::get_if<RepairRequest>(&request)) return RunRepair(*repair, ops, out, err);
  return std::get<CommandLineExit>(request).status;
}

}  // namespace qarc
