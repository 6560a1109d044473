// The held build of qarc (qarc_held): the program itself, except that a run whose environment names
// QARC_HOLD_AT=TEXT stops for good once it has registered for removal a path containing TEXT, and waits there, with
// every signal let through, until a signal ends it. A test that signals such a run after seeing the file reaches it
// inside that window however slow or busy the machine is: the run cannot finish first.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/interrupt.h"

namespace qarc {

void AfterRegisteringForRemoval(const std::string& path) {
  const char* at = std::getenv("QARC_HOLD_AT");
  if (!at || !*at || path.find(at) == std::string::npos) return;
  sigset_t none;
  ::sigemptyset(&none);
  for (;;) ::sigsuspend(&none);  // the interrupt handler ends the process
}

}  // namespace qarc
