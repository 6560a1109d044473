// Any bytes given to the recovery table's and head's decoders end in a record or an error, within bounded memory;
// what decodes encodes again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "format/recovery_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qarc::ByteSpan bytes(data, size);
  if (auto table = qarc::RecoveryTable::Decode(bytes)) {
    const qarc::Bytes again = table->Encode();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  if (auto head = qarc::RecoveryHead::Decode(bytes)) {
    const auto again = head->Encode();
    if (!std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
