// The host lock and the service thread: what is handled before a caller when it
// comes in, and the thread that runs a process whenever a message waits for
// it between callers.
#include "bustest.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "kzmhost.h"
#include "support/hostlock.h"

namespace {

using namespace bustest;
using namespace std::chrono_literals;

// An entry point that stands for the process's main routine: it drains the
// node's queue and notes what it saw, and on which thread, with which
// signals blocked, and whether two runs ever overlapped.
struct Runs {
    std::mutex             m;
    std::vector<uint32_t>  types;
    std::atomic<int>       inside{0};
    std::atomic<bool>      overlapped{false};
    pthread_t              thread{};
    sigset_t               blocked{};
};
Runs *g_runs = nullptr;

uint16_t RecordingEntry(procnode *P)
{
    if (g_runs->inside.fetch_add(1) != 0)
        g_runs->overlapped = true;
    std::this_thread::sleep_for(2ms); // long enough for an overlap to show
    while (msgheader *m = DEQUEUEMSG(&P->rmqInternal, P, 1, "test", __LINE__)) {
        std::lock_guard<std::mutex> lock(g_runs->m);
        g_runs->types.push_back(m->ulType);
        g_runs->thread = pthread_self();
        pthread_sigmask(SIG_BLOCK, nullptr, &g_runs->blocked);
        RETMSG(m, P, 1, "test", __LINE__);
    }
    g_runs->inside.fetch_sub(1);
    return 0;
}

class Host : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        g_runs = &runs;
        P->nExt.rWinExt.gpEntryPoint = RecordingEntry;
        Publish();
        ASSERT_TRUE(Stats().listening);
    }
    void TearDown() override
    {
        P->nExt.rWinExt.gpEntryPoint = nullptr;
        BusTest::TearDown();
        g_runs = nullptr;
    }

    std::vector<uint32_t> Types()
    {
        std::lock_guard<std::mutex> lock(runs.m);
        return runs.types;
    }
    size_t Seen()
    {
        std::lock_guard<std::mutex> lock(runs.m);
        return runs.types.size();
    }
    // Lets go of the host as a caller does when it returns, and waits for
    // the service to have run the process n times (false: it did not).
    bool ServiceRuns(size_t n, std::chrono::milliseconds limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (Seen() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return Seen() >= n;
    }

    Runs runs;
};

size_t ThreadsOfThisProcess()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(Host, WhatCameBeforeACallIsHandledFirstAndNothingThatCameDuringIt)
{
    RawPeer peer = Connect();
    const Bytes early = SendFrame(P->nPid, 2001, Bytes(7, 'e'));
    const Bytes late = SendFrame(P->nPid, 2002, Bytes(7, 'l'));
    KzmHostShutdown(); // only the callers' entries serve the bus here

    ASSERT_TRUE(peer.Send(early));
    KzmHostLeave(); // the caller before this one returns
    KzmHostEnter(); // this one comes in
    EXPECT_EQ(Types(), std::vector<uint32_t>{2001u})
        << "sent before the caller came: handled before the caller's own work";
    EXPECT_EQ(Queued(), 0u);
    QUEUEMSG(GETMSG(2200, 0, P, 1, "test", 1), &P->rmqInternal, P, 1, "test", 2);
    ASSERT_TRUE(peer.Send(late));
    msgheader *own = DEQUEUEMSG(&P->rmqInternal, P, 1, "test", 3);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ulType, 2200u);
    RETMSG(own, P, 1, "test", 4);
    EXPECT_EQ(Queued(), 0u) << "sent during the call: not taken during it";
    EXPECT_EQ(Types().size(), 1u) << "sent during the call: not handled during it";
    KzmHostLeave();
    KzmHostEnter();
    EXPECT_EQ(Types(), (std::vector<uint32_t>{2001u, 2002u})) << "handled once the call has returned";
}

// An entry that only queues what came before runs none of it: the caller's
// own work comes first, and what came before still stands ahead of
// anything the caller queues.  What the caller leaves is the service's.
TEST_F(Host, AnEntryThatOnlyQueuesLeavesWhatCameBeforeToTheCaller)
{
    {
        RawPeer peer = Connect();
        KzmHostShutdown(); // the caller's entry alone takes in what was sent
        ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2001, Bytes(7, 'e'))));
        KzmHostLeave();
        ASSERT_EQ(KzmHostEnter(KZM_HOST_QUEUE_BEFORE), KZM_HOST_ENTERED);
        EXPECT_TRUE(Types().empty()) << "run before the caller's own work";
        EXPECT_EQ(Queued(), 1u) << "sent before the caller came: queued at its entry";
    }
    Unpublish();
    Publish(); // a service again, while the caller holds the host
    ASSERT_TRUE(kzm::ServiceRunning());
    KzmHostLeave(); // the caller ran nothing
    EXPECT_TRUE(ServiceRuns(1)) << "what the caller left is the service's";
    KzmHostEnter();
    EXPECT_EQ(Types(), std::vector<uint32_t>{2001u});

    RawPeer peer = Connect();
    KzmHostShutdown();
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2002, Bytes(7, 'f'))));
    KzmHostLeave();
    ASSERT_EQ(KzmHostEnter(KZM_HOST_QUEUE_BEFORE), KZM_HOST_ENTERED);
    EXPECT_EQ(Types().size(), 1u) << "run before the caller's own work";
    QUEUEMSG(GETMSG(2200, 0, P, 1, "test", 1), &P->rmqInternal, P, 1, "test", 2);
    P->nExt.rWinExt.gpEntryPoint(P); // the caller runs its process itself
    EXPECT_EQ(Types(), (std::vector<uint32_t>{2001u, 2002u, 2200u})) << "what came before stands first";
}

