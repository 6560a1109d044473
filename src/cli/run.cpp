/*
 * Parses the arguments, passes the request to Dispatch with the default operations, and returns
 * its exit status.
 */
#include "cli/run.h"

#include "cli/command_line.h"

namespace qarc {

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Surroundings& surroundings) {
  return Dispatch(ParseCommandLine(args, out, err), DefaultOperations(), out, err, surroundings);
}

}  // namespace qarc
