// The whole program behind main(): command line, dispatch and exit status, writing only to the given streams.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace qarc {

// `args` are the process arguments, argument zero included. Returns the exit status.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Surroundings& surroundings = {});

}  // namespace qarc
