// UTF-8 validation: well-formed sequences only (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include "base/bytes.h"

namespace qarc {

bool IsValidUtf8(ByteSpan text);

}  // namespace qarc
