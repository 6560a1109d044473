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
#include "reader/repair_archive.h"
#include "reader/test_archive.h"
#include "writer/create.h"

namespace qarc {

// The two operations behind the commands; tests replace them to see what dispatch does with their results.
struct Operations {
  std::function<Result<CreateSummary>(const std::string&, const std::vector<std::string>&, const Config&,
                                      std::ostream&)>
      create;
  std::function<Result<ExtractSummary>(const std::string&, const std::string&, std::string_view, std::ostream&)>
      extract;
  std::function<Result<bool>(const std::string&, std::string_view, TestFormat, std::ostream&)> test;
  std::function<Result<RepairOutcome>(const std::string&, const std::string&, std::string_view, std::ostream&)>
      repair;
};

// CreateQARCArchive, ExtractArchive, TestArchive and RepairArchive.
Operations DefaultOperations();

// Runs `request` and returns the exit status. Progress goes to `out`, command-level errors to `err`.
int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err);

}  // namespace qarc
