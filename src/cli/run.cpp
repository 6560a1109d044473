#include "cli/run.h"

#include "cli/exit_status.h"

namespace qarc {

int RunMain(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  err << "qarc: not implemented yet\n";
  return kExitFailure;
}

}  // namespace qarc
