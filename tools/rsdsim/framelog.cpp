#include "framelog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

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

FrameLog::FrameLog(const std::string &path) : path_(path)
{
    // The frames carry passwords and keys: the log is for its owner only.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open log " + path + ": " + std::strerror(errno));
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
