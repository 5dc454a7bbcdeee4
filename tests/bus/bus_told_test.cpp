// A program on the bus is told what became of what it sent, up to the
// end: a request that was taken but will get no answer is told so under
// its id, with the receiver's reason, and the report counts it; one cut off
// for not reading its answers gets a last STATUS that says why before the
// connection closes.
#include "bustest.h"

#include <cerrno>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>

#include "kzmbusframe.h"
#include "support/paths.h"

namespace {

using namespace bustest;
namespace bus = kzm::bus;

Bytes PostFrame(const std::string &record, uint32_t type, const Bytes &payload, uint32_t id)
{
    bus::WireHeader h{};
    h.type = type;
    h.length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out;
    bus::EncodePost(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(record.data()), record.size()),
                    h, payload, false, id);
    return out;
}

class Told : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }
};

// The next frame of peer, decoded into f (its bytes kept in keep).
bool NextFrame(RawPeer &peer, Bytes &keep, bus::Frame &f, int ms = 5000)
{
    std::optional<Bytes> got = peer.Recv(ms);
    if (!got || got->empty())
        return false;
    keep = *got;
    return bus::DecodeFrame(keep, f) == bus::Status::Ok;
}

std::map<std::string, std::string> Report(const std::string &path)
{
    bus::Client c = bus::Client::Connect({path, std::chrono::milliseconds(5000)});
    std::map<std::string, std::string> out;
    std::istringstream in(c.Query());
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

TEST_F(Told, ARequestThatGetsNoAnswerIsToldSoUnderItsIdAndNoLongerCountsAgainstItsBound)
{
    KzmLimitFromBus(2003, 1, 8);
    RawPeer peer = Connect();
    const Bytes request = {3, 0, 'a', 'b', 'c'};
    Bytes keep;
    bus::Frame f;

    ASSERT_TRUE(peer.Send(PostFrame("RXRPIDID", 2003, request, 41)));
    ASSERT_TRUE(NextFrame(peer, keep, f));
    EXPECT_EQ(f.op, bus::OP_STATUS);
    EXPECT_EQ(f.id, 41u);
    EXPECT_EQ(f.status, 0) << "taken";
    // One at a time from a program: the next is busy while this one is
    // held or in hand, and the program is not idle meanwhile.
    ASSERT_TRUE(peer.Send(PostFrame("RXRPIDID", 2003, request, 42)));
    ASSERT_TRUE(NextFrame(peer, keep, f));
    EXPECT_EQ(static_cast<bus::Status>(f.status), bus::Status::Waiting);
    EXPECT_EQ(kzm::NextIdleDeadline(), std::nullopt) << "a peer whose request is held falls idle";
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kzm::NextIdleDeadline(), std::nullopt) << "a peer whose request is in hand falls idle";

    // Bytes outside printable ASCII in a reason reach the peer as text.
    KzmBusUnanswered(P, m, "the device answered status 013 [31m");
    ASSERT_TRUE(NextFrame(peer, keep, f));
    EXPECT_EQ(f.op, bus::OP_STATUS);
    EXPECT_EQ(f.answered, bus::OP_POST) << "the op of the request";
    EXPECT_EQ(f.id, 41u) << "the id of the request";
    EXPECT_EQ(static_cast<bus::Status>(f.status), bus::Status::Unanswered);
    EXPECT_EQ(std::string(f.reason.begin(), f.reason.end()),
              "the device answered status 013 \\x1b[31m");
    // Said once: a second word on the same request is not sent.
    KzmBusUnanswered(P, m, "again");
    EXPECT_EQ(peer.Recv(100), std::nullopt);

    // Done with, as far as the program can tell: its next request is taken
    // while the first is still in the process's hands.
    ASSERT_TRUE(peer.Send(PostFrame("RXRPIDID", 2003, request, 43)));
    ASSERT_TRUE(NextFrame(peer, keep, f));
    EXPECT_EQ(f.id, 43u);
    EXPECT_EQ(f.status, 0) << "taken";
    RETMSG(m, P, 1, "test", 1);
    msgheader *next = Take();
    ASSERT_NE(next, nullptr);
    RETMSG(next, P, 1, "test", 1); // handled, and not failed: served
    ASSERT_TRUE(peer.Send(SendFrame(999999, 2000, Text("x"))));
    ASSERT_TRUE(NextFrame(peer, keep, f));
    EXPECT_EQ(static_cast<bus::Status>(f.status), bus::Status::NoSuchProcess);

    // A message of a local process has no one on the bus to tell.
    msgheader *local = GETMSG(2003, 5, P, 1, "test", 1);
    KzmBusUnanswered(P, local, "nobody hears this");
    RETMSG(local, P, 1, "test", 1);

    std::map<std::string, std::string> r = Report(path);
    EXPECT_EQ(r["requests_failed"], "1");
    EXPECT_EQ(r["requests_served"], "1");
    EXPECT_EQ(r["requests_refused"], "2") << "the busy one and the one to nobody";
    EXPECT_EQ(r["last_service_failure.request"], "type 2000 from process " + std::to_string(getpid()))
        << "the last failure: the message to nobody";
    EXPECT_NE(r["last_service_failure.reason"].find("no such process"), std::string::npos);
    EXPECT_FALSE(r["last_service_failure.since_ms"].empty());
}

