// Dispatch: runs the one operation a valid request names, prints a returned error once and gives the exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_line.h"
#include "format/config.h"
#include "reader/extract.h"
#include "writer/create.h"

namespace qarc {

// The two operations behind the commands; tests replace them to see what dispatch does with their results.
struct Operations {
  std::function<Result<CreateSummary>(const std::string&, const std::vector<std::string>&, const Config&,
                                      std::ostream&, const CreateOptions&)>
      create;
  std::function<Result<ExtractSummary>(const std::string&, const std::string&, std::string_view, std::ostream&,
                                       const ExtractOptions&)>
      extract;
};

// CreateQARCArchive and ExtractArchive.
Operations DefaultOperations();

// Runs `request` and returns the exit status. Progress goes to `out`, command-level errors to `err`.
int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err);

}  // namespace qarc
