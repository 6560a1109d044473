// Where an archived file lands: the entry's Path joined under the destination directory, kept strictly inside it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qarc {

// Posix: "/" is the only separator. Windows: "\" is a separator too, and drive letters, volume and UNC names,
// stream names (":") and reserved device names (CON, NUL, COM1, ...) are refused.
enum class PathRules { Posix, Windows };

#ifdef _WIN32
constexpr PathRules kNativePathRules = PathRules::Windows;
#else
constexpr PathRules kNativePathRules = PathRules::Posix;
#endif

// The cleaned join of `destDir` and `entryPath`, written with the rules' separator. Refused ("unsafe path: %q")
// when `entryPath` is empty, holds a NUL byte, is absolute, or when its cleaned form is the destination itself or
// climbs out of it through "..". Containment is decided on cleaned path elements, never on a string prefix.
Result<std::string> destinationPath(std::string_view destDir, std::string_view entryPath,
                                    PathRules rules = kNativePathRules);

// The cleaned relative part of that join, elements separated by "/" (none of them "." or ".."): where the file
// lands below the destination. Refused exactly as destinationPath refuses.
Result<std::string> destinationRelative(std::string_view entryPath, PathRules rules = kNativePathRules);


}  // namespace qarc
