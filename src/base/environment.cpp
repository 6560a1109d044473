/*
 * Builds one default environment on the first call, thread-safely, and shares it.
 */
#include "base/environment.h"

namespace qarc {

const Environment& ProgramEnvironment() {
  static const Environment program;
  return program;
}

}  // namespace qarc
