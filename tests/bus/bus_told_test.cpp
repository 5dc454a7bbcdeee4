// A program on the bus is told what became of what it sent, up to the
// end: one cut off for not reading its answers gets a last STATUS that
// says why before the connection closes.
#include "bustest.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "kzmbusframe.h"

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

} // namespace
