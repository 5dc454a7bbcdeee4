// A caller's turn: what its entry asks of the system, and what an interrupt
// does to it.  A call on which nothing happened reads no descriptor; an
// interrupt ends the turn it came in and no later one, however the
// interrupts fall around the turns' starts.
#include "bustest.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "kzmbusframe.h"

namespace {

using namespace bustest;
using namespace std::chrono_literals;

// The read system calls this thread has made so far (the "syscr" of
// /proc/thread-self/io); -1 when the system does not count them.
long long ReadsOfThisThread()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// An entry point that gives back every message it finds, and counts them.
std::atomic<uint64_t> g_handled{0};
uint16_t CountingEntry(procnode *P)
{
    while (msgheader *m = DEQUEUEMSG(&P->rmqInternal, P, 1, "test", __LINE__)) {
        g_handled.fetch_add(1);
        RETMSG(m, P, 1, "test", __LINE__);
    }
    return 0;
}

class Turns : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
        // A handler of the program's own, as the interpreter has: the
        // kernel's stands in front of it at the first entry.
        struct sigaction trap {};
        trap.sa_handler = [](int) {};
        sigemptyset(&trap.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &trap, &saved), 0);
        KzmHostLeave();
        KzmHostEnter();
    }
    void TearDown() override
    {
        P->nExt.rWinExt.gpEntryPoint = nullptr;
        while (msgheader *m = Take())
            RETMSG(m, P, 1, "test", __LINE__);
        BusTest::TearDown();
        sigaction(SIGINT, &saved, nullptr);
    }
    struct sigaction saved {};
};

TEST_F(Turns, AnInterruptEndsTheTurnItCameInAndNoOther)
{
    const int fd = KzmHostWakeFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(KzmHostInterrupted());
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(KzmHostInterrupted());
    EXPECT_TRUE(Readable(fd)) << "an interrupted turn keeps its descriptor readable";

    KzmHostLeave();
    KzmHostEnter();
    EXPECT_FALSE(KzmHostInterrupted()) << "the next turn";
    EXPECT_FALSE(Readable(fd));

    KzmHostLeave();
    ASSERT_EQ(raise(SIGINT), 0); // between two turns: neither's
    KzmHostEnter();
    EXPECT_FALSE(KzmHostInterrupted());
    EXPECT_FALSE(Readable(fd));
    KzmHostLeave();
    KzmHostEnter();
    EXPECT_FALSE(KzmHostInterrupted());
    EXPECT_FALSE(Readable(fd));
}

// The entry's look at the interrupt is two counts in memory; the
// descriptor is read only after an interrupt came.  A peer is connected,
// as when another program has the service open.
TEST_F(Turns, ATurnOnWhichNothingHappenedReadsNoDescriptor)
{
    RawPeer peer = Connect();
    if (ReadsOfThisThread() < 0)
        GTEST_SKIP() << "/proc/thread-self/io does not count read system calls here";
    auto readsOf = [](int turns) {
        const long long before = ReadsOfThisThread();
        for (int i = 0; i < turns; ++i) {
            KzmHostLeave();
            KzmHostEnter();
        }
        return ReadsOfThisThread() - before;
    };
    const long long ofTheCount = readsOf(0); // what reading the count itself takes
    EXPECT_EQ(readsOf(1000), ofTheCount) << "1000 turns with nothing to read";

    ASSERT_EQ(raise(SIGINT), 0);
    KzmHostLeave();
    KzmHostEnter();
    EXPECT_FALSE(KzmHostInterrupted());
    EXPECT_EQ(readsOf(1000), ofTheCount) << "once the ring is taken, nothing is read again";
}

// Interrupts whose handler runs on another thread, at any moment of the
// turns' starts, the handler's rings racing the emptying: whatever the
// timing, once they stop the next turn is not interrupted and leaves the
// descriptor empty, and so does every turn after it.
TEST_F(Turns, AStormOfInterruptsLeavesNoRingForALaterTurn)
{
    const int fd = KzmHostWakeFd();
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 400; ++round) {
        std::atomic<bool> stop{false};
        auto interrupter = [&] {
            while (!stop)
                raise(SIGINT); // the handler runs on this thread
        };
        std::thread storm(interrupter), storm2(interrupter);
        for (int i = 0; i < 500; ++i) {
            KzmHostLeave();
            KzmHostEnter();
        }
        stop = true;
        storm.join();
        storm2.join();
        for (int turn = 0; turn < 3; ++turn) {
            KzmHostLeave();
            KzmHostEnter();
            ASSERT_FALSE(KzmHostInterrupted()) << "round " << round << ", turn " << turn;
            ASSERT_FALSE(Readable(fd)) << "a ring left behind, round " << round << ", turn " << turn;
        }
    }
}

// The order rule under fire: a peer sends without a pause while calls come
// one after another, the bus thread reading on its own meanwhile.  Every
// message whose send had returned when a call began is handled before the
// call's own work, whoever read it: the bus thread, the call's look, or
// neither yet.
TEST_F(Turns, WhatWasSentBeforeEachOfThousandsOfCallsIsHandledBeforeItWhilePeersSendOn)
{
    g_handled = 0;
    P->nExt.rWinExt.gpEntryPoint = CountingEntry;
    constexpr int kPeers = 4;
    constexpr uint64_t kMessages = 8000, kCalls = 3000;
    std::vector<RawPeer> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(Connect());
    static const char name[] = "RXRPIDID";
    kzm::bus::WireHeader h{};
    h.type = 2001;
    h.length = 7;
    std::vector<uint8_t> post;
    kzm::bus::EncodePost(post, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(name), 8), h,
                         Bytes(7, 'n'));
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> stop{false}, refused{false};
    // Each peer has one message on its way at a time, counted once its send
    // has returned and before its verdict: the call's look races the bus
    // thread's reads of those.  At most a hundred wait to be handled, so that
    // the process's queue never fills.
    auto send = [&](RawPeer &peer) {
        while (!stop) {
            if (sent.load() - g_handled.load() >= 100) {
                std::this_thread::sleep_for(50us);
                continue;
            }
            if (!peer.Send(post)) {
                refused = true;
                return;
            }
            sent.fetch_add(1);
            std::optional<Bytes> verdict = peer.Recv(5000);
            if (!verdict || verdict->size() < 7 || verdict->at(6) != 0) {
                refused = true;
                return;
            }
        }
    };
    std::vector<std::thread> senders;
    for (RawPeer &peer : peers)
        senders.emplace_back(send, std::ref(peer));
    // Calls come some microseconds apart, the messages some tens: each lands
    // somewhere among the calls.
    const auto end = std::chrono::steady_clock::now() + 60s;
    uint64_t calls = 0, missed = 0, before = 0, handled = 0;
    while ((sent.load() < kMessages || calls < kCalls) && !refused && std::chrono::steady_clock::now() < end) {
        KzmHostLeave(); // the service runs what comes between the calls
        before = sent.load();
        KzmHostEnter();
        handled = g_handled.load();
        ++calls;
        if (handled < before) {
            missed = calls;
            break;
        }
    }
    stop = true;
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(missed, 0u) << "call " << missed << ": " << before << " sent before it, " << handled
                          << " handled before it";
    EXPECT_FALSE(refused) << "a message was not taken";
    EXPECT_GE(sent.load(), kMessages) << "the peers hardly sent while the calls came";
    EXPECT_GE(calls, kCalls) << "the calls hardly came while the peers sent";
}

} // namespace
