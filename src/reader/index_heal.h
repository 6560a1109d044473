// Opening the index of a container whose header or index block is damaged: both are rebuilt in memory from the
// metadata parity, as `test` and `repair` find them (reader/archive_check), and the index opens from what was
// rebuilt. The archive itself is never changed.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "reader/index_reader.h"

namespace qarc {

struct HealedIndex {
  OpenedIndex index;  // header: the rebuilt one when headerRebuilt, else the stored one
  bool headerRebuilt = false;
  bool indexRebuilt = false;
};

// openFileIndex, with the metadata parity consulted only when the index fails on damage or the stored header's
// checksum fails: an intact container costs nothing more. When the parity rebuilds neither the header nor the index
// block, or what it rebuilds does not open, the outcome is openFileIndex's (its error unchanged, or the index it
// opened under the stored header).
Result<HealedIndex> OpenIndexHealing(const std::string& filePath, std::string_view password,
                                     const Environment& env = ProgramEnvironment());

// "Rebuilt the header and the index block from the metadata parity.\n" (or of one of them), nothing when neither
// was rebuilt.
std::string RebuiltLine(const HealedIndex& healed);

}  // namespace qarc
