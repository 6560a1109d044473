#include "cli/run.h"

#include "cli/command_line.h"
#include "cli/dispatch.h"

namespace qarc {

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Dispatch(ParseCommandLine(args, out, err), DefaultOperations(), out, err);
}

}  // namespace qarc
