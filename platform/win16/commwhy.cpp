// Why OpenComm failed, said so that the user knows what to do: the path it
// tried, where the path came from, and the system's reason with what else
// the system can tell about it.  Runs only after a failure, so it may take
// its time (a stat, a look at /proc/locks).
#include "commwhy.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

std::string GroupName(gid_t gid)
{
    std::vector<char> buf(4096);
    group  gr{};
    group *pgr = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &pgr) == 0 && pgr != nullptr)
        return pgr->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid)
{
    std::vector<char> buf(4096);
    passwd  pw{};
    passwd *ppw = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &ppw) == 0 && ppw != nullptr)
        return ppw->pw_name;
    return std::to_string(uid);
}

bool InGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

std::string Mode(mode_t mode)
{
    char ac[8];
    std::snprintf(ac, sizeof ac, "%04o", static_cast<unsigned>(mode & 07777));
    return ac;
}

// Read and write for the group is what a serial device's group (dialout,
// uucp) is for; only then is joining it the cure.
std::string PermissionDenied(const std::string &sPath)
{
    struct stat st{};
    if (stat(sPath.c_str(), &st) != 0)
        return "permission denied";
    const mode_t kGroupRw = S_IRGRP | S_IWGRP;
    if (st.st_uid != geteuid() && !InGroup(st.st_gid) && (st.st_mode & kGroupRw) == kGroupRw)
        return "permission denied: the user is not in the tty's group " + GroupName(st.st_gid);
    return "permission denied (mode " + Mode(st.st_mode) + ", group " + GroupName(st.st_gid) + ")";
}

std::string Kind(const std::string &sPath)
{
    struct stat st{};
    if (stat(sPath.c_str(), &st) != 0)
        return "";
    if (S_ISREG(st.st_mode))
        return " (a regular file)";
    if (S_ISDIR(st.st_mode))
        return " (a directory)";
    if (S_ISCHR(st.st_mode))
        return " (a character device that is not a tty)";
    if (S_ISFIFO(st.st_mode))
        return " (a FIFO)";
    if (S_ISSOCK(st.st_mode))
        return " (a socket)";
    if (S_ISBLK(st.st_mode))
        return " (a block device)";
    return "";
}

// The pid that /proc/locks gives for a lock held on the file, 0 when none
// shows (no lock, an open-file lock, a process of another pid namespace).
// A line is "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"; the device is
// the file system's, in hex; waiters have "->" after the number and hold
// nothing.
pid_t LockHolder(const std::string &sPath)
{
    struct stat st{};
    if (stat(sPath.c_str(), &st) != 0)
        return 0;
    std::ifstream in("/proc/locks");
    for (std::string sLine; std::getline(in, sLine);) {
        std::istringstream words(sLine);
        std::string        sNumber, sKind, sMode, sAccess, sFile;
        long               lPid = 0;
        if (!(words >> sNumber >> sKind) || sKind == "->")
            continue;
        if (!(words >> sMode >> sAccess >> lPid >> sFile))
            continue;
        unsigned           uMajor = 0, uMinor = 0;
        unsigned long long ullInode = 0;
        if (std::sscanf(sFile.c_str(), "%x:%x:%llu", &uMajor, &uMinor, &ullInode) != 3)
            continue;
        if (uMajor == major(st.st_dev) && uMinor == minor(st.st_dev) && ullInode == st.st_ino && lPid > 0)
            return static_cast<pid_t>(lPid);
    }
    return 0;
}

std::string WithHolder(std::string sText, const std::string &sPath)
{
    pid_t pid = LockHolder(sPath);
    if (pid > 0)
        sText += " (pid " + std::to_string(pid) + ")";
    return sText;
}

std::string OpenReason(const CommOpenFailure &f)
{
    switch (f.err) {
    case ENOENT: return "no such file";
    case ENOTDIR: return "no such file (a part of the path is not a directory)";
    case EACCES:
    case EPERM: return PermissionDenied(f.sPath);
    case EISDIR: return "not a tty (a directory)";
    case ELOOP: return "too many symbolic links (more than " + std::to_string(WALK_LINKS_MAX) + ")";
    // TIOCEXCL, taken by a program that has it: the lock of a user who
    // cannot override it.
    case EBUSY: return WithHolder("in use: locked by another process", f.sPath);
    case ENXIO:
    case ENODEV:
    case EIO: return std::string("the device is not there (") + std::strerror(f.err) + ")";
    default: return std::strerror(f.err);
    }
}

std::string UserText(uid_t uid) { return UserName(uid) + " (" + std::to_string(uid) + ")"; }

