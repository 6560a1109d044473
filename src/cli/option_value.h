// The value syntaxes of command-line options: whole numbers and switches.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qarc {

// Error texts of a rejected value, as they appear in the option parser's diagnostics.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// A signed 64-bit whole number with the base taken from its prefix: an optional "+" or "-", then "0x"/"0X"
// (hexadecimal), "0o"/"0O" (octal), "0b"/"0B" (binary), a bare leading "0" (octal, so "010" is 8) or none
// (decimal). Underscores may separate digits, or a prefix from the first digit ("0x_1F", "1_000", "0_7").
// Fails with kOutOfRange beyond the signed 64-bit range and with kParseError for anything else malformed.
Result<int64_t> ParseWholeNumber(std::string_view text);

// A switch value: 1, t, T, true, TRUE, True for on; 0, f, F, false, FALSE, False for off; else kParseError.
Result<bool> ParseSwitch(std::string_view text);

}  // namespace qarc
