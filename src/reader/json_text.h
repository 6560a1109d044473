// Text in JSON output: the one escaping that the reader's JSON lines share.
#pragma once

#include <string>
#include <string_view>

namespace qarc {

// A JSON string: quotes, backslashes and control characters (C0, DEL and C1) escaped; bytes that are not UTF-8
// become U+FFFD, so such a text is given exactly beside it in Base64 (see list's "path_bytes").
std::string JsonString(std::string_view s);

// Standard Base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace qarc
