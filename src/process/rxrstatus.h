// What the process tells other programs of the user about itself, through
// the bus (kzmsend status): whether it is set up and on which tty, whether
// the time stamp and the session key have arrived, what it is doing and
// what failed last.  Never a value, a password or an answer.
#pragma once

#include <cstdint>

// The line was opened on this port and tty (empty texts: none).
void RxrStatusTty(const char *pszPort, const char *pszPath);
// A REXX function begins (pszName as the procedure wrote it).
void RxrStatusCallBegins(const char *pszName);
// It has ended: idle again; a code other than 0 is the last failure.
void RxrStatusCallEnds(const char *pszName, int32_t lCode);
// The reason in words of the last call that failed ("" before any).
const char *RxrStatusFailedWhy();
// "RSDAuth" has sent ullSent bytes of ullTotal (UINT64_MAX: not known).
void RxrStatusProgress(uint64_t ullSent, uint64_t ullTotal);
// What the state record says now (after a message was handled).
void RxrStatusPublish();
