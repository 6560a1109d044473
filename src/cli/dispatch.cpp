#include "cli/dispatch.h"

#include <string>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "cli/exit_status.h"
#include "writer/create.h"

namespace qarc {
namespace {

int RunCreate(const CreateRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  Result<CreateSummary> summary = ops.create(request.outputFilePath, request.sourcePaths, request.config, out, request.options);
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
  Result<ExtractSummary> summary = ops.extract(request.archivePath, request.destDir, request.password, out, request.options);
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

}  // namespace

Operations DefaultOperations() {
  return Operations{.create = CreateQARCArchive, .extract = ExtractArchive};
}

int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  if (const auto* create = std::get_if<CreateRequest>(&request)) return RunCreate(*create, ops, out, err);
  if (const auto* extract = std::get_if<ExtractRequest>(&request)) return RunExtract(*extract, ops, out, err);
  return std::get<CommandLineExit>(request).status;
}

}  // namespace qarc
