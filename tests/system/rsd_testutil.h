// What the tests of the RSD link and of the message handlers share: an RXR
// process of their own whose COM1 is a real pseudo-terminal, a scripted
// device on the master side, and readers of the kernel's trace ring.
#pragma once

#include <gtest/gtest.h>

#include <kzmtrace.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rsd/rxrcom.h"
#include "support/pty.h"
#include "win16test.h"

namespace rsdtest {

inline const std::string kEsc = "\x1b";

// A reply frame: ESC "~~", the three status characters, the byte at
// offset 6, then the data from offset 7 on, and the CR.
inline std::string Reply(const std::string &status, const std::string &data = "",
                         char cAt6 = ' ')
{
    return kEsc + "~~" + status + cAt6 + data + "\r";
}

// Data of a kind-1 or kind-9 reply: the RSD identifier at offsets 8..13 and
// 32 characters at 17..48.
inline std::string SignonData(const std::string &id, const std::string &text32)
{
    return "-" + id + "~{x" + text32 + "}";
}

// Data of a kind-5 reply: the identifier at 8..13, the code at 18..33.
inline std::string AuthData(const std::string &id, const std::string &mac16)
{
    return "-" + id + "~G1{" + mac16 + "}";
}

// Data of a set-up reply: eight characters at 7..14, the identifier at 16..21.
inline std::string SetupData(const std::string &data8, const std::string &id)
{
    return data8 + "|" + id;
}

// The comment traces of one module, oldest first.
inline std::vector<std::string> Comments(const std::string &module)
{
    std::vector<std::string> out;
    for (const KzmTraceRecord &r : KzmTraceSnapshot())
        if (r.usEvent == COMMNT_EVENT && r.sModule == module)
            out.push_back(r.sText);
    return out;
}

inline std::vector<KzmTraceRecord> CommentRecords(const std::string &module, const std::string &prefix)
{
    std::vector<KzmTraceRecord> out;
    for (const KzmTraceRecord &r : KzmTraceSnapshot())
        if (r.usEvent == COMMNT_EVENT && r.sModule == module && r.sText.rfind(prefix, 0) == 0)
            out.push_back(r);
    return out;
}

inline size_t CountOf(const std::vector<std::string> &texts, const std::string &text)
{
    size_t n = 0;
    for (const std::string &t : texts)
        n += t == text;
    return n;
}

// The lengths that "WriteComm Length=%i" traced, in order.
inline std::vector<int> WriteLengths()
{
    std::vector<int> out;
    for (const std::string &t : Comments("rxrcom"))
        if (t.rfind("WriteComm Length=", 0) == 0)
            out.push_back(std::atoi(t.c_str() + std::strlen("WriteComm Length=")));
    return out;
}

// The device on the master side of the pty.  Answer() starts a thread that
// collects what the system writes until `complete` says the command is
// there, waits `delayMs`, and writes the reply (none when it is empty).
class Device {
public:
    explicit Device(qvt::test::Pty &pty) : pty_(pty) {}
    ~Device() { Join(); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void Answer(std::function<bool(const std::string &)> complete, std::vector<std::string> replies,
                int delayMs = 0, int limitMs = 20000)
    {
        Join();
        received_.clear();
        answered_ = false;
        thread_ = std::thread([this, complete, replies, delayMs, limitMs] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            while (!complete(received_) && std::chrono::steady_clock::now() < deadline) {
                pollfd p{pty_.master(), POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = ::read(pty_.master(), buf, sizeof buf);
                if (n > 0)
                    received_.append(buf, static_cast<size_t>(n));
            }
            if (!complete(received_))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (size_t i = 0; i < replies.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                pty_.writeMaster(replies[i]);
            }
            answered_ = true;
        });
    }
    // A command of a known length, answered with one reply.
    void AnswerAfter(size_t cbCommand, const std::string &reply, int delayMs = 0)
    {
        Answer([cbCommand](const std::string &s) { return s.size() >= cbCommand; },
               reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{reply}, delayMs);
    }
    // Waits for the thread; what it collected.
    const std::string &Received()
    {
        Join();
        return received_;
    }
    bool Answered()
    {
        Join();
        return answered_;
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    qvt::test::Pty &pty_;
    std::thread     thread_;
    std::string     received_;
    bool            answered_ = false;
};

// GetTickCount's clock, moved and sped up: from Install on, the tick count
// starts at ulStartTick and runs iFactor times as fast as real time.  Lets
// the reply limit pass in a fraction of its ten seconds, and puts the count
// just before its wrap.  The waits of the comm functions, which poll and
// sleep for the ticks left to their goal, are shortened by the same factor.
// Win16ResetSysCalls takes it away.
class TickClock {
public:
    static void Install(uint32_t ulStartTick, int iFactor)
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        startNs_ = Ns(now);
        factor_ = iFactor;
        uint32_t ulTickNow = static_cast<uint32_t>(static_cast<uint64_t>(startNs_ / 1000000));
        offsetNs_ = static_cast<int64_t>(static_cast<uint32_t>(ulStartTick - ulTickNow)) * 1000000;
        Win16Sys().clock_gettime = Fake;
        Win16Sys().poll = FastPoll;
        Win16Sys().sleep = FastSleep;
    }

private:
    static int64_t Ns(const timespec &ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }
    static int     Fake(clockid_t clock, timespec *ts)
    {
        timespec real{};
        int rc = ::clock_gettime(clock, &real);
        if (rc != 0 || clock != CLOCK_MONOTONIC) {
            *ts = real;
            return rc;
        }
        int64_t ns = startNs_ + (Ns(real) - startNs_) * factor_ + offsetNs_;
        ts->tv_sec = static_cast<time_t>(ns / 1000000000);
        ts->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    static int FastPoll(pollfd *fds, nfds_t nfds, int timeout)
    {
        return ::poll(fds, nfds, timeout <= 0 ? timeout : (timeout + factor_ - 1) / factor_);
    }
    static int FastSleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
    {
        if (clock != CLOCK_MONOTONIC || flags != 0)
            return ::clock_nanosleep(clock, flags, req, rem);
        int64_t  ns = Ns(*req) / factor_;
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        return ::clock_nanosleep(clock, flags, &ts, rem);
    }
    static inline int64_t startNs_ = 0;
    static inline int64_t offsetNs_ = 0;
    static inline int     factor_ = 1;
};

// The reply limit passes in half a second of real time.
inline void FastTicks() { TickClock::Install(GetTickCount(), 20); }

// An RXR process of its own; COM1 is the pty.
class RsdProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        Win16ResetSysCalls();
        setenv("QVTRXR_COM1", pty.path().c_str(), 1);
        baseline_ = KzmLiveMessageCount();
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        KzmTraceClear();
    }
    void TearDown() override
    {
        device.Join();
        Win16ResetSysCalls();
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        EXPECT_EQ(KzmLiveMessageCount(), baseline_) << "messages left behind";
        unsetenv("QVTRXR_COM1");
    }

    global *G() { return RxrGlobal(); }

    // Opens COM1 as the set-up would, and marks the device as set up.
    void OpenPort()
    {
        ASSERT_GT(OpenCom("COM1"), 0);
        G()->fRsdSetupDone = 1;
    }

    msgheader *Msg(uint32_t ulType, uint32_t ulLength)
    {
        return GETMSG(ulType, ulLength, gprProcNode, 1, "test", __LINE__);
    }
    void Ret(msgheader *m) { RETMSG(m, gprProcNode, 1, "test", __LINE__); }

    // What reaches the master within ms milliseconds.
    std::string Drain(int ms = 200) { return pty.readMaster(1u << 20, ms); }

    qvt::test::Pty pty;
    Device         device{pty};

private:
    size_t baseline_ = 0;
};

} // namespace rsdtest
