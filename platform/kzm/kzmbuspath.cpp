// Where the local bus lives, and the rule for its directory.
#include "kzmbuspath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

std::optional<std::string> DefaultPath()
{
    const char *bus = std::getenv("QVTKZM_BUS");
    // An empty value counts as unset, "off" gives nullopt, and other values are taken as they
    // stand.
    if (bus != nullptr && *bus != '\0')
        return std::string(bus) == "off" ? std::nullopt : std::optional<std::string>(bus);
    // A relative XDG_RUNTIME_DIR is to be ignored, as an unset one.
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/')
        return std::string(run) + "/qvtkzm/bus";
    // The uid keeps users apart: uid 1000 gets /tmp/qvtkzm-1000/bus.
    return "/tmp/qvtkzm-" + std::to_string(geteuid()) + "/bus";
}

std::string DefaultPathOrigin()
{
    const char *bus = std::getenv("QVTKZM_BUS");
    if (bus != nullptr && *bus != '\0')
        return "set by QVTKZM_BUS";
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/')
        return "from XDG_RUNTIME_DIR";
    if (run != nullptr && *run != '\0')
        return "the /tmp default: QVTKZM_BUS is unset and XDG_RUNTIME_DIR is not an absolute path";
    return "the /tmp default: QVTKZM_BUS and XDG_RUNTIME_DIR are unset";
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

std::string CheckBusDirectory(const std::string &dir)
{
    // O_PATH: a directory that only its owner may search is examined all
    // the same.
    struct stat st;
    std::string why;
    int fd = OpenDirectory(dir, O_PATH, st, why);
    if (fd < 0)
        return why;
    close(fd);
    return DirectoryRule(st.st_mode, st.st_uid, geteuid());
}

std::string PreparePrivateDirectory(const std::string &dir)
{
    bool created = mkdir(dir.c_str(), 0700) == 0;
    // EEXIST is no failure here: what already exists is judged below like any other directory.
    if (!created && errno != EEXIST)
        return std::string("cannot be created: ") + std::strerror(errno);
    struct stat st;
    std::string why;
    // O_RDONLY where CheckBusDirectory uses O_PATH, because fchmod refuses an O_PATH descriptor.
    int fd = OpenDirectory(dir, O_RDONLY, st, why);
    if (fd < 0)
        return why;
    why = DirectoryRule(st.st_mode, st.st_uid, geteuid());
    // Only a directory made here has its mode changed. With umask 0200 mkdir leaves 0500, which
    // fchmod raises to 0700; an existing one at 0500 is reported instead.
    if (why.empty() && created && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        why = std::string("cannot be given mode 0700: ") + std::strerror(errno);
    else if (why.empty() && !created && (st.st_mode & 0700) != 0700)
        why = "is not usable by its owner (mode " + ModeText(st.st_mode) + ")";
    close(fd);
    return why;
}

} // namespace kzm::bus
