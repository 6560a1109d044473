// Lexical path operations on "/"-separated paths: no file-system access, so they behave alike on every platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qarc::fs {

std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Base(std::string_view path);  // last element; "." for "", "/" for all-slashes
std::string Dir(std::string_view path);   // all but the last element, cleaned: "a/b" -> "a", "b" -> ".", "a/b/" -> "a/b"
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace qarc::fs
