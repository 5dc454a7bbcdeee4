#include "framelog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rsdsim {

void AppendLowerHex(std::string &out, std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
}

std::string LowerHex(std::string_view bytes)
{
    std::string out;
    AppendLowerHex(out, bytes);
    return out;
}

namespace {

std::string UserName(uid_t uid)
{
    std::vector<char> buf(4096);
    passwd pw{};
    passwd *ppw = nullptr;
    std::string name = std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &ppw) == 0 && ppw != nullptr) name = ppw->pw_name;
    return name + " (uid " + std::to_string(uid) + ")";
}

// Why the file open at fd is no log of this user's, or "" when it is one.
std::string NotOurs(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to " + UserName(st.st_uid) + ", not to this user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others can write it (mode ") + mode + ")";
    }
    // Readable by others: ours, so made private (the frames hold passwords).
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        return std::string("it cannot be made private: ") + std::strerror(errno);
    return "";
}

} // namespace

FrameLog::FrameLog(const std::string &path) : path_(path)
{
    // The frames carry passwords and keys: the log is for its owner only,
    // and goes only into a file of this user's that nobody else can write.
    // A link is not followed (another user may have planted it in /tmp);
    // O_NONBLOCK keeps a FIFO at the path from holding up the open.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == ELOOP) throw std::runtime_error("refusing log " + path + ": it is a symbolic link");
    if (fd_ < 0) throw std::runtime_error("cannot open log " + path + ": " + std::strerror(errno));
    std::string why = NotOurs(fd_);
    if (!why.empty()) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("refusing log " + path + ": " + why);
    }
}

FrameLog::~FrameLog()
{
    if (fd_ >= 0) {
        if (rxOpen_) rxEnd();
        ::close(fd_);
    }
}

void FrameLog::put(std::string_view text)
{
    while (!text.empty() && fd_ >= 0) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!failed_)
                std::fprintf(stderr, "rsdsim: cannot write log %s: %s\n", path_.c_str(), std::strerror(errno));
            failed_ = true;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void FrameLog::rx(std::string_view bytes)
{
    if (fd_ < 0) return;
    // One buffer for every piece: a long frame streams through without an
    // allocation per read.
    scratch_.clear();
    if (!rxOpen_) scratch_ = "RX ";
    rxOpen_ = true;
    AppendLowerHex(scratch_, bytes);
    put(scratch_);
}

void FrameLog::rxEnd()
{
    if (fd_ < 0) return;
    if (rxOpen_) put("\n");
    rxOpen_ = false;
    for (auto &line : waiting_) put(line);
    waiting_.clear();
}

void FrameLog::tx(std::string_view bytes)
{
    if (fd_ < 0) return;
    std::string line = "TX " + LowerHex(bytes) + "\n";
    if (rxOpen_) waiting_.push_back(std::move(line));
    else put(line);
}

} // namespace rsdsim
