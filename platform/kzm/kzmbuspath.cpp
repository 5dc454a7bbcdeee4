// Where the local bus lives, and the rule for its directory.
#include "kzmbuspath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzmbusproto.h"

namespace kzm::bus {

namespace {

// Works out where the bus socket lives from the environment and judges whether the directory
// around it may hold it. DefaultPath and DefaultPathOrigin test the same settings in the same
// order, so a change to one needs the same change in the other. The directory checks open first
// and then put the owner and mode that fstat gave through DirectoryRule, so the checking and the
// creating side share one rule. Failures come back as words that continue a sentence about the
// directory; an empty string means success.
std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens dir itself, never a symbolic link put in its place, and examines
// it; -1 and the reason when it cannot.
int OpenDirectory(const std::string &dir, int flags, struct stat &st, std::string &why)
{
    int fd = open(dir.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the reason may change errno.
        int e = errno;
        if (e == ENOENT)
            why = "does not exist";
        else if (e == ENOTDIR || e == ELOOP)
            why = "is not a directory (or is a symbolic link)";
        else
            why = std::string("cannot be opened: ") + std::strerror(e);
        return -1;
    }
    // Asked of the descriptor, not the name, so the owner and mode belong to the directory just
    // opened even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace {

// A name of the service's buses: letters, digits, '.', '_', '-' and '@'
// (what a unit's instance is called), not starting with a '.' and not
// "off".
bool IsServiceName(const std::string &s)
{
    if (s.empty() || s.size() > kMaxServiceName || s[0] == '.' || s == "off")
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

// The runtime directory the login manager makes for a user, when it is
// there and the user's own: a directory (not a link) of this uid that
// nobody else can write.
std::optional<std::string> UserRuntimeDirectory()
{
    std::string dir = "/run/user/" + std::to_string(geteuid());
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !DirectoryRule(st.st_mode, st.st_uid, geteuid()).empty())
        return std::nullopt;
    return dir;
}

// The user's home: $HOME when it is an absolute path, else the user
// database's; empty when there is none.
std::string HomeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    passwd pw{}, *found = nullptr;
    char names[2048];
    if (getpwuid_r(geteuid(), &pw, names, sizeof names, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// This machine's name as a file name: a home shared between machines
// (NFS) holds one bus for each, and a kernel never takes another
// machine's socket, which it cannot reach, for a stale one of its own.
std::string HostPart()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "localhost";
    std::string out;
    for (const char *c = host; *c != '\0' && *c != '.' && out.size() < 64; ++c)
        out += (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_') ? *c : '_';
    return out.empty() ? "localhost" : out;
}

// The bus's own directory, opened as fd, given to the group of the
// admission: its members may search it (and reach the socket), nobody
// but the owner may write it, and others may not even look.
std::string OpenToGroup(int fd, const struct stat &st, const Admission &admission)
{
    if (st.st_gid != admission.group && fchown(fd, static_cast<uid_t>(-1), admission.group) != 0)
        return std::string("cannot be given the group ") + admission.groupName + ": " +
               std::strerror(errno) + " (the process must be in that group)";
    if ((st.st_mode & 07777) != 0750 && fchmod(fd, 0750) != 0)
        return std::string("cannot be given mode 0750: ") + std::strerror(errno);
    return {};
}

} // namespace

std::string ServiceBusPath(const std::string &name)
{
    return std::string(kServiceRunDir) + "/" + name + "/bus";
}

std::string ResolveBusName(const std::string &given)
{
    return IsServiceName(given) ? ServiceBusPath(given) : given;
}

std::optional<std::string> DefaultPath()
{
    const char *bus = std::getenv("QVTKZM_BUS");
    if (bus != nullptr && *bus != '\0')
        return std::string(bus) == "off" ? std::nullopt
                                         : std::optional<std::string>(ResolveBusName(bus));
    // A relative XDG_RUNTIME_DIR is to be ignored, as an unset one.
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/')
        return std::string(run) + "/qvtkzm/bus";
    // Without it (cron, a service), a place that no other user can take
    // first: the user's runtime directory where there is one, else the
    // home; never a name in a directory that everyone may write.
    if (std::optional<std::string> dir = UserRuntimeDirectory())
        return *dir + "/qvtkzm/bus";
    std::string home = HomeDirectory();
    if (home.empty())
        return std::string();
    return (home == "/" ? std::string() : home) + "/.qvtkzm/bus-" + HostPart();
}

std::string DefaultPathOrigin()
{
    const char *bus = std::getenv("QVTKZM_BUS");
    if (bus != nullptr && *bus != '\0')
        return IsServiceName(bus) ? std::string("the bus of the service ") + bus + ", named by QVTKZM_BUS"
                                  : "set by QVTKZM_BUS";
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/')
        return "from XDG_RUNTIME_DIR";
    const std::string why = run != nullptr && *run != '\0'
                                ? "XDG_RUNTIME_DIR is not an absolute path"
                                : "XDG_RUNTIME_DIR is unset";
    const std::string runtime = "/run/user/" + std::to_string(geteuid());
    if (UserRuntimeDirectory())
        return "in " + runtime + ": " + why;
    if (HomeDirectory().empty())
        return "nowhere: " + why + ", " + runtime + " is not there for this user, and the user has no home directory";
    return "in the home directory: " + why + " and " + runtime + " is not there for this user";
}

std::string DirectoryOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string DirectoryRule(mode_t mode, uid_t owner, uid_t user)
{
    if (owner != user)
        return "belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
               std::to_string(user) + ")";
    if ((mode & (S_IWGRP | S_IWOTH)) != 0)
        return "can be written by group or others (mode " + ModeText(mode) + ")";
    return {};
}

std::string CheckBusDirectory(const std::string &dir, BusPlace *place)
{
    // O_PATH: a directory that only its owner may search is examined all
    // the same.
    struct stat st;
    std::string why;
    int fd = OpenDirectory(dir, O_PATH, st, why);
    if (fd < 0)
        return why;
    close(fd);
    why = DirectoryRule(st.st_mode, st.st_uid, geteuid());
    if (place != nullptr)
        *place = BusPlace{st.st_uid, st.st_gid, false};
    if (why.empty() || place == nullptr || st.st_uid == geteuid() || !InGroup(st.st_gid))
        return why;
    // Another user's bus, open to a group of this user's: taken when that
    // user alone can write the directory and the group can search it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "can be written by group or others (mode " + ModeText(st.st_mode) + ")";
    if ((st.st_mode & S_IXGRP) == 0)
        return why;
    place->viaGroup = true;
    return {};
}

std::string PreparePrivateDirectory(const std::string &dir, const Admission &admission)
{
    bool created = mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return std::string("cannot be created: ") + std::strerror(errno);
    struct stat st;
    std::string why;
    int fd = OpenDirectory(dir, O_RDONLY, st, why);
    if (fd < 0)
        return why;
    why = DirectoryRule(st.st_mode, st.st_uid, geteuid());
    if (why.empty() && admission.hasGroup)
        why = OpenToGroup(fd, st, admission);
    else if (why.empty() && created && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        why = std::string("cannot be given mode 0700: ") + std::strerror(errno);
    else if (why.empty() && !created && (st.st_mode & 0700) != 0700)
        why = "is not usable by its owner (mode " + ModeText(st.st_mode) + ")";
    close(fd);
    return why;
}

} // namespace kzm::bus
