// What a line may still be carrying of what was written to it.  The bytes
// a write hands to the tty cross the wire one after the other at the
// line's speed, so the last of them has left no earlier than their wire
// time after the wire was last free.  Internal to the comm functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>

namespace win16 {

// Nanoseconds of CLOCK_MONOTONIC through the seam: the clock of
// GetTickCount, so that a test's clock moves the wire too.
int64_t MonotonicNs();
// The tick count (GetTickCount) of a reading of MonotonicNs.
uint32_t TickOfNs(int64_t llNs);

// The wire time of one character at t's output speed and framing: a start
// bit, the data bits, a parity bit where there is one, the stop bits.  A
// speed this table does not know counts as 9600 baud, the RSD's.
int64_t CharNs(const termios &t);

// The wire time of a character of the RSD's line, 9600 baud 8N1: ten bits.
constexpr int64_t kRsdCharNs = (10 * 1000000000LL + 9599) / 9600;

// The most a tty holds of what was written to it: a pseudo-terminal takes
// some 20 KB before its writer must wait (a UART's driver some 4 KB, a USB
// adapter's a few more), and the hardware behind it a little more.  Nothing
// written before that can still be on its way.
constexpr size_t kTtyHoldsAtMost = 32 * 1024;
// The most the hardware behind a driver holds apart from what the driver
// counts in its output queue: a UART's FIFO is 16 bytes, a USB adapter's
// transmit buffer up to some 640.
constexpr size_t kHardwareHoldsAtMost = 1024;

// When the bytes written so far will have crossed the wire, if it moves
// them at the line's speed and the tty holds no more than kTtyHoldsAtMost.
class WireBacklog {
public:
    // The line's settings changed: what is written from now on crosses at
    // this speed.
    void SetCharNs(int64_t llCharNs) { llCharNs_ = llCharNs; }
    int64_t CharNs() const { return llCharNs_; }
    // cb bytes were handed to the tty at llNowNs: they leave behind what is
    // still ahead of them.
    void Written(size_t cb, int64_t llNowNs);
    // The far end has all that was written: nothing of it is on its way.
    void Arrived() { llFreeNs_ = 0; }
    // The wire time still ahead of what was written, at llNowNs: 0 once it
    // has all left.
    int64_t LeftNs(int64_t llNowNs) const { return llFreeNs_ > llNowNs ? llFreeNs_ - llNowNs : 0; }

private:
    int64_t llCharNs_ = kRsdCharNs; // the wire time of one character
    int64_t llFreeNs_ = 0; // when the last byte written will have left (MonotonicNs)
};

} // namespace win16
