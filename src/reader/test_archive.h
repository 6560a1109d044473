// `qarc test`: every check of a container, cheapest first, nothing written.
//
// Text output:
//   Testing archive: X
//   Header: OK                      (then Footer, Data parity, Index, Metadata parity)
//   Files: N checked, M damaged
//   DAMAGED path: reason            (one per damaged file)
//   Missing data block: path        (split sets, once per block file)
//   Everything is OK: N file(s) checked.
// or, as the last line, "Damage found: repairable from parity. Run: qarc repair -o OUT X" or
// "Damage found: not repairable: <why>.". A sealed container tested without its password is checked as far as the
// structure and the parities go, and says so. JSON: one object per file, then one summary object.
//
// A split set with recovery files is first checked file by file against them (no password needed): "Testing split
// set: X (N file(s), R recovery file(s))", one line "PATH: intact|damaged (k stretches)|missing|wrong size (a of b
// bytes)|from another set" per file, then "Recovery files: every file of the set is intact." followed by the checks
// above, or as the last line "Damage found: N file(s) repairable from the recovery files. Run: qarc repair -o OUT X"
// or "Damage found: not repairable: <why>." (JSON: one object per file, then a summary object when damaged).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"

namespace qarc {

enum class TestFormat { Text, Json };

// True when the archive is verified: everything checked is intact, and either the files were checked or (sealed,
// no password) the parity vouches for every byte of the data block and the index block. Fails only when the file can't be opened or read (or memory runs out).
// `progress`, when set, counts the files' bytes as they are checked. The spill threshold and the parity kernel are
// `env`'s.
Result<bool> TestArchive(const std::string& archivePath, std::string_view password, TestFormat format,
                         std::ostream& out, ProgressMeter* progress = nullptr,
                         const Environment& env = ProgramEnvironment());

}  // namespace qarc
