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
#include "base/progress.h"
#include "reader/extract.h"
#include "reader/list_archive.h"
#include "repair/repair_archive.h"
#include "reader/test_archive.h"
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
  std::function<Status(const std::string&, std::string_view, ListFormat, std::ostream&)> list;
  std::function<Result<bool>(const std::string&, std::string_view, TestFormat, std::ostream&, ProgressMeter*)> test;
  std::function<Result<RepairOutcome>(const std::string&, const std::string&, std::string_view, std::ostream&,
                                      ProgressMeter*)>
      repair;
};

// What the program's surroundings offer, beyond its two streams; tests supply their own.
struct Surroundings {
  bool stdinIsTerminal = false;
  bool stderrIsTerminal = false;
  ProgressMeter* progress = nullptr;  // the progress line on standard error
  // Reads one line from the terminal without echo after showing the prompt.
  std::function<Result<std::string>(std::string_view prompt)> askPassword;
};

// CreateQARCArchive, ExtractArchive, ListArchive, TestArchive and RepairArchive.
Operations DefaultOperations();

// Runs `request` and returns the exit status. Progress goes to `out`, command-level errors to `err`.
// Memory that runs out inside an operation is its error "out of memory", printed like any other (base/memory.h).
//
// Passwords: -p as given; --password-file's first line (without its line ending); -P asks on the terminal (twice
// for create, refusing a mismatch); extract and list of a sealed archive with no password given ask when standard
// input is a terminal. A password for an archive that is not sealed gets a warning on `err`. Passwords read here
// are wiped when the run ends.
int Dispatch(const Request& request, const Operations& ops, std::ostream& out, std::ostream& err,
             const Surroundings& surroundings = {});

}  // namespace qarc
