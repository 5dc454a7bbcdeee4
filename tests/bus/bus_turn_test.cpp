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

} // namespace
