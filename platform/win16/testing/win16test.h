// What the comm functions show to tests alone: the line settings read back,
// the descriptor behind a port, and the receive queue.  The system's code
// never sees these; the test programs link them from the static library.
#pragma once

#include "win16.h"

// The settings the line has now.  0 or negative as SetCommState.
int16_t GetCommState(int16_t idComDev, DCB *lpdcb);
// The file descriptor behind an open port, or -1.
int Win16CommFd(int16_t idComDev);
// How many bytes the port's receive queue holds, of which up to cbMax are
// copied to lpvBuf and stay queued; -1 for a port that is not open.
int16_t Win16CommQueued(int16_t idComDev, void *lpvBuf, int16_t cbMax);
// The whole storage of the port's receive queue, bytes read out of it
// included: up to cbMax bytes copied to lpvBuf; its size, -1 for a port that
// is not open.
int16_t Win16CommQueueMemory(int16_t idComDev, void *lpvBuf, int16_t cbMax);
// Where the comm functions read sysfs from: "/sys" by default, a tree of
// the test's own in its place (null puts "/sys" back).
void Win16CommSetSysfsRoot(const char *lpszRoot);
// The USB identity sysfs gives the character device rdev, as a reopen
// compares it ("0403:6001 serial A12345 if 00"); "" for none.  The length.
int16_t Win16CommUsbIdentity(uint64_t ullRdev, char *lpszText, uint16_t cbText);
