// Why a port could not be opened, in words a person can act on.  Internal
// to the comm functions.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "commtty.h"

struct CommOpenFailure {
    enum class Step {
        Name,      // not COM1 .. COM4
        OpenHere,  // this process has the port open already
        Open,      // the walk of the device path or the open of the device failed
        Link,      // the path leads through a link of another user
        Terminal,  // the path is open, but it is no tty
        Owner,     // the tty belongs to another user
        Lock,      // another open file holds the advisory lock
        Exclusive, // TIOCEXCL was refused
        Raw,       // the line could not be set raw
        NotTheTty, // a reopen found another tty than the one recorded
        PtyGone,   // a reopen of a pseudo-terminal named by its /dev/pts name
    };
    Step        step = Step::Name;
    int         nPort = 0;      // 1 to 4; 0 for a name that is no port
    std::string sPath;          // the device path tried
    bool        fFromEnv = false; // the path came from QVTRXR_COMn
    int         err = 0;        // errno of the call that failed
    std::string sLink;          // Step::Link: the link, as walked to it
    uid_t       uidLink = 0;    // Step::Link: its owner
    TtyFacts    expected, found; // Step::NotTheTty; found also for Step::Owner
    std::vector<TtyDiff> diffs; // Step::NotTheTty: how found differs from expected
};

// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1): no such file", and the like: the
// port, the path and where it came from, and the reason with what can be
// learned about it (the group the tty wants, the pid holding its lock).
std::string DescribeOpenFailure(const CommOpenFailure &f);

// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1)": the port, the path and what chose it.
std::string DescribePort(int nPort, const std::string &sPath, bool fFromEnv);
