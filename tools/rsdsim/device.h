// The simulator's end of the serial line: the master of a pseudo-terminal
// that it creates (the host opens the slave), or a tty it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace rsdsim {

class Device {
public:
    // A fresh pseudo-terminal; link, when given, becomes a symbolic link to
    // its slave (an old link or file there is replaced).
    static Device Pty(std::optional<std::string> link);
    // A tty opened raw at 9600 baud, 8 data bits, no parity, 1 stop bit.
    static Device Tty(std::string path);

    Device(Device &&other) noexcept;
    Device &operator=(Device &&other) noexcept;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    ~Device(); // closes the line and removes the link it made

    int fd() const { return fd_; }
    const std::string &path() const { return path_; } // the path the host opens

    // Whether someone has the other end open.  A pty's master reports a
    // hang-up for as long as no slave is open; then the master must not be
    // polled, and an inotify watch on the slave says when it is opened.
    bool present() const { return present_; }
    int watchFd() const { return watch_; }
    void lost();                                  // read saw the far end go away
    void watchEvent();                            // watchFd() is readable
    std::optional<std::chrono::steady_clock::time_point> recheckAt() const;
    void recheck();                               // at recheckAt(): look again

    // Drops the line (the host sees EIO / POLLHUP) and opens it again at once;
    // a pty is a new one, and the link follows it.
    void hangup();

    // Takes the line away, as a pulled USB adapter does: the line is closed
    // (a pseudo-terminal goes away) and the link removed, and nothing comes
    // back until replug().
    void unplug();
    // Brings it back: a new pseudo-terminal with the link pointed at it, or
    // the --tty opened again.
    void replug();
    bool unplugged() const { return unplugged_; }

    // Waits (at most limit) until the host has read what was written to it.
    // Closing a pty throws away what its slave has not read yet, so a reply
    // that is cut by a hang-up would otherwise never arrive.
    void drain(std::chrono::milliseconds limit);

private:
    Device() = default;
    void openPty();
    void openTty();
    void pointLink();
    void closeLine();
    void removeLink();
    void release();

    bool isPty_ = false;
    int fd_ = -1;
    int watch_ = -1; // inotify descriptor (pty)
    bool present_ = false;
    bool unplugged_ = false;
    std::string path_;
    std::optional<std::string> link_;
    bool linkMade_ = false;
    std::chrono::steady_clock::time_point recheck_{};
};

} // namespace rsdsim
