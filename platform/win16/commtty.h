// What tells one tty from another: the facts of the device behind a port,
// and whether the device a reopen finds is the one that was set up.
// Internal to the comm functions.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "namewalk.h"

struct TtyFacts {
    bool        fChar = false;   // a character device at all
    uint32_t    ulKind = 0;      // its major number, one for all pseudo-terminal slaves
    bool        fPty = false;    // a pseudo-terminal slave
    dev_t       rdev = 0;        // its device number
    uid_t       uid = 0;
    gid_t       gid = 0;
    mode_t      mode = 0;
    std::string sUsbId;          // the USB adapter and its port, from sysfs; "" where none
    // The last link the path led through: a pseudo-terminal comes back only
    // behind a link made anew.
    bool        fViaLink = false;
    dev_t       devLink = 0;
    ino_t       inoLink = 0;
    int64_t     llLinkChangeNs = 0;
};

// The facts of the device st describes, reached by the walk w.
TtyFacts FactsOf(const struct stat &st, const NAMEWALK &w);

// Each way in which a device found differs from the one recorded.
enum class TtyDiff {
    NotChar,     // not a character device
    Kind,        // another major number
    Owner,
    Group,
    Mode,        // writable by someone the recorded one was not writable by
    PtyLink,     // a pseudo-terminal behind no link made since the set-up
    UsbId,       // another USB adapter, or another port of it
    Number,      // another device number (a device sysfs gives no identity)
};

// Empty when now is the device was: the same kind, owner and group, no
// write permission was did not give, and then by kind: a pseudo-terminal
// (which never comes back under its name once its far end closed) only
// behind a link made since; a USB adapter with the same identity; any
// other device with the same number.
std::vector<TtyDiff> TtyDifferences(const TtyFacts &was, const TtyFacts &now);

// The USB adapter behind the character device rdev, from sysfs: vendor and
// product, then its serial number (or, for an adapter without one, the USB
// port it hangs on), and the interface, which tells the ports of a
// multi-port adapter apart: "0403:6001 serial A12345 if 00".  "" where
// sysfs has no USB device above the tty (a UART on the board, a machine
// without sysfs).
std::string UsbIdentity(dev_t rdev);

// Where sysfs is read: "/sys", or a tree of a test's own.
void SetSysfsRoot(const std::string &sRoot);
