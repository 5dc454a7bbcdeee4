// A real pseudo-terminal pair for tests of the serial line.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qvt::test {

class Pty {
public:
    Pty();  // opens a pair; the slave is left raw and unconfigured
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }       // a descriptor kept open on the slave
    const std::string &path() const { return path_; }

    // Reads what the master side has within timeout_ms (waits for at least
    // min bytes or the time limit).
    std::string readMaster(size_t min, int timeout_ms);
    void writeMaster(const std::string &bytes);
    void closeSlave();
    // The device end goes away: the slave's line hangs up for good.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A new pseudo-terminal under a name that one before it had, as any other
// program of the user may get it once the name is free.  The kernel hands
// out the lowest free number: the ones below the name that come free
// meanwhile are held here, and one above it (the name is another
// program's for the moment) is given back at once and tried again.
class PtyNamed {
public:
    PtyNamed(const std::string &path, int timeout_ms);
    Pty *found() const { return found_; } // null when the name did not come back in time

private:
    std::vector<std::unique_ptr<Pty>> held_;
    Pty                              *found_ = nullptr;
};

} // namespace qvt::test