// The bus thread reads a datagram some microseconds after it was sent, so
// a caller that comes in at once finds it in the socket, or being read, or
// held: in every case it is queued ahead of anything the caller does.  A
// peer that connects and sends at once is still waiting to be accepted.
TEST_F(Host, WhatWasSentJustBeforeACallIsQueuedWhoeverHasReadIt)
{
    KzmHostShutdown(); // what the caller does not queue stays held
    RawPeer peer = Connect();
    for (int round = 0; round < 500; ++round) {
        KzmHostLeave();
        ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2001, Bytes(7, 'r'))));
        KzmHostEnter();
        ASSERT_EQ(Seen(), static_cast<size_t>(round + 1)) << "sent before the call, handled before it, round "
                                                          << round;
        ASSERT_TRUE(peer.Recv(5000).has_value()) << "its verdict";
    }
    for (int round = 0; round < 50; ++round) {
        KzmHostLeave();
        RawPeer fresh(path);
        ASSERT_TRUE(fresh.connected());
        ASSERT_TRUE(fresh.Send(SendFrame(P->nPid, 2002, Bytes(7, 'f'))));
        KzmHostEnter();
        ASSERT_EQ(Seen(), static_cast<size_t>(500 + round + 1))
            << "sent on a new connection before the call, handled before it, round " << round;
        EXPECT_EQ(Types().back(), 2002u);
    }
}

// Once it has served a message the service sleeps again (or, with
// QVTKZM_SERVICE_SPIN_US, looks for the next one for a moment only).
TEST_F(Host, AnIdleServiceSpendsNoProcessorTime)
{
    RawPeer peer = Connect();
    KzmHostLeave();
    for (uint32_t type : {2000u, 2001u}) {
        ASSERT_TRUE(peer.Send(SendFrame(P->nPid, type, Bytes(7, 'i'))));
        ASSERT_TRUE(peer.Recv(5000).has_value());
    }
    ASSERT_TRUE(ServiceRuns(2));
    clockid_t clock{};
    {
        std::lock_guard<std::mutex> lock(runs.m);
        ASSERT_EQ(pthread_getcpuclockid(runs.thread, &clock), 0);
    }
    auto cpu = [&] {
        timespec ts{};
        clock_gettime(clock, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    auto idleFor300ms = [&] {
        std::this_thread::sleep_for(50ms); // far beyond its look for more
        const auto before = cpu();
        std::this_thread::sleep_for(300ms);
        return cpu() - before;
    };
    EXPECT_LT(idleFor300ms(), 30ms) << "the service spun while idle";

    // An interrupt the procedure survives (it traps HALT), then a ring with
    // nothing left to run (a call took the message first): the service
    // sleeps again all the same.
    struct sigaction trap {};
    trap.sa_handler = [](int) {};
    sigemptyset(&trap.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &trap, nullptr), 0);
    KzmHostEnter(); // puts the kernel's handler in front of the program's
    KzmHostLeave();
    ASSERT_EQ(raise(SIGINT), 0);
    kzm::ServiceRing();
    EXPECT_LT(idleFor300ms(), 30ms) << "the service spun after an interrupt and an empty ring";
    KzmHostEnter();
}

// QVTKZM_SERVICE_SPIN_US sets that moment, for the bench; what is not a
// number of microseconds in its range is said, and the default holds.
class SpinSetting : public BusTest {};

TEST_F(SpinSetting, AValueOutOfItsRangeIsSaidAndTheDefaultHolds)
{
    struct Case {
        const char *value;
        bool        refused;
    } const cases[] = {{"0", false}, {"250", false}, {"10000", false}, {"", true},
                       {"-5", true}, {"10001", true}, {"12us", true}, {" 7", true}};
    Publish();
    for (const Case &c : cases) {
        KzmHostShutdown();
        Unpublish();
        KzmTraceClear();
        setenv("QVTKZM_SERVICE_SPIN_US", c.value, 1);
        Publish();
        unsetenv("QVTKZM_SERVICE_SPIN_US");
        ASSERT_TRUE(kzm::ServiceRunning()) << c.value;
        EXPECT_EQ(TraceHas("is not a number of microseconds"), c.refused) << "'" << c.value << "'";
    }
}

TEST_F(Host, BetweenCallersTheServiceRunsTheProcessForEachMessageThatArrives)
{
    ASSERT_TRUE(kzm::ServiceRunning());
    pid self = 0;
    RawPeer peer = Connect(&self);
    KzmHostLeave();
    for (uint32_t type : {2000u, 2001u, 2002u}) {
        ASSERT_TRUE(peer.Send(SendFrame(P->nPid, type, Bytes(7, 'x'))));
        auto status = peer.Recv(5000);
        EXPECT_EQ(status, (Bytes{0x83, 0, 0, 0, 0, 0x02, 0, 0})) << "queued with no caller around";
    }
    EXPECT_TRUE(ServiceRuns(3)) << "the process ran for its messages";
    KzmHostEnter();
    EXPECT_EQ(runs.types, (std::vector<uint32_t>{2000, 2001, 2002}));
    EXPECT_FALSE(pthread_equal(runs.thread, pthread_self())) << "on the service's thread";
    EXPECT_FALSE(runs.overlapped.load());
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGALRM, SIGPIPE})
        EXPECT_EQ(sigismember(&runs.blocked, sig), 1) << "signal " << sig << " is not blocked";
}

