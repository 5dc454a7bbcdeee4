// The values of the process's report are data from elsewhere (the
// device's identifier, a path, a reason): shown so that no byte of theirs
// reaches a terminal or a JSON reader raw.
#pragma once

#include <string>

namespace kzmsend {

// The value's bytes: the report's escapes ("\\" and "\xHH") undone; any
// other byte as it stands.
std::string Unescaped(const std::string &value);
// For a person: printable ASCII as it is, a backslash as "\\", every
// other byte as "\xHH".
std::string ShownText(const std::string &bytes);
// A JSON string of the bytes, each the character of its own value:
// printable ASCII as it is, '"' and '\' escaped, every other byte as
// \u00HH; so the output is ASCII, and valid UTF-8 whatever came.
std::string JsonString(const std::string &bytes);

} // namespace kzmsend
