// Double-quoted rendering of a value (an argument, a path) inside a message, so that blanks, control bytes and
// damaged UTF-8 stay visible on the terminal. The command line and the reader quote alike.
#pragma once

#include <string>
#include <string_view>

namespace qarc {

// `text` in double quotes. Escapes \" and \\, \a \b \f \n \r \t \v; other control bytes and every byte that is
// not part of valid UTF-8 as \xNN; non-printable code points beyond ASCII (C1 controls, non-ASCII blanks,
// format characters, private use, noncharacters) as \uNNNN or \UNNNNNNNN. Printable UTF-8 is kept as it is.
std::string QuoteText(std::string_view text);

// `text` as it is when QuoteText would only add quotes around it (valid, printable UTF-8 and no control bytes; quotes
// and backslashes included), else QuoteText(text): a name prints as typed, and one name is always one line.
std::string PrintableOrQuoted(std::string_view text);

}  // namespace qarc
