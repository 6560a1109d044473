// `qarc repair`: a repaired copy of a container, built from its parities in a temporary file beside the output and
// renamed into place only after the copy passes every check of `qarc test`. The archive itself is never changed.
//
// What is mended: the data block (unlocated errors, and erasures located from the files that fail), the header from
// the metadata parity (its modification time found again by the header checksum), the footer from the header and
// the file's size, and parity that is damaged or cut off, made again from intact data. The code is systematic, so a
// repaired container equals the original byte for byte.
//
// Lines: "Repairing archive: X", one line per region mended, "Verifying repaired archive...", "Repaired archive
// written: OUT". Or "Nothing to repair: X is intact." (nothing written), or "Not repairable: <why>." (nothing
// written).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"

namespace qarc {

enum class RepairOutcome { Repaired, NothingToRepair, NotRepairable };

// The most bytes of data-block corrections the check keeps for the repair (whole row pieces); beyond it, the
// repair decodes the block again in the copy.
inline constexpr uint64_t kRepairCorrectionBudget = uint64_t(64) << 20;

// Fails only when a file can't be read or written (or memory runs out); the reasons of a refusal are printed.
// `progress`, when set, counts the files' bytes as they are checked (the archive's, then the repaired copy's). The
// spill threshold and the parity kernel are `env`'s.
Result<RepairOutcome> RepairArchive(const std::string& archivePath, const std::string& outputPath,
                                    std::string_view password, std::ostream& out, ProgressMeter* progress = nullptr,
                                    uint64_t correctionBudget = kRepairCorrectionBudget,
                                    const Environment& env = ProgramEnvironment());

}  // namespace qarc
