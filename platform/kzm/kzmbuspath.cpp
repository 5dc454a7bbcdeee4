// Where the local bus lives, and the checks on its directory.
#include "kzmbuspath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzmclient.h"

namespace kzm::bus {

std::optional<std::string> DefaultPath()
{
    const char *bus = std::getenv("QVTKZM_BUS");
    if (bus != nullptr && *bus != '\0')
        return std::string(bus) == "off" ? std::nullopt : std::optional<std::string>(bus);
    // A relative XDG_RUNTIME_DIR is to be ignored, as an unset one.
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/')
        return std::string(run) + "/qvtkzm/bus";
    return "/tmp/qvtkzm-" + std::to_string(geteuid()) + "/bus";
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

std::string PreparePrivateDirectory(const std::string &dir)
{
    bool created = mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return std::string("cannot be created: ") + std::strerror(errno);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR || errno == ELOOP
                   ? std::string("is not a directory (or is a symbolic link)")
                   : std::string("cannot be opened: ") + std::strerror(errno);
    std::string why;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (st.st_uid != geteuid()) {
        why = "belongs to uid " + std::to_string(st.st_uid);
    } else if (created && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        why = std::string("cannot be given mode 0700: ") + std::strerror(errno);
    } else if (!created && ((st.st_mode & 077) != 0 || (st.st_mode & 0700) != 0700)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = (st.st_mode & 077) != 0 ? std::string("is open to group or others (mode ") + mode + ")"
                                      : std::string("is not usable by its owner (mode ") + mode + ")";
    }
    close(fd);
    return why;
}

} // namespace kzm::bus
