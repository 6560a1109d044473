#include "reader/index_heal.h"

#include "base/memory.h"

#include "base/fs.h"
#include "format/container.h"
#include "reader/archive_check.h"

namespace qarc {
namespace {

bool usable(RegionState s) { return s == RegionState::Ok || s == RegionState::Repairable; }

// A failure that damage may explain: damaged bytes or fields, a seal that does not open, a size beyond the limits.
// The platform's refusals and a missing password are the run's, and the parity changes nothing about them.
bool mayBeDamage(const Error& e) { return e.IsDamage() || e.kind() == ErrorKind::TooLarge; }

// openFileIndex, and whether the parity is worth consulting: the header's checksum fails, or the index fails on
// what damage may explain. A file too short for a header, or unreadable, holds no parity to be found.
Result<OpenedIndex> openStored(const std::string& filePath, std::string_view password, bool& consult) {
  auto file = fs::File::OpenRead(filePath);
  if (!file) return Forward(file);
  const Result<Container> container = ReadContainer(*file);
  Result<OpenedIndex> stored = openContainerIndex(*file, container, password);
  ReturnFreeMemory();  // what decoding used beside the records, before the command's own structures are made
  consult = container && (stored ? !container->checks.headerChecksum : mayBeDamage(stored.error()));
  return stored;
}

}  // namespace

Result<HealedIndex> OpenIndexHealing(const std::string& filePath, std::string_view password,
                                     const Environment& env) {
  bool consult = false;
  Result<OpenedIndex> stored = openStored(filePath, password, consult);
  auto asStored = [&]() -> Result<HealedIndex> {
    if (!stored) return Forward(stored);
    return HealedIndex{std::move(*stored)};
  };
  if (!consult) return asStored();
  auto check = CheckArchiveIndex(filePath, password, env);
  // A check that can't run (memory, a read the platform refuses) leaves the outcome as it was without the parity.
  if (!check || !check->opened || !usable(check->header) || !usable(check->index) ||
      (!check->mended && !check->mendedIndex))
    return asStored();
  HealedIndex healed{std::move(*check->opened), check->mended.has_value(), check->mendedIndex.has_value()};
  healed.index.header = check->effective;
  healed.index.plain = {};
  return healed;
}

std::string RebuiltLine(const HealedIndex& healed) {
  if (!healed.headerRebuilt && !healed.indexRebuilt) return "";
  const std::string what = healed.headerRebuilt && healed.indexRebuilt ? "the header and the index block"
                           : healed.headerRebuilt                       ? "the header"
                                                                        : "the index block";
  return "Rebuilt " + what + " from the metadata parity.\n";
}

}  // namespace qarc
