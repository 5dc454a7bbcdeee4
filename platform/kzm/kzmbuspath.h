// Where the local bus lives, and the checks on its directory.
#pragma once

#include <string>

namespace kzm::bus {

// The directory part of a socket path ("/run/user/1000/qvtkzm" of
// ".../qvtkzm/bus"); "." for a bare name.
std::string DirectoryOf(const std::string &path);

// Makes sure dir is a directory of this user closed to group and others:
// creates it with mode 0700 when it is missing (its parent must exist), and
// refuses one that is another user's, a symbolic link, not a directory, or
// open to group or others.  Empty when dir can hold the bus, else the
// reason ("belongs to uid 0", "is open to group or others (mode 0755)").
// Changes no process-wide state: a directory it created itself is given
// its mode with fchmod, whatever the umask made of mkdir's.
std::string PreparePrivateDirectory(const std::string &dir);

} // namespace kzm::bus
