// The progress of a file that "RSDAuth" sends through the device: how many
// of the file's bytes have gone, never what they hold.
#pragma once

#include <cstdint>

struct rxrauthprogress {
    uint64_t ullTotal;    // the file's size; UINT64_MAX when it is not known
    uint64_t ullSent;     // bytes of the file handed to the line so far
    uint64_t ullNextMark; // the next tenth of the total that gets a line
    uint32_t ulNextTick;  // GetTickCount after which a line is due anyway
};

// Traces the total once and starts the count.
void RxrAuthProgressStart(rxrauthprogress *prProgress, uint64_t ullTotal);
// Counts cbSent more bytes; traces the count at every tenth of the total
// that it reaches, and after 10 s without a line.
void RxrAuthProgressAdd(rxrauthprogress *prProgress, uint64_t cbSent);
