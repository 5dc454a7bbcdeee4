// The bus under load, end to end: regina hosts the RXR process, other
// programs (threads of this test, through the bus client and raw sockets)
// send while the procedure makes its calls.  The trace file of the process
// counts what the kernel took from the bus and what the process handled.
#include <gtest/gtest.h>

#include <kzmclient.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus_session.h"
#include "rexx_session.h"
#include "support/busfd.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::ResidentKb;
using qvt::faults::BusSession;
using qvt::faults::RexxSession;
using qvt::test::RsdSim;
namespace bus = kzm::bus;

namespace {

using qvt::test::ExpandTraceRepeats;
using qvt::test::ReadFile;
using qvt::test::CountOf;

using Bytes = std::vector<uint8_t>;

// The trace file holds every record of a flood.
const std::map<std::string, std::string> kBigTrace = {{"QVTKZM_TRACE_MAX", std::to_string(1ull << 31)}};

Bytes Payload(const std::string &text, size_t size)
{
    Bytes b(text.begin(), text.end());
    b.resize(size, 0);
    return b;
}

TEST(FaultBusLoad, TenThousandNotificationsWhileRequestsRunNoneLostNoneTwice)
{
    BusSession s(kBigTrace);
    ASSERT_EQ(s.rexx->call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(s.rexx->call("RSDSetup|COM1"), "0");

    constexpr int kNotes = 10000;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    int batches = 0;
    std::mutex m;
    std::condition_variable batchDone;
    std::thread sender([&] {
        try {
            pid rxr = 0;
            bus::Client c = s.Connect(rxr);
            for (int i = 1; i <= kNotes; ++i) {
                // Half way, the sender waits for two batches of requests, so
                // the requests run between notifications however fast the
                // sends go.
                if (i == kNotes / 2) {
                    std::unique_lock<std::mutex> lock(m);
                    batchDone.wait_for(lock, std::chrono::seconds(60), [&] { return batches >= 2; });
                }
                char text[16];
                std::snprintf(text, sizeof text, "N%08d", i);
                try {
                    c.Send(rxr, 2000, Payload(text, 14));
                } catch (const bus::Error &) {
                    ++refused;
                }
            }
            c.Send(rxr, 2002, Payload("K3Y123", 7));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "sender: " << e.what();
        }
        done = true;
    });
    for (int n = 0; !done && n < 2000; ++n) {
        ASSERT_EQ(s.rexx->line("loop 50 0 RSDLocalSignon|secret"), "loop 50 bad 0 last 0");
        std::lock_guard<std::mutex> lock(m);
        ++batches;
        batchDone.notify_one();
    }
    sender.join();
    EXPECT_EQ(refused.load(), 0);
    // What came last is what the process holds: RSDAuth answers with the
    // time stamp it used.
    std::string file = s.sim.dir() + "/doc.txt";
    std::ofstream(file) << "text\n";
    ASSERT_EQ(s.rexx->call("RSDBlockWait|-1"), "0");
    EXPECT_EQ(s.rexx->call("RSDAuth|" + file), "N00010000");
    EXPECT_EQ(s.rexx->finish(), 0) << s.rexx->errors();

    std::string t = ExpandTraceRepeats(ReadFile(s.trace));
    EXPECT_EQ(CountOf(t, "BUS SEND type=2000 "), static_cast<size_t>(kNotes)) << "taken from the bus once each";
    EXPECT_EQ(CountOf(t, "RECEIVENEXTMSG type=2000 "), static_cast<size_t>(kNotes)) << "handled once each";
    EXPECT_EQ(CountOf(t, "input=2000 "), static_cast<size_t>(kNotes)) << "dispatched once each";
    EXPECT_EQ(CountOf(t, "BUS refused"), 0u);
    EXPECT_GT(batches, 1) << "the requests ran while the notifications came";
}

// A raw peer that sends one frame after another without waiting, until
// its socket takes no more, then collects the answers.
struct Flooder {
    int    fd = -1;
    size_t sent = 0, ok = 0, full = 0, other = 0;

    explicit Flooder(const std::string &path)
    {
        fd = qvt::test::ConnectToBus(path, SOCK_NONBLOCK);
    }
    ~Flooder()
    {
        if (fd >= 0)
            close(fd);
    }
    // At most `most` frames: fewer than the socket could hold answers for,
    // so that the kernel can always answer, read or not.
    void Fill(const Bytes &frame, size_t most)
    {
        while (sent < most && send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            ++sent;
    }
    bool Answered() const { return ok + full + other >= sent; }
    // Reads what waits; false when the kernel closed the connection.
    bool Take()
    {
        for (;;) {
            uint8_t buf[64];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0)
                return false;
            if (buf[0] == bus::OP_HELLO)
                continue;
            if (n == 8 && buf[0] == bus::OP_STATUS && buf[5] == bus::OP_SEND)
                ++(buf[6] == static_cast<uint8_t>(bus::Status::Ok)          ? ok
                   : buf[6] == static_cast<uint8_t>(bus::Status::QueueFull) ? full
                                                                             : other);
            else
                ++other;
        }
    }
};

// Reads the answers of all peers at once, as peers that keep up do: a peer
// that does not read is put off by the kernel.
void CollectAll(std::vector<std::unique_ptr<Flooder>> &peers, std::chrono::steady_clock::time_point deadline)
{
    std::vector<Flooder *> open;
    for (auto &p : peers)
        open.push_back(p.get());
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (Flooder *p : open)
            fds.push_back(pollfd{p->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        std::vector<Flooder *> still;
        for (size_t i = 0; i < open.size(); ++i) {
            bool alive = fds[i].revents == 0 || open[i]->Take();
            if (alive && !open[i]->Answered())
                still.push_back(open[i]);
        }
        open = still;
    }
}

TEST(FaultBusLoad, AFloodBeyondTheQueueIsRefusedWithATraceAndNothingIsHeld)
{
    BusSession s(kBigTrace);
    ASSERT_EQ(s.rexx->call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(s.rexx->call("RSDSetup|COM1"), "0");
    // The kernel answers the lookup while the procedure makes calls.
    pid rxr = 0;
    std::atomic<bool> found{false};
    std::thread finder([&] {
        bus::Client c = s.Connect(rxr);
        found = true;
    });
    while (!found)
        ASSERT_EQ(s.rexx->call("RSDBlockWait|-1"), "0");
    finder.join();
    ASSERT_NE(rxr, 0u);
    ASSERT_EQ(s.rexx->call("RSDBlockWait|-1"), "0"); // the finder's connection is gone

    // While the procedure is in a call nothing takes from the bus: the
    // peers' frames pile up in their sockets, more than the process's queue
    // takes.  The device answers this call late, after the peers are done.
    Bytes frame = {bus::OP_SEND, 0, 0, 0, 0}; // request id 0
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<uint8_t>(rxr >> (8 * i)));
    Bytes header(38, 0);
    uint32_t type = 2002, length = 7;
    std::memcpy(header.data() + 26, &type, 4);
    std::memcpy(header.data() + 34, &length, 4);
    frame.insert(frame.end(), header.begin(), header.end());
    Bytes key = Payload("FLOOD1", 7);
    frame.insert(frame.end(), key.begin(), key.end());

    std::vector<std::unique_ptr<Flooder>> peers;
    s.sim.rule("Q:delay=3000,once");
    std::thread sleeper([&] { EXPECT_EQ(s.rexx->call("RSDLocalSignon|secret", 30), "0"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the call is under way
    size_t sent = 0;
    for (size_t i = 0; i + 4 < bus::kMaxPeers; ++i) {
        peers.push_back(std::make_unique<Flooder>(s.busPath));
        ASSERT_GE(peers.back()->fd, 0) << "peer " << i;
        peers.back()->Fill(frame, 200);
        sent += peers.back()->sent;
    }
    sleeper.join();
    ASSERT_GT(sent, bus::kMaxQueuedMessages) << "the peers could not pile up enough";
    long rssBefore = ResidentKb(s.rexx->pid());

    // When the call returns, one turn over the bus takes the flood: what the
    // queue holds, and no more.
    std::thread collector([&] { CollectAll(peers, std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.rexx->call("RSDBlockWait|-1", 120), "0");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(s.rexx->call("RSDBlockWait|-1"), "0");
    collector.join();
    long rssAfter = ResidentKb(s.rexx->pid());
    EXPECT_EQ(s.rexx->call("RSDLocalSignon|secret"), "0") << "the process goes on serving";
    EXPECT_EQ(s.rexx->finish(), 0) << s.rexx->errors();

    size_t ok = 0, full = 0, other = 0;
    for (auto &p : peers) {
        ok += p->ok;
        full += p->full;
        other += p->other;
    }
    std::string t = ExpandTraceRepeats(ReadFile(s.trace));
    EXPECT_EQ(ok + full, sent) << "every frame answered";
    EXPECT_EQ(other, 0u);
    EXPECT_GT(full, 0u) << "nothing was refused";
    EXPECT_EQ(CountOf(t, "RECEIVENEXTMSG type=2002 "), ok) << "handled: exactly those taken";
    EXPECT_EQ(CountOf(t, "the receiver's queue is full"), full) << "each refusal is traced";
    EXPECT_EQ(CountOf(t, "disconnected"), 0u) << "the peers kept up";
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "kB: the flood is not held";
    RecordProperty("flood", std::to_string(sent) + " sent, " + std::to_string(ok) + " taken, " +
                                std::to_string(full) + " refused in " + std::to_string(ms) + " ms");
}

} // namespace

namespace {

// A second kernel that finds the bus in use goes on without one; it must
// not wait for the first one, even when that one is busy in a long call and
// its peers' slots are all taken (the bus thread serves them during the
// call: connections beyond the slots are refused at once, or wait in the
// queue while it fills).
TEST(FaultBusLoad, ASecondKernelDoesNotWaitForABusThatIsNotServed)
{
    BusSession first(kBigTrace);
    ASSERT_EQ(first.rexx->call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(first.rexx->call("RSDSetup|COM1"), "0");
    first.sim.rule("Q:delay=4000,once");
    std::thread sleeper([&] { EXPECT_EQ(first.rexx->call("RSDLocalSignon|secret", 30), "0"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the call is under way
    std::vector<int> waiting;
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, first.busPath.c_str(), sizeof a.sun_path - 1);
        bool queued = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        waiting.push_back(fd);
        if (!queued)
            break; // the queue of connections is full
    }
    EXPECT_GE(waiting.size(), size_t{kzm::bus::kMaxPeers}) << "the slots were not all taken";

    RexxSession second({{"QVTRXR_COM1", first.sim.devicePath()}, {"QVTKZM_BUS", first.busPath}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.call("InitializeRsdRxApi", 30), "0");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000) << "the second kernel waited for the first one's bus";
    EXPECT_EQ(second.finish(), 0) << second.errors();
    sleeper.join();
    for (int fd : waiting)
        close(fd);
}

} // namespace