TEST_F(Told, APeerThatPostsAThousandTimesWithoutReadingGetsALastStatusSayingWhy)
{
    RawPeer peer = Connect();
    const Bytes stamp = Text(std::string("202612221200") + '\0' + '\0');
    // A thousand posts, none of their verdicts read.  The kernel reads them
    // as they come; once the peer's socket is full of verdicts it is cut
    // off, and later posts find the connection closed.
    int sent = 0;
    for (uint32_t id = 1; id <= 1000; ++id) {
        Bytes frame = PostFrame("RXRPIDID", 2000, stamp, id);
        bool taken = peer.Send(frame);
        while (!taken && errno == EAGAIN) {
            pollfd p{peer.fd(), POLLOUT, 0};
            poll(&p, 1, 100);
            taken = peer.Send(frame);
        }
        if (!taken) {
            EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
            break;
        }
        ++sent;
    }
    EXPECT_GT(sent, 100);

    int verdicts = 0;
    std::optional<Bytes> last;
    for (;;) {
        std::optional<Bytes> f = peer.Recv(5000);
        ASSERT_TRUE(f.has_value()) << "the connection was neither answered nor closed";
        if (f->empty())
            break; // closed
        bus::Frame d;
        ASSERT_EQ(bus::DecodeFrame(*f, d), bus::Status::Ok);
        if (d.op == bus::OP_STATUS && d.answered == bus::OP_POST && d.status == 0) {
            EXPECT_EQ(d.id, static_cast<uint32_t>(verdicts + 1)) << "verdicts in order";
            EXPECT_EQ(last, std::nullopt) << "a verdict after the last word";
            ++verdicts;
            continue;
        }
        last = *f;
    }
    ASSERT_TRUE(last.has_value()) << "closed without a word after " << verdicts << " verdicts";
    bus::Frame d;
    ASSERT_EQ(bus::DecodeFrame(*last, d), bus::Status::Ok);
    EXPECT_EQ(d.op, bus::OP_STATUS);
    EXPECT_EQ(d.answered, 0) << "the connection's own status";
    EXPECT_EQ(static_cast<bus::Status>(d.status), bus::Status::Unread);
    const std::string reason(d.reason.begin(), d.reason.end());
    EXPECT_NE(reason.find("left unread"), std::string::npos) << reason;
    EXPECT_GT(verdicts, 100) << "a socket's buffer holds a few hundred";
    EXPECT_LT(verdicts, sent) << "it was cut off before it had all";
    EXPECT_TRUE(TraceHas("it leaves what it is sent unread"));
    EXPECT_EQ(Stats().peers, 0u);
    // What it sent before it was cut off stays delivered.
    size_t taken = 0;
    while (msgheader *m = Take()) {
        ++taken;
        RETMSG(m, P, 1, "test", 1);
    }
    EXPECT_GE(taken, static_cast<size_t>(verdicts));
}

// A bus that serves as many programs as it will: kzmsend says busy (exit
// 6) every time, at its time limit, its connection never taken and nothing
// of it sent (the kernel leaves connections beyond its peers waiting to be
// accepted).
TEST_F(Told, KzmsendOnAFullBusSaysBusyEveryTime)
{
    std::vector<RawPeer> peers;
    for (size_t i = 0; i < bus::kMaxPeers; ++i) {
        peers.emplace_back(path);
        ASSERT_TRUE(peers.back().connected()) << i;
    }
    ASSERT_TRUE(PumpUntil([&] { return Stats().peers == bus::kMaxPeers; }));
    const std::vector<std::vector<std::string>> commands = {
        {"timestamp", "202612221200"},
        {"status"},
        {"authenticate", "1b7e7e417d1b7e7e7d"},
    };
    for (int round = 0; round < 40; ++round) {
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(command[0] + ", round " + std::to_string(round));
            std::vector<std::string> argv = {qvt::test::BinDir() + "/kzmsend", "--bus", path,
                                             "--timeout", "0.1"};
            argv.insert(argv.end(), command.begin(), command.end());
            ProcessRun r = RunPumping(argv, {}, [&] { Pump(); }, 10000);
            ASSERT_EQ(r.status, 6) << r.err;
            EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(Queued(), 0u) << "nothing of a refused connection reached the process";
}

} // namespace
