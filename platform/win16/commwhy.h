// Why a port could not be opened, in words a person can act on.  Internal
// to the comm functions.
#pragma once

#include <string>

struct CommOpenFailure {
    enum class Step {
        Name,      // not COM1 .. COM4
        OpenHere,  // this process has the port open already
        Open,      // open(2) of the device path failed
        Terminal,  // the path is open, but it is no tty
        Lock,      // another open file holds the advisory lock
        Exclusive, // TIOCEXCL was refused
        Raw,       // the line could not be set raw
    };
    Step        step = Step::Name;
    int         nPort = 0;      // 1 to 4; 0 for a name that is no port
    std::string sPath;          // the device path tried
    bool        fFromEnv = false; // the path came from QVTRXR_COMn
    int         err = 0;        // errno of the call that failed
};

// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1): no such file", and the like: the
// port, the path and where it came from, and the reason with what can be
// learned about it (the group the tty wants, the pid holding its lock).
std::string DescribeOpenFailure(const CommOpenFailure &f);
