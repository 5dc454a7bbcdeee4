// Where the local bus lives, and the rule for its directory, which the
// kernel and every client apply alike.
#pragma once

#include <string>
#include <sys/types.h>

#include "kzmbusgroup.h"

namespace kzm::bus {

// The directory part of a socket path ("/run/user/1000/qvtkzm" of
// ".../qvtkzm/bus"); "." for a bare name.
std::string DirectoryOf(const std::string &path);

// Which setting chose DefaultPath(), for messages: "set by QVTKZM_BUS",
// "from XDG_RUNTIME_DIR", or the place it fell back to and why.
std::string DefaultPathOrigin();

// The bus of the service NAME: /run/qvtrxr/NAME/bus.
std::string ServiceBusPath(const std::string &name);
// A bus as a user names it (QVTKZM_BUS, kzmsend --bus): a service's name
// stands for its bus, anything else is a path.
std::string ResolveBusName(const std::string &given);

// The rule on the directory that holds the bus: it belongs to `user`, and
// neither group nor others can write it (sticky or not: anyone who may
// create files there may put a socket of their own in the bus's place).
// Read and search bits of group and others do not matter, so 0755 is as
// good as 0700.  Empty when a directory of this mode and owner passes,
// else the reason ("belongs to uid 0, not to this user (uid 1000)").
std::string DirectoryRule(mode_t mode, uid_t owner, uid_t user);

// Whose bus a directory holds, as a client found it: its owner and group,
// and whether it was taken for a member of that group (the owner is
// another user) rather than as the user's own.
struct BusPlace {
    uid_t owner = 0;
    gid_t group = 0;
    bool  viaGroup = false;
};

// Applies DirectoryRule to an existing directory for this user (the
// effective uid), without creating anything; also refuses a symbolic link
// and what is not a directory.  Empty when it passes, else the reason
// ("does not exist", "can be written by group or others (mode 0777)").
// With place, a directory of another user also passes when its group is
// one of this process's, the group may search it, and neither group nor
// others may write it (a bus let open to a group, QVTKZM_BUS_GROUP); place
// then says so, and whose it is.
std::string CheckBusDirectory(const std::string &dir, BusPlace *place = nullptr);

// The kernel's side: creates dir with mode 0700 when it is missing (its
// parent must exist), else requires that it passes CheckBusDirectory and
// that its owner may create the socket in it.  With a group in the
// admission, the directory is then given that group and mode 0750,
// whether it was made now or before.  Empty when dir can hold the bus,
// else the reason.  Changes no process-wide state: a directory it created
// itself is given its mode with fchmod, whatever the umask made of
// mkdir's.
std::string PreparePrivateDirectory(const std::string &dir, const Admission &admission = {});

} // namespace kzm::bus
