// A test's own interrupt for the waits of the comm and time functions: an
// eventfd as the wake descriptor and a flag as the turn's "interrupted",
// put into Win16Hooks() for as long as the object lives (one at a time).
//
//   TestInterrupt irq;
//   irq.FireAfter(std::chrono::milliseconds(200)); // from another thread
//   ... a wait ...  irq.SinceFired() tells how late it ended
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "win16.h"

namespace qvt::test {

class TestInterrupt {
public:
    using Clock = std::chrono::steady_clock;

    TestInterrupt()
    {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0)
            throw std::runtime_error("eventfd");
        flag_ = false;
        Win16Hooks() = Win16WaitHooks{.wakeFd = [] { return fd_.load(); }, .interrupted = [] { return flag_.load(); }};
    }
    ~TestInterrupt()
    {
        if (thread_.joinable())
            thread_.join();
        Win16ResetWaitHooks();
        close(fd_);
        fd_ = -1;
    }
    TestInterrupt(const TestInterrupt &) = delete;
    TestInterrupt &operator=(const TestInterrupt &) = delete;

    // The wake descriptor becomes readable (and stays so); fInterrupted is
    // what the interrupted() hook says from then on.
    void Fire(bool fInterrupted = true)
    {
        flag_ = fInterrupted;
        firedNs_ = Clock::now().time_since_epoch().count();
        uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    void FireAfter(std::chrono::milliseconds delay, bool fInterrupted = true)
    {
        thread_ = std::thread([this, delay, fInterrupted] {
            std::this_thread::sleep_for(delay);
            Fire(fInterrupted);
        });
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // A new turn: not interrupted, the descriptor drained.
    void Clear()
    {
        Join();
        flag_ = false;
        uint64_t n;
        (void)!read(fd_, &n, sizeof n);
    }
    bool Fired() const { return firedNs_ != 0; }
    // Milliseconds since Fire; negative before it.
    long SinceFiredMs() const
    {
        if (firedNs_ == 0)
            return -1;
        auto d = Clock::now().time_since_epoch() - Clock::duration(firedNs_.load());
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }

private:
    static inline std::atomic<int>  fd_{-1};
    static inline std::atomic<bool> flag_{false};
    std::atomic<Clock::rep>         firedNs_{0};
    std::thread                     thread_;
};

} // namespace qvt::test
