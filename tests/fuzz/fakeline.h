// A serial line played from memory, for the fuzz targets: the comm seam's
// read, write, ioctl and poll see a device whose bytes the test supplies,
// and the tick count runs on a clock of the test's own, so that a silent
// line costs no real time.
//
// The port itself is a real pseudo-terminal opened by OpenComm (so the whole
// open path runs); only what the system reads, writes and waits for is
// played here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzline {

struct Line {
    std::string pending;            // bytes the device sent that the port has not yet read
    size_t      chunk = 0;          // most bytes one read delivers; 0: as many as asked for
    uint32_t    busyStepMs = 0;     // the clock moves this far per reading while bytes wait
    uint32_t    idleStepMs = 2500;  // ... and this far while none wait
    bool        hangUpWhenDrained = false; // the line hangs up once pending is empty
    bool        hungUp = false;     // reads and writes fail with EIO, poll sees POLLHUP
    std::string written;            // every byte the system wrote, in order
    void (*onWrite)(Line &) = nullptr; // the device: may answer what was written
    uint64_t    nowNs = 1000000000000ull; // the clock the tick count reads
};

Line &TheLine();

// Routes the comm seam through TheLine() (read, write, poll, the queue
// ioctls, the flush, the clock, the sleeps, which move the clock instead of
// waiting).  Uninstall restores the real calls.
void Install();
void Uninstall();

// Puts the tick count (milliseconds, modulo 2 to the 32nd) at ulTick.
void SetTick(uint32_t ulTick);

// Opens a pseudo-terminal once per program and names it in QVTRXR_COM1 ..
// QVTRXR_COM4 by a link to its slave, as a device that can come back is
// named (the descriptors stay open for the program's life); switches the
// kernel's bus off.
void NamePortsOnce();
// The device back after the line hung up: its link made anew, as the
// simulator's replug does, so that the system opens the line again.
void Replug();

// Prints the message and aborts: a finding of the fuzz target.
[[noreturn]] void Fail(const char *pszWhat, const std::string &sDetail = "");

} // namespace fuzzline