TEST_F(Host, WhatACallerLeavesQueuedIsRunByTheServiceOnceItHasReturned)
{
    QUEUEMSG(GETMSG(2001, 7, P, 1, "test", 1), &P->rmqInternal, P, 1, "test", 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Seen(), 0u) << "not while the caller holds the host";
    KzmHostLeave();
    EXPECT_TRUE(ServiceRuns(1));
    KzmHostEnter();
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(Host, TheServiceAndCallersNeverRunTheProcessAtOnce)
{
    RawPeer peer = Connect();
    KzmHostLeave();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        // A caller that keeps coming in and running the process itself.
        while (!stop) {
            KzmHostEnter();
            RecordingEntry(P);
            KzmHostLeave();
        }
    });
    constexpr size_t kMessages = 300;
    for (size_t i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2001, Bytes(7, 'c'))));
        ASSERT_TRUE(peer.Recv(5000).has_value());
    }
    EXPECT_TRUE(ServiceRuns(kMessages));
    stop = true;
    caller.join();
    KzmHostEnter();
    EXPECT_EQ(runs.types.size(), kMessages) << "each message handled once";
    EXPECT_FALSE(runs.overlapped.load()) << "two runners were in the process at once";
}

TEST_F(Host, ShutdownStopsTheThreadAndTheNextBusStartsANewOne)
{
    const size_t withService = ThreadsOfThisProcess();
    KzmHostShutdown(); // from a caller that holds the host, as at unload
    EXPECT_FALSE(kzm::ServiceRunning());
    EXPECT_EQ(ThreadsOfThisProcess(), withService - 1);
    Unpublish();
    Publish();
    EXPECT_TRUE(kzm::ServiceRunning());
    EXPECT_EQ(ThreadsOfThisProcess(), withService);
    KzmHostLeave();
    KzmHostShutdown(); // and from one that does not
    EXPECT_FALSE(kzm::ServiceRunning());
    KzmHostEnter();
}

// A fork waits for no lock, and the child, whose copy of the kernel is
// the parent's, is refused at once: it must not run the parent's process.
TEST_F(Host, AForkedChildHasNoServiceAndIsRefusedAtOnce)
{
    auto child = [] {
        if (kzm::ServiceRunning())
            return 1;
        if (!KzmHostInherited())
            return 2;
        if (KzmHostEnter() != KZM_HOST_INHERITED)
            return 3;
        KzmHostLeave(); // harmless
        return 0;
    };
    EXPECT_EQ(InChild(child, [] {}), 0) << "forked by a caller that holds the host";
    EXPECT_FALSE(KzmHostInherited());
    KzmHostLeave();
    // The service holds the host now and then; the fork does not wait for it.
    EXPECT_EQ(InChild(child, [] {}), 0) << "forked while the service may hold the host";
    EXPECT_EQ(KzmHostEnter(), KZM_HOST_ENTERED);
}

TEST(HostWithoutBus, HasNoServiceThread)
{
    setenv("QVTKZM_BUS", "off", 1);
    qvt::test::HostLock lock;
    procnode *P = GETEXTPROCNODE();
    ASSERT_EQ(CREATERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", 4, &P->nPid, P, 1, "test", 1),
              KZM_RECORD_OK);
    EXPECT_FALSE(kzm::ServiceRunning());
    EXPECT_EQ(ThreadsOfThisProcess(), 1u);
    DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", P, 1, "test", 2);
    RETPROCNODE(P);
}

} // namespace
