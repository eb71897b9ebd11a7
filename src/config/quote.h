// Quote: text in double quotes with escapes, the form error messages use to
// show a value given by the user.
#pragma once

#include <string>
#include <string_view>

namespace qvan::config {

// Quotes `s`: `"` and `\` are escaped with a backslash, control characters
// become \a \b \f \n \r \t \v or \xNN, bytes that are not part of a valid
// UTF-8 sequence become \xNN; printable text (also non-ASCII) is kept.
std::string Quote(std::string_view s);

}  // namespace qvan::config
