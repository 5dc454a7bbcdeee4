// The walk of a name from outside: see namewalk.h.
#include "namewalk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    int  get() const { return fd_; }
    int  release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

constexpr int kPath = O_PATH | O_CLOEXEC;

// What is left of the name, and where the walk stands, as a person would
// name it: the directories walked so far, from "/" or ".".
struct Walk {
    std::string sRest;  // the components still to walk
    std::string sWhere; // the directory reached; "" is "/"
    bool        fWantDir = false; // the component just taken had a "/" behind it
};

// The next component of sRest, taken off it; empty when none is left.
std::string TakeComponent(Walk &w)
{
    size_t at = w.sRest.find_first_not_of('/');
    if (at == std::string::npos) {
        w.sRest.clear();
        return {};
    }
    size_t end = w.sRest.find('/', at);
    std::string sComp = w.sRest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    w.sRest.erase(0, end == std::string::npos ? w.sRest.size() : end);
    w.fWantDir = !w.sRest.empty() && w.sRest.find_first_not_of('/') == std::string::npos;
    return sComp;
}

void Descend(Walk &w, const std::string &sComp)
{
    if (sComp == ".")
        return;
    if (sComp == "..") {
        size_t slash = w.sWhere.rfind('/');
        if (w.sWhere == "." || w.sWhere.ends_with("/.."))
            w.sWhere += "/..";
        else if (slash != std::string::npos)
            w.sWhere.erase(slash);
        return;
    }
    w.sWhere += "/" + sComp;
}

std::string Named(const Walk &w, const std::string &sComp) { return w.sWhere + "/" + sComp; }

int Stop(NAMEWALK *prWalk, int16_t sEnd, int iErrno)
{
    prWalk->sEnd = sEnd;
    prWalk->iErrno = iErrno;
    return -1;
}

void CopyText(const std::string &s, char *psz, size_t cb)
{
    if (cb == 0)
        return;
    size_t n = std::min(s.size(), cb - 1);
    std::memcpy(psz, s.data(), n);
    psz[n] = '\0';
}

bool OwnLink(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// The text of the link fdLink (an O_PATH, O_NOFOLLOW descriptor of it).
bool ReadLink(int fdLink, const struct stat &st, std::string &sTarget)
{
    std::vector<char> ac(static_cast<size_t>(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
    ssize_t cb = readlinkat(fdLink, "", ac.data(), ac.size());
    if (cb < 0)
        return false;
    if (static_cast<size_t>(cb) >= ac.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    sTarget.assign(ac.data(), static_cast<size_t>(cb));
    return true;
}

} // namespace

int WalkName(const char *pszName, NAMEWALK *prWalk)
{
    std::memset(prWalk, 0, sizeof *prWalk);
    if (pszName == nullptr || *pszName == '\0')
        return Stop(prWalk, WALK_FAILED, ENOENT);

    Walk w;
    w.sRest = pszName;
    w.sWhere = pszName[0] == '/' ? "" : ".";
    Fd dir(::open(pszName[0] == '/' ? "/" : ".", kPath | O_DIRECTORY));
    if (dir.get() < 0)
        return Stop(prWalk, WALK_FAILED, errno);
    bool fWantDir = false; // the last component taken had a "/" behind it

    for (;;) {
        std::string sComp = TakeComponent(w);
        if (sComp.empty())
            break;
        fWantDir = w.fWantDir;
        if (sComp.size() > NAME_MAX)
            return Stop(prWalk, WALK_FAILED, ENAMETOOLONG);
        Fd next(::openat(dir.get(), sComp.c_str(), kPath | O_NOFOLLOW));
        struct stat st{};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0)
            return Stop(prWalk, WALK_FAILED, errno);
        if (!S_ISLNK(st.st_mode)) {
            Descend(w, sComp);
            dir = std::move(next);
            continue;
        }
        if (++prWalk->usLinks > WALK_LINKS_MAX)
            return Stop(prWalk, WALK_TOO_MANY, ELOOP);
        if (!OwnLink(st)) {
            CopyText(Named(w, sComp), prWalk->szLink, sizeof prWalk->szLink);
            prWalk->uidLink = st.st_uid;
            return Stop(prWalk, WALK_FOREIGN_LINK, EACCES);
        }
        std::string sTarget;
        if (!ReadLink(next.get(), st, sTarget))
            return Stop(prWalk, WALK_FAILED, errno);
        if (sTarget.empty())
            return Stop(prWalk, WALK_FAILED, ENOENT);
        prWalk->devLastLink = st.st_dev;
        prWalk->inoLastLink = st.st_ino;
        prWalk->llLastLinkChangeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
        // The target takes the link's place; what followed the link follows it.
        if (sTarget[0] == '/') {
            dir.reset(::open("/", kPath | O_DIRECTORY));
            if (dir.get() < 0)
                return Stop(prWalk, WALK_FAILED, errno);
            w.sWhere.clear();
        }
        w.sRest = sTarget + w.sRest;
    }

    if (fWantDir) {
        struct stat st{};
        if (::fstat(dir.get(), &st) != 0)
            return Stop(prWalk, WALK_FAILED, errno);
        if (!S_ISDIR(st.st_mode))
            return Stop(prWalk, WALK_FAILED, ENOTDIR);
    }
    prWalk->sEnd = WALK_OK;
    return dir.release();
}

void WalkedPath(int fdPath, char *pszPath, size_t cbPath)
{
    std::snprintf(pszPath, cbPath, "/proc/self/fd/%d", fdPath);
}

int OpenWalked(int fdPath, int iFlags)
{
    char acPath[32];
    WalkedPath(fdPath, acPath, sizeof acPath);
    return ::open(acPath, iFlags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void WalkUserText(uid_t uid, char *pszText, size_t cbText)
{
    std::vector<char> buf(4096);
    passwd  pw{};
    passwd *ppw = nullptr;
    std::string sName = getpwuid_r(uid, &pw, buf.data(), buf.size(), &ppw) == 0 && ppw != nullptr
                            ? std::string(ppw->pw_name)
                            : std::to_string(uid);
    CopyText(sName + " (" + std::to_string(uid) + ")", pszText, cbText);
}