std::string GroupText(gid_t gid) { return GroupName(gid) + " (" + std::to_string(gid) + ")"; }

std::string DeviceNumber(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

// What to do about a path that leads where the library does not go.
std::string PointIt(const CommOpenFailure &f)
{
    return "point QVTRXR_COM" + std::to_string(f.nPort) + " at the device or at a link of your own";
}

std::string DifferenceText(const CommOpenFailure &f, TtyDiff diff)
{
    const TtyFacts &was = f.expected, &now = f.found;
    switch (diff) {
    case TtyDiff::NotChar: return "not a character device";
    case TtyDiff::Kind:
        return "device major " + std::to_string(now.ulKind) + ", expected " + std::to_string(was.ulKind);
    case TtyDiff::Owner: return "owner " + UserText(now.uid) + ", expected " + UserText(was.uid);
    case TtyDiff::Group: return "group " + GroupText(now.gid) + ", expected " + GroupText(was.gid);
    case TtyDiff::Mode: return "mode " + Mode(now.mode) + ", expected " + Mode(was.mode);
    case TtyDiff::PtyLink:
        return "a pseudo-terminal comes back only behind a link its owner has made anew for it, and " + f.sPath +
               " leads to one behind none (the name of one that hung up may have been given to another)";
    case TtyDiff::UsbId:
        return "USB adapter " + (now.sUsbId.empty() ? std::string("none") : now.sUsbId) + ", expected " +
               (was.sUsbId.empty() ? std::string("none") : was.sUsbId);
    case TtyDiff::Number: return "device " + DeviceNumber(now.rdev) + ", expected " + DeviceNumber(was.rdev);
    }
    return "";
}

// Each way in which the tty found differs from the one recorded, the one
// found first: "owner nobody (65534), expected root (0)".
std::string NotTheTty(const CommOpenFailure &f)
{
    std::string sText = "not the tty that was set up";
    bool        fFirst = true;
    for (TtyDiff diff : f.diffs) {
        sText += (fFirst ? ": " : "; ") + DifferenceText(f, diff);
        fFirst = false;
    }
    return sText;
}

std::string Reason(const CommOpenFailure &f)
{
    switch (f.step) {
    case CommOpenFailure::Step::Name: return "not a port name (COM1 to COM4)";
    case CommOpenFailure::Step::OpenHere: return "in use: this process has it open already";
    case CommOpenFailure::Step::Open: return OpenReason(f);
    case CommOpenFailure::Step::Terminal:
        if (f.err == ENOTTY || f.err == EINVAL)
            return "not a tty" + Kind(f.sPath);
        return std::string("the line settings cannot be read: ") + std::strerror(f.err);
    case CommOpenFailure::Step::Lock:
        if (f.err == EWOULDBLOCK)
            return WithHolder("in use: locked by another process", f.sPath);
        return std::string("the lock cannot be taken: ") + std::strerror(f.err);
    case CommOpenFailure::Step::Exclusive:
        return std::string("the line cannot be had exclusively: ") + std::strerror(f.err);
    case CommOpenFailure::Step::Raw: return std::string("the line cannot be set raw: ") + std::strerror(f.err);
    case CommOpenFailure::Step::Link:
        return (f.sLink == f.sPath ? std::string() : "it leads through " + f.sLink + ", ") + "a symbolic link of " +
               UserText(f.uidLink) + ", neither this user's nor root's: not followed; " + PointIt(f);
    case CommOpenFailure::Step::Owner:
        return "the tty belongs to " + UserText(f.found.uid) + ", neither to this user nor to root: not used; " +
               PointIt(f);
    case CommOpenFailure::Step::NotTheTty: return NotTheTty(f);
    case CommOpenFailure::Step::PtyGone:
        return "a pseudo-terminal named by its /dev/pts name never comes back once it has hung up (the name "
               "may go to another): the line stays down; for a device that can come back, name a link to it "
               "in QVTRXR_COM" + std::to_string(f.nPort) + " (as rsdsim --link makes)";
    }
    return std::strerror(f.err);
}

} // namespace

std::string DescribeOpenFailure(const CommOpenFailure &f)
{
    if (f.step == CommOpenFailure::Step::Name)
        return Reason(f);
    return DescribePort(f.nPort, f.sPath, f.fFromEnv) + ": " + Reason(f);
}

std::string DescribePort(int nPort, const std::string &sPath, bool fFromEnv)
{
    std::string sPort = "COM" + std::to_string(nPort);
    std::string sSource = fFromEnv ? "QVTRXR_" + sPort : "the default; QVTRXR_" + sPort + " is not set";
    return sPort + " = " + sPath + " (" + sSource + ")";
}
