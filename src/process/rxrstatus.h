// What the process tells other programs of the user about itself, through
// the bus (kzmsend status): whether it is set up and on which tty, whether
// the time stamp and the session key have arrived, what it is doing and
// what failed last.  Never a value, a password or an answer.
#pragma once

#include <cstdint>

// The line was opened on this port and tty (empty texts: none).
void RxrStatusTty(const char *pszPort, const char *pszPath);
// The line is up: opened, or opened again after it went down.  The status
// says so at once, with the port and the tty, so that a set-up's wait for
// the device shows the path it tries.
void RxrStatusLineUp();
// The line is down, and why (the last reason given); since it first went.
void RxrStatusLineDown(const char *pszWhy);
// There is no line: the port was closed, or the process that had it is
// gone.  The next report says so.
void RxrStatusLineGone();
// A REXX function begins (pszName as the procedure wrote it).
void RxrStatusCallBegins(const char *pszName);
// It has ended: idle again; a code that is a failure (RxrCallFailed) is
// the last failure, with the reason the call gave for it (RxrCallWhyFor).
void RxrStatusCallEnds(const char *pszName, int32_t lCode);
// "RSDAuth" has sent ullSent bytes of ullTotal (UINT64_MAX: not known).
void RxrStatusProgress(uint64_t ullSent, uint64_t ullTotal);
// What the state record says now (after a message was handled).
void RxrStatusPublish();
