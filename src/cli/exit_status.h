// The process exit statuses, named once.
#pragma once

namespace qarc {

constexpr int kExitSuccess = 0;  // success, usage and help
constexpr int kExitFailure = 1;  // the operation failed (or, on extract, some files could not be restored)
constexpr int kExitUsage = 2;    // the command line is at fault

}  // namespace qarc
