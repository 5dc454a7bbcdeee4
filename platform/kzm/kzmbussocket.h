// The kernel's socket file: the one place where peers find the bus.  It is
// made where the bus's directory rule allows, replaces only a stale file
// (one that no live kernel answers on), and is removed only by the process
// that made it, and only while it is still the file that was made.
#pragma once

#include <string>
#include <sys/types.h>

#include "kzmbusgroup.h"

namespace kzm::bus {

struct SocketFile {
    int         fd = -1;   // listening, non-blocking; -1 while there is none
    std::string path;
    dev_t       dev = 0;   // of the file we made: only that one is removed
    ino_t       ino = 0;
    pid_t       owner = 0; // the process that made it
};

// Makes the socket at path (an absolute path) and listens on it: prepares
// the directory, and under the directory's lock binds, replacing a stale
// file, gives it mode 0600 and listens.  With a group in the admission, the
// directory and the socket are given that group, and modes 0750 and 0660:
// its members can reach the socket and connect, and write nothing else
// there.  Empty when it listens, else the reason ("is in use by a live
// kernel"); s is then left as it was.
std::string OpenSocketFile(SocketFile &s, const std::string &path, const Admission &admission);

// Removes the file, while it is still the one this process made, under the
// directory's lock, and closes the socket.
void RemoveSocketFile(SocketFile &s);

// Closes the socket and leaves the file alone (a forked child's copy).
void ForgetSocketFile(SocketFile &s);

} // namespace kzm::bus
