// The program's definition of the registration seam: nothing happens. It stands alone in this file so that a build
// linking a definition of its own (the test suite's held build) never pulls this one from the library.
#include "base/interrupt.h"

namespace qarc {

void AfterRegisteringForRemoval(const std::string&) {}

}  // namespace qarc
