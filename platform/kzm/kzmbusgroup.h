// Who may use a bus: its owner, the user the kernel runs as, and, when
// QVTKZM_BUS_GROUP names one, the members of one group.  The kernel asks
// it of every connection; a client asks the half that is its own: is the
// group of a bus that is not its user's one of its groups.
#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace kzm::bus {

struct Admission {
    uid_t owner = 0;        // the kernel's effective uid
    bool  hasGroup = false; // QVTKZM_BUS_GROUP named a group
    gid_t group = 0;
    char  groupName[64] = ""; // for traces: as the user database names it
};

// The admission this process's bus gives: its owner, and the group
// QVTKZM_BUS_GROUP names (a group's name, or its number) when it is set.
// Empty when a unset or empty QVTKZM_BUS_GROUP leaves the owner alone, or
// the group exists; else the reason ("QVTKZM_BUS_GROUP=x names no group").
std::string AdmissionFromEnvironment(Admission &a);

enum class Admitted { Owner, Member, Refused };

// Whether the peer on the connection fd, whose credentials are cred, may
// use the bus: its uid is the owner's, or its group or one of its
// supplementary groups (SO_PEERGROUPS: the groups it had when it
// connected, whatever became of its process since) is the bus's group.
// For a refusal, why gets the reason with the peer's uid ("process 12 of
// uid 65534 is not of this user (uid 0) nor in the group qvtrxr (gid
// 998)"), NUL-terminated in size bytes.
Admitted AdmitPeer(const Admission &a, int fd, const ucred &cred, char *why, size_t size);

// Whether this process is in group gid: its effective group, or one of
// its supplementary groups.
bool InGroup(gid_t gid);

// "qvtrxr (gid 998)", or "gid 998" for a group the database does not know.
std::string GroupText(gid_t gid);

} // namespace kzm::bus
