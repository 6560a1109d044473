#include "cli/dispatch.h"

#include <variant>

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

int RunExtract(const ExtractRequest& request, const Operations& ops, std::ostream& out, std::ostream& err) {
  // Only a missing archive is caught here; any other status failure surfaces when the reader opens it.
  if (Result<fs::FileInfo> info = fs::Stat(request.archivePath); !info && fs::IsNotExist(info.error())) {
    out.flush();
    err << "Error: Input archive not found: " << request.archivePath << '\n';
    return kExitFailure;
  }
  // A destination that can't be made is reported by the reader for every file it then can't write.
  (void)fs::MakeDirs(request.destDir, 0755);
  Result<ExtractSummary> summary = ops.extract(request.archivePath, request.destDir, request.password, out);
  if (!summary) {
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
