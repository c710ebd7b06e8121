// Double-quoted string literals with backslash escapes, as printf's %q of the
// flag and command messages shows them: printable characters as they are,
// \a \b \f \n \r \t \v \\ \" for those, \xNN for bytes that are not valid
// UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters.
#pragma once

#include <string>
#include <string_view>

namespace ferrylink::base {

std::string Quote(std::string_view s);

// Whether a character is shown as itself inside Quote: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Control and format
// characters, separators other than the ASCII space, private-use characters
// and non-characters are not.
bool IsPrint(char32_t r);

}  // namespace ferrylink::base
