// Who may use a bus (kzmbusgroup.h).
#include "kzmbusgroup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kzm::bus {
namespace {

// A group named by its number: digits only, and one the database knows or
// not (a number needs no entry).
bool ParseGid(const char *text, gid_t &gid)
{
    // strtoul itself would skip leading blanks and accept a sign, turning "-5" into a huge number,
    // so the first character must be a digit.
    if (*text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // The all-ones gid is refused too: calls such as fchown read it as "leave the group
    // unchanged".
    if (errno != 0 || *end != '\0' || v >= static_cast<unsigned long>(static_cast<gid_t>(-1)))
        return false;
    gid = static_cast<gid_t>(v);
    return true;
}

// The groups the peer had when it connected; false when the kernel cannot
// say (then only its uid and primary group count).
bool PeerGroups(int fd, std::vector<gid_t> &groups)
{
    groups.resize(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Set anew in each round, because getsockopt overwrites it with the size used or needed.
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE)
            return false;
        // On ERANGE len holds the size needed: for 100 groups the next try has room for 101.
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

} // namespace

std::string GroupText(gid_t gid)
{
    group gr{}, *found = nullptr;
    char names[4096];
    std::string number = "gid " + std::to_string(gid);
    // An unknown gid gives 0 with found null, and an entry too big for names gives an error; both
    // fall back to the number.
    if (getgrgid_r(gid, &gr, names, sizeof names, &found) == 0 && found != nullptr)
        return std::string(found->gr_name) + " (" + number + ")";
    return number;
}

std::string AdmissionFromEnvironment(Admission &a)
{
    // Reset first, so that a failure below leaves the owner alone admitted.
    a = Admission{};
    a.owner = geteuid();
    const char *name = std::getenv("QVTKZM_BUS_GROUP");
    if (name == nullptr || *name == '\0')
        return {};
    group gr{}, *found = nullptr;
    char names[4096];
    gid_t gid = 0;
    // The name is tried before the number, so a group whose name consists of digits wins over the
    // gid they spell.
    if (getgrnam_r(name, &gr, names, sizeof names, &found) == 0 && found != nullptr)
        gid = found->gr_gid;
    else if (!ParseGid(name, gid))
        return std::string("QVTKZM_BUS_GROUP=") + name + " names no group";
    a.hasGroup = true;
    a.group = gid;
    std::snprintf(a.groupName, sizeof a.groupName, "%s", GroupText(gid).c_str());
    return {};
}

Admitted AdmitPeer(const Admission &a, int fd, const ucred &cred, char *why, size_t size)
{
    if (cred.uid == a.owner)
        return Admitted::Owner;
    if (!a.hasGroup) {
        std::snprintf(why, size, "process %d of uid %u is not of this user (uid %u)",
                      static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                      static_cast<unsigned>(a.owner));
        return Admitted::Refused;
    }
    // The primary group is compared by itself, as PeerGroups reports the supplementary ones. It
    // also spares that call.
    if (cred.gid == a.group)
        return Admitted::Member;
    std::vector<gid_t> groups;
    if (!PeerGroups(fd, groups)) {
        // The reason relies on the errno PeerGroups left, so no other call may come between.
        std::snprintf(why, size,
                      "process %d of uid %u is not of this user (uid %u), and its groups cannot "
                      "be read (%s)",
                      static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                      static_cast<unsigned>(a.owner), std::strerror(errno));
        return Admitted::Refused;
    }
    if (std::find(groups.begin(), groups.end(), a.group) != groups.end())
        return Admitted::Member;
    std::snprintf(why, size, "process %d of uid %u is not of this user (uid %u) nor in the group %s",
                  static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                  static_cast<unsigned>(a.owner), a.groupName);
    return Admitted::Refused;
}

bool InGroup(gid_t gid)
{
    // getgroups need not include the effective group, so it is tested separately.
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    // A failed second call gives -1; n > 0 must be tested before n is used as an offset.
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

} // namespace kzm::bus
