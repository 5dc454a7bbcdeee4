#include "device.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace rsdsim {

namespace {

std::runtime_error SysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void RawLine(termios &t)
{
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

// How often a lost line is looked at again when nothing else says so.
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr auto kTtyRetry = std::chrono::milliseconds(500);

} // namespace

Device Device::Pty(std::optional<std::string> link)
{
    Device d;
    d.isPty_ = true;
    d.link_ = std::move(link);
    d.openPty();
    return d;
}

Device Device::Tty(std::string path)
{
    Device d;
    d.path_ = std::move(path);
    d.openTty();
    if (d.fd_ < 0) throw SysError("cannot open " + d.path_);
    return d;
}

Device::Device(Device &&o) noexcept { *this = std::move(o); }

Device &Device::operator=(Device &&o) noexcept
{
    if (this != &o) {
        release();
        isPty_ = o.isPty_;
        fd_ = std::exchange(o.fd_, -1);
        watch_ = std::exchange(o.watch_, -1);
        present_ = o.present_;
        unplugged_ = o.unplugged_;
        path_ = std::move(o.path_);
        link_ = std::move(o.link_);
        linkMade_ = std::exchange(o.linkMade_, false);
        recheck_ = o.recheck_;
    }
    return *this;
}

Device::~Device() { release(); }

void Device::release()
{
    closeLine();
    removeLink();
}

void Device::removeLink()
{
    // Only a link that still points where this simulator put it is removed:
    // another one may have taken the name over since.
    if (linkMade_ && link_) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(link_->c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == path_) ::unlink(link_->c_str());
    }
    linkMade_ = false;
}

void Device::closeLine()
{
    if (watch_ >= 0) ::close(watch_);
    if (fd_ >= 0) ::close(fd_);
    watch_ = fd_ = -1;
    present_ = false;
}

void Device::openPty()
{
    int master = -1, slave = -1;
    char name[PATH_MAX] = {};
    termios t{};
    RawLine(t);
    if (::openpty(&master, &slave, name, &t, nullptr) != 0) throw SysError("openpty");
    // The slave is not kept open here: the host's exclusive-use flag would
    // then outlive the host's own close and lock the next open out.
    ::close(slave);
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    fd_ = master;
    path_ = name;
    present_ = false;
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, path_.c_str(), IN_OPEN) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
    recheck_ = std::chrono::steady_clock::now() + kRecheck;
    if (link_) pointLink();
}

void Device::pointLink()
{
    // A new link under a temporary name renamed over the old one: the link
    // never disappears for a host that opens it meanwhile.
    std::string tmp = *link_ + ".rsdsim-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(path_.c_str(), tmp.c_str()) != 0) throw SysError("cannot make link " + tmp);
    if (::rename(tmp.c_str(), link_->c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw SysError("cannot make link " + *link_);
    }
    linkMade_ = true;
}

void Device::openTty()
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        present_ = false;
        recheck_ = std::chrono::steady_clock::now() + kTtyRetry;
        return;
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        throw SysError(path_ + " is not a tty");
    }
    RawLine(t);
    ::tcsetattr(fd_, TCSANOW, &t);
    present_ = true;
}

void Device::lost()
{
    if (isPty_) {
        present_ = false;
        recheck_ = std::chrono::steady_clock::now() + kRecheck;
    } else {
        closeLine();
        recheck_ = std::chrono::steady_clock::now() + kTtyRetry;
    }
}

void Device::watchEvent()
{
    alignas(inotify_event) char buf[4096];
    bool opened = false;
    for (;;) {
        ssize_t n = ::read(watch_, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->mask & IN_OPEN) opened = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    if (opened) present_ = true;
}

std::optional<std::chrono::steady_clock::time_point> Device::recheckAt() const
{
    if (present_ || unplugged_) return std::nullopt;
    return recheck_;
}

void Device::recheck()
{
    if (present_ || unplugged_) return;
    if (isPty_) {
        pollfd p{fd_, POLLIN, 0};
        // Bytes a host wrote before it closed are still to be read.
        if (::poll(&p, 1, 0) >= 0 && (!(p.revents & POLLHUP) || (p.revents & POLLIN))) present_ = true;
        else recheck_ = std::chrono::steady_clock::now() + kRecheck;
    } else {
        openTty();
    }
}

void Device::drain(std::chrono::milliseconds limit)
{
    if (fd_ < 0 || !present_) return;
    if (!isPty_) {
        ::tcdrain(fd_);
        return;
    }
    // The master cannot see the slave's input queue; a descriptor of our own
    // on the slave can.  When the host holds the slave exclusively that open
    // fails, and a fixed pause stands in for the answer.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int probe = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        ::usleep(100'000);
        return;
    }
    for (;;) {
        int unread = 0;
        if (::ioctl(probe, FIONREAD, &unread) != 0 || unread == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(1000);
    }
    ::close(probe);
}

void Device::hangup()
{
    if (unplugged_) throw std::runtime_error("the line is unplugged");
    closeLine();
    if (isPty_) openPty();
    else openTty();
}

void Device::unplug()
{
    if (unplugged_) throw std::runtime_error("the line is unplugged already");
    closeLine();
    removeLink();
    unplugged_ = true;
}

void Device::replug()
{
    if (!unplugged_) throw std::runtime_error("the line is plugged in");
    unplugged_ = false;
    if (isPty_) openPty();
    else openTty();
}

} // namespace rsdsim
