// The wire time of what was written to a line.

#include "commwire.h"

#include "win16.h"

#include <algorithm>
#include <time.h>

namespace win16 {

namespace {

struct SpeedBits {
    speed_t speed;
    int64_t llBitsPerSecond;
};

constexpr SpeedBits kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

constexpr int64_t kRsdBitsPerSecond = 9600;

} // namespace

int64_t MonotonicNs()
{
    timespec ts{};
    if (Win16Sys().clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

uint32_t TickOfNs(int64_t llNs)
{
    // As GetTickCount: milliseconds, modulo 2 to the 32nd.
    return static_cast<uint32_t>(static_cast<uint64_t>(llNs) / 1000000u);
}

int64_t CharNs(const termios &t)
{
    int64_t llBps = kRsdBitsPerSecond;
    speed_t speed = cfgetospeed(&t);
    for (const SpeedBits &s : kSpeeds)
        if (s.speed == speed)
            llBps = s.llBitsPerSecond;
    int64_t llData = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5: llData = 5; break;
    case CS6: llData = 6; break;
    case CS7: llData = 7; break;
    default: break;
    }
    // In half bits: 1.5 stop bits go with 5 data bits.
    int64_t llHalfBits = 2 * (1 + llData) + ((t.c_cflag & PARENB) ? 2 : 0);
    if ((t.c_cflag & CSTOPB) == 0)
        llHalfBits += 2;
    else
        llHalfBits += llData == 5 ? 3 : 4;
    return (llHalfBits * 1000000000 + 2 * llBps - 1) / (2 * llBps);
}

void WireBacklog::Written(size_t cb, int64_t llNowNs)
{
    int64_t llStart = std::max(llFreeNs_, llNowNs);
    llFreeNs_ = llStart + static_cast<int64_t>(cb) * llCharNs_;
    // A tty that took more than it can hold has passed the rest on: the
    // far end reads faster than the wire's speed.
    llFreeNs_ = std::min(llFreeNs_, llNowNs + static_cast<int64_t>(kTtyHoldsAtMost) * llCharNs_);
}

} // namespace win16
