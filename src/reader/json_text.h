// Text in JSON output: the one escaping that the reader's JSON lines share.
#pragma once

#include <string>
#include <string_view>

namespace qarc {

// A JSON string: quotes, backslashes and control characters escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view s);

}  // namespace qarc
