// Why a port could not be opened, in words a person can act on.  Internal
// to the comm functions.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct CommOpenFailure {
    enum class Step {
        Name,      // not COM1 .. COM4
        OpenHere,  // this process has the port open already
        Open,      // open(2) of the device path failed
        Terminal,  // the path is open, but it is no tty
        Lock,      // another open file holds the advisory lock
        Exclusive, // TIOCEXCL was refused
        Raw,       // the line could not be set raw
        NotTheTty, // a reopen found another tty than the one recorded
    };
    // What tells one tty from another, of the tty recorded and of the one
    // a reopen found (Step::NotTheTty only).
    struct Tty {
        bool     fChar = false; // a character device at all
        uint32_t ulKind = 0;
        uid_t    uid = 0;
        gid_t    gid = 0;
        mode_t   mode = 0;
    };
    Step        step = Step::Name;
    int         nPort = 0;      // 1 to 4; 0 for a name that is no port
    std::string sPath;          // the device path tried
    bool        fFromEnv = false; // the path came from QVTRXR_COMn
    int         err = 0;        // errno of the call that failed
    Tty         expected, found;
};

// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1): no such file", and the like: the
// port, the path and where it came from, and the reason with what can be
// learned about it (the group the tty wants, the pid holding its lock).
std::string DescribeOpenFailure(const CommOpenFailure &f);

// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1)": the port, the path and what chose it.
std::string DescribePort(int nPort, const std::string &sPath, bool fFromEnv);
