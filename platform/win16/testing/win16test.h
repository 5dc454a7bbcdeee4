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
