// Peers speaking raw frames to a kernel whose node stands for the RXR
// process: lookups, messages both ways, and everything that is refused.
#include "bustest.h"

#include "support/otheruser.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bustest;
using kzm::bus::kMaxFrame;
using kzm::bus::kMaxPayload;

// Tests on this fixture act as both sides: a RawPeer writes and reads the bytes of frames, and the
// test's own node receives or sends through the kernel's calls. Pump lets the kernel side take its
// turn, so a reply or a queued message is looked for after it.
class Bus : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
        ASSERT_TRUE(Stats().listening);
    }

    // A STATUS that answers request id 0 and gives no reason.
    static Bytes Status(uint8_t op, kzm::bus::Status s) { return {0x83, 0, 0, 0, 0, op, static_cast<uint8_t>(s), 0}; }

    // Disposes of everything queued for the node.
    void Discard()
    {
        while (msgheader *m = Take())
            RETMSG(m, P, 0, "test", 1);
    }
};

TEST_F(Bus, LookupsAreAnsweredInTheTurnThatAcceptsThePeer)
{
    // The peer is opened directly and not through Connect, which would wait for the greeting and
    // so have the kernel accept it too early for this test.
    RawPeer peer(path);
    ASSERT_TRUE(peer.connected());
    // Sent before the kernel has even accepted the connection.
    ASSERT_TRUE(peer.Send(LookupFrame(std::string("RXRPIDID", 9))));
    ASSERT_TRUE(peer.Send(LookupFrame("RXRPIDID")));
    ASSERT_TRUE(peer.Send(LookupFrame("NOSUCH")));
    // A single turn has to accept the peer, greet it and deal with the three requests already
    // waiting, and the replies must come in that order.
    Pump();

    auto hello = peer.Recv();
    ASSERT_TRUE(hello && hello->size() == 10 && (*hello)[0] == 0x81);
    // The found reply is the op 0x82, a request id of four bytes, a length of two bytes, low byte
    // first, and then the record's value. For the 4-byte pid that is 5 + 2 + 4 = 11 bytes, with
    // the value at offset 7.
    Bytes found = {0x82, 0, 0, 0, 0, 4, 0};
    found.resize(11);
    std::memcpy(found.data() + 7, &P->nPid, 4);
    EXPECT_EQ(peer.Recv(), found) << "the name with its NUL, as the system stores it";
    EXPECT_EQ(peer.Recv(), found) << "the name without the NUL finds it too";
    EXPECT_EQ(peer.Recv(), Status(0x01, kzm::bus::Status::NotFound));
    EXPECT_TRUE(TraceHas("BUS LOOKUP name=RXRPIDID by peer pid=" + std::to_string(Get32(*hello, 2)) +
                         ": length=4"));
}

TEST_F(Bus, APeersPidIsItsOwnInTheKernelsPidSpace)
{
    pid a = 0, b = 0;
    RawPeer pa = Connect(&a), pb = Connect(&b);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, P->nPid);
    EXPECT_EQ(KzmFindProcNode(a), nullptr) << "a peer is no local node";
    // The node is made while both peers are connected, which shows that pids handed to peers are
    // also kept from new local nodes.
    procnode *N = GETEXTPROCNODE();
    EXPECT_NE(N->nPid, a);
    EXPECT_NE(N->nPid, b);
    RETPROCNODE(N);
    EXPECT_EQ(Stats().peers, 2u);
}

TEST_F(Bus, ASendArrivesWithTheFieldsOfItsFrameAndThePeersPid)
{
    pid self = 0;
    RawPeer peer = Connect(&self);

    // The peer fills fields that are the kernel's: they are overwritten.
    Bytes frame = {0x02, 0, 0, 0, 0};
    // This pid, which stands before the header, decides who gets the message. The 12345 in the
    // header's own receiver field has no effect, as the checks on npReceiver show.
    Put32(frame, P->nPid);
    Header h;
    h.eye = "NOTKZM";
    h.sender = 999;
    h.receiver = 12345;
    h.requestAck = 1;
    h.type = 2000;
    h.length = 14;
    PutHeader(frame, h);
    // The length is given so that the literal's closing NUL is kept: 13 characters and the NUL
    // make the 14 bytes announced in the header.
    std::string stamp("2024010112000", 14);
    frame.insert(frame.end(), stamp.begin(), stamp.end());
    ASSERT_TRUE(peer.Send(frame));
    uint64_t delivered = Stats().delivered;

    // Taken from the socket by the call that asks for the node's messages.
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->szEyeCatcher, "KZMMSG");
    EXPECT_EQ(m->gprmhNext, nullptr);
    EXPECT_EQ(m->npSender, self);
    EXPECT_EQ(m->npReceiver, P->nPid);
    EXPECT_EQ(m->fPriority, 0);
    EXPECT_EQ(m->fRequestAck, 1);
    EXPECT_EQ(m->ulType, 2000u);
    EXPECT_EQ(m->ulLength, 14u);
    // The handle is a value of the kernel's own, pointing back at the message, whatever the frame
    // held in its place.
    EXPECT_EQ(m->gpvHandle, m);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(m + 1), stamp.data(), 14), 0);
    RETMSG(m, P, 1, "test", 1);
    EXPECT_EQ(peer.Recv(), Status(0x02, kzm::bus::Status::Ok));
    EXPECT_EQ(Stats().delivered, delivered + 1);
    EXPECT_TRUE(TraceHas("BUS SEND type=2000 length=14 sender=" + std::to_string(self) +
                         " receiver=" + std::to_string(P->nPid)));
}

TEST_F(Bus, PriorityAndSynchronousReceiversAreHonoured)
{
    RawPeer peer = Connect();
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2001, Bytes(7, 'n'))));
    // Both messages are sent before the first Take, the ordinary one ahead, so getting 2002 first
    // can come only from its priority and not from its arrival.
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2002, Bytes(7, 'p'), 1)));
    msgheader *first = Take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ulType, 2002u) << "the priority list goes first";
    RETMSG(first, P, 1, "test", 1);
    Discard();

    // With this flag set, delivery goes to rmqSynchMsg instead of the internal queue. The test
    // therefore dequeues from that queue by name and expects Queued to stay at 0. The flag is
    // cleared at the end so that later deliveries take the usual way.
    P->nExt.rWinExt.fSynchReceiver = 1;
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2000, Bytes(14, 's'))));
    Pump();
    msgheader *m = DEQUEUEMSG(&P->nExt.rWinExt.rmqSynchMsg, P, 1, "test", 1);
    EXPECT_EQ(Queued(), 0u);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ulType, 2000u);
    RETMSG(m, P, 1, "test", 1);
    P->nExt.rWinExt.fSynchReceiver = 0;
}

// Only a caller's entry serves the bus: inside a call neither DEQUEUEMSG
// nor RETMSG takes anything more from it, so what arrives during a call
// waits until the call has returned.
TEST_F(Bus, InsideACallTheQueuesTakeNothingMoreFromTheBus)
{
    RawPeer peer = Connect();
    const Bytes note = SendFrame(P->nPid, 2001, Bytes(7, 'n'));
    ASSERT_TRUE(peer.Send(note));
    for (msgqueue *q : {&P->nExt.rWinExt.rmqSynchMsg, &P->rmqInternal})
        EXPECT_EQ(DEQUEUEMSG(q, P, 1, "test", 1), nullptr);
    // A local message gives RECEIVENEXTMSG something to return at once. Receiving it and giving it
    // back are two more chances for the bus to slip its waiting message in, and Queued must still
    // be 0 after both.
    QUEUEMSG(GETMSG(2200, 0, P, 1, "test", 2), &P->rmqInternal, P, 1, "test", 3);
    msgheader *m = RECEIVENEXTMSG(&P->rmqInternal, P, 1, "test", 4);
    RETMSG(m, P, 1, "test", 5);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(peer.Recv(5000), Status(0x02, kzm::bus::Status::Ok))
        << "the bus answers at once, during the call";
    EXPECT_EQ(Queued(), 0u) << "but holds the message back until the call returns";
    // Pump plays the part of the next caller's entry: the message held so far moves into the
    // queue, and the count goes from 0 to 1.
    Pump();
    EXPECT_EQ(Queued(), 1u);
    Discard();

    P->nExt.rWinExt.fSynchReceiver = 1;
    ASSERT_TRUE(peer.Send(note));
    // The flag is set before the send, yet the synch queue stays empty until the pump: the rule
    // about calls holds for both queues.
    EXPECT_EQ(DEQUEUEMSG(&P->nExt.rWinExt.rmqSynchMsg, P, 1, "test", 6), nullptr);
    Pump();
    m = DEQUEUEMSG(&P->nExt.rWinExt.rmqSynchMsg, P, 1, "test", 7);
    ASSERT_NE(m, nullptr) << "a synch receiver's messages go to its synch queue";
    EXPECT_EQ(m->ulType, 2001u);
    RETMSG(m, P, 1, "test", 8);
    P->nExt.rWinExt.fSynchReceiver = 0;
}

TEST_F(Bus, ALocalSendByPidReachesThePeerInTheWireLayout)
{
    pid self = 0;
    RawPeer peer = Connect(&self);
    msgheader *m = GETMSG(2004, 17, P, 1, "test", 1);
    std::memcpy(m + 1, "0123456789ABCDEF", 17);
    // Set so that the check on the priority byte compares with something other than the zero of an
    // untouched header.
    m->fPriority = 1;
    // The send takes the message over, so there is no RETMSG after it. The live count on the next
    // line shows that the kernel released it.
    EXPECT_EQ(SENDBYPID(self, m, P, 1, "test", 2), KZM_SEND_OK);
    EXPECT_EQ(KzmLiveMessageCount(), baseline) << "the kernel gave the message up once written";

    auto b = peer.Recv(1000);
    ASSERT_TRUE(b.has_value());
    // One byte of op, four of request id, 38 of header and 17 of payload make 60. The header thus
    // starts at offset 5 and the payload at 43, and the offsets added to 5 below are places within
    // the header.
    ASSERT_EQ(b->size(), 1u + 4 + 38 + 17);
    EXPECT_EQ((*b)[0], 0x84);
    EXPECT_EQ(Get32(*b, 1), 0u) << "it answers no request of the peer's";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->data() + 5), 12),
              std::string("KZMMSG\0\0\0\0\0\0", 12));
    // The link and the handle are addresses inside the kernel's process and mean nothing to a
    // peer, so both go out as zero.
    EXPECT_EQ(Get32(*b, 5 + 12), 0u) << "gprmhNext";
    EXPECT_EQ(Get32(*b, 5 + 16), P->nPid) << "npSender";
    EXPECT_EQ(Get32(*b, 5 + 20), self) << "npReceiver";
    EXPECT_EQ((*b)[5 + 24], 1) << "fPriority";
    EXPECT_EQ((*b)[5 + 25], 0) << "fRequestAck";
    EXPECT_EQ(Get32(*b, 5 + 26), 2004u) << "ulType";
    EXPECT_EQ(Get32(*b, 5 + 30), 0u) << "gpvHandle";
    EXPECT_EQ(Get32(*b, 5 + 34), 17u) << "ulLength";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->data() + 43)), "0123456789ABCDEF");
    EXPECT_EQ(Stats().sentToPeers, 1u);
    EXPECT_TRUE(TraceHas("SENDBYPID type=2004 length=17 sender=" + std::to_string(P->nPid) +
                         " receiver=" + std::to_string(self) + ": to a bus peer"));
    EXPECT_FALSE(TraceHas("0123456789ABCDEF")) << "payloads are never traced";
}

TEST_F(Bus, ASendByPidToAPeerThatLeftIsNotDelivered)
{
    // Gone without the kernel having seen it, and gone with it having seen it.
    for (bool pumped : {false, true}) {
        SCOPED_TRACE(pumped ? "after a pump" : "before any pump");
        pid self = 0;
        RawPeer peer = Connect(&self);
        peer.Close();
        if (pumped) {
            Pump();
            EXPECT_EQ(Stats().peers, 0u);
        }
        msgheader *m = GETMSG(2004, 17, P, 1, "test", 1);
        EXPECT_EQ(SENDBYPID(self, m, P, 1, "test", 2), KZM_SEND_NOPID);
        // A failed send gives the message up as well, so a caller must not return it after
        // KZM_SEND_NOPID.
        EXPECT_EQ(KzmLiveMessageCount(), baseline);
        Pump();
        EXPECT_EQ(Stats().peers, 0u);
    }
}

TEST_F(Bus, RefusedFramesNeverReachTheNodeAndTheKernelKeepsServing)
{
    using S = kzm::bus::Status;
    pid self = 0;
    RawPeer peer = Connect(&self);
    const Bytes secret = Text("SECRET-PAYLOAD");
    // Builds a good frame and overwrites ulLength alone. Op, request id and receiver take 9 bytes
    // and the field is at 34 in the header, so it starts at 43, low byte first. The fourth byte
    // keeps its zero, which is enough for values below 2^24; 0x20000 becomes 0, 0, 2.
    auto withLength = [&](uint32_t length) {
        Bytes b = SendFrame(P->nPid, 2000, secret);
        b[1 + 4 + 4 + 34] = static_cast<uint8_t>(length);
        b[1 + 4 + 4 + 35] = static_cast<uint8_t>(length >> 8);
        b[1 + 4 + 4 + 36] = static_cast<uint8_t>(length >> 16);
        return b;
    };
    // Grows the datagram and leaves ulLength at 14. The size and the length field are then both
    // wrong, and the expected TooLarge shows that the size is judged first.
    auto big = [&](size_t size) {
        Bytes b = SendFrame(P->nPid, 2000, secret);
        b.resize(size, 'S');
        return b;
    };
    // The secret is 14 bytes long, so 13 and 15 miss it by one on either side. The unknown op has
    // three bytes behind it, too few for a request id, and is still answered with id 0. The LOOKUP
    // ends inside its two-byte name length, and the short SEND two bytes into its header.
    struct Case {
        const char *what;
        Bytes       frame;
        Bytes       answer;
    } cases[] = {
        {"an unknown op", {0x7f, 'S', 'E', 'C'}, Status(0x7f, S::UnknownOp)},
        {"an op only the kernel sends", {0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         Status(0x81, S::UnknownOp)},
        {"a LOOKUP cut short", {0x01, 0, 0, 0, 0, 9}, Status(0x01, S::Malformed)},
        {"a SEND shorter than its header", Bytes{0x02, 0, 0, 0, 0, 1, 0, 0, 0, 'K', 'Z'},
         Status(0x02, S::Malformed)},
        {"ulLength above the payload", withLength(15), Status(0x02, S::BadLength)},
        {"ulLength below the payload", withLength(13), Status(0x02, S::BadLength)},
        {"ulLength above what the bus carries", withLength(0x20000), Status(0x02, S::TooLarge)},
        {"a datagram one byte above the largest frame", big(kMaxFrame + 1),
         Status(0x02, S::TooLarge)},
        {"a datagram twice the largest frame", big(2 * kMaxFrame), Status(0x02, S::TooLarge)},
        {"gprmhNext set", [&] { Bytes b = SendFrame(P->nPid, 2000, secret); b[1 + 4 + 4 + 12] = 1; return b; }(),
         Status(0x02, S::Malformed)},
        {"a pid no process has", SendFrame(0xfffffff0u, 2000, secret),
         Status(0x02, S::NoSuchProcess)},
        {"pid 0", SendFrame(0, 2000, secret), Status(0x02, S::NoSuchProcess)},
        {"a peer's pid (its own)", SendFrame(self, 2000, secret), Status(0x02, S::NoSuchProcess)},
    };
    // All cases run over one connection, which is closed after 16 refused frames. The 13 here stay
    // below that, leaving the peer connected for the good frame at the end; a longer table would
    // need a second peer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both counts are read anew before the send, so that the checks below measure what this
        // one frame added.
        uint64_t refused = Stats().refusedFrames;
        size_t traced = TraceCount("BUS refused a frame of peer pid=" + std::to_string(self));
        ASSERT_TRUE(peer.Send(c.frame)) << std::strerror(errno);
        Pump();
        EXPECT_EQ(Queued(), 0u) << "nothing reaches the node";
        EXPECT_EQ(peer.Recv(), c.answer);
        EXPECT_EQ(Stats().refusedFrames, refused + 1);
        EXPECT_EQ(TraceCount("BUS refused a frame of peer pid=" + std::to_string(self)), traced + 1);
    }
    EXPECT_TRUE(TraceHas("type=2000 length=131072 receiver=" + std::to_string(P->nPid)))
        << "header fields are traced";
    EXPECT_TRUE(TraceHas("frame too large (op=0x02 size=" + std::to_string(2 * kMaxFrame)))
        << "a truncated datagram is traced with its real size";
    // Looked for once, after all the cases, since the trace has to be free of payload whichever
    // check refused the frame.
    EXPECT_FALSE(TraceHas("SECRET")) << "payload bytes are not";

    // The same peer, a good frame: delivered.
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2002, Bytes(7, 'k'))));
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ulType, 2002u);
    RETMSG(m, P, 1, "test", 1);
    EXPECT_EQ(peer.Recv(), Status(0x02, S::Ok));
}

TEST_F(Bus, APeerThatKeepsSendingBadFramesIsPutOff)
{
    // A second peer that does nothing wrong, to show that closing one connection leaves the others
    // served.
    RawPeer bystander = Connect();
    RawPeer peer = Connect();
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(peer.Send({0x7f}));
    Pump();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(peer.Recv(), Status(0x7f, kzm::bus::Status::UnknownOp)) << i;
    // An empty frame from Recv means that the connection was closed, while no value at all means
    // that nothing came in time. The 16th answer must therefore still get out before the close.
    EXPECT_EQ(peer.Recv(100), Bytes{}) << "then the connection is closed";
    EXPECT_TRUE(TraceHas("disconnected after 16 refused frames"));
    EXPECT_EQ(Stats().peers, 1u);

    ASSERT_TRUE(bystander.Send(LookupFrame("RXRPIDID")));
    Pump();
    auto found = bystander.Recv();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->at(0), 0x82);
}

// Beyond the bound, connections are not accepted to be refused: they wait
// in the socket's backlog, what they sent unread, and get in as peers
// leave, in the order they came.
TEST_F(Bus, PeersAreBoundedAndTheRestWaitTheirTurn)
{
    std::vector<RawPeer> peers;
    for (size_t i = 0; i < kzm::bus::kMaxPeers; ++i) {
        peers.emplace_back(path);
        ASSERT_TRUE(peers.back().connected()) << i;
    }
    Pump();
    for (RawPeer &p : peers) {
        auto hello = p.Recv();
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->at(0), 0x81);
    }
    EXPECT_EQ(Stats().peers, kzm::bus::kMaxPeers);

    const uint64_t refused = Stats().refusedPeers;
    std::vector<RawPeer> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back(path);
        ASSERT_TRUE(waiting.back().connected());
        ASSERT_TRUE(waiting.back().Send(LookupFrame("RXRPIDID")));
    }
    Pump();
    EXPECT_FALSE(waiting[0].Recv(100).has_value()) << "neither greeted nor refused while the bus is full";
    EXPECT_FALSE(waiting[1].Recv().has_value());
    EXPECT_EQ(Stats().peers, kzm::bus::kMaxPeers);
    EXPECT_EQ(Stats().refusedPeers, refused);
    EXPECT_TRUE(TraceHas("as many as it will: new connections wait to be accepted"));

    // One leaves: the first that waits gets in, and what it sent is read.
    for (size_t gone = 1; gone <= waiting.size(); ++gone) {
        peers[gone - 1].Close();
        ASSERT_TRUE(PumpUntil([&] { return Stats().peers == kzm::bus::kMaxPeers; }));
        RawPeer &in = waiting[gone - 1];
        auto hello = in.Recv(1000);
        ASSERT_TRUE(hello.has_value()) << "waiting connection " << gone;
        EXPECT_EQ(hello->at(0), 0x81);
        auto found = in.Recv(1000);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->at(0), 0x82) << "its lookup, sent while it waited";
        if (gone < waiting.size()) {
            EXPECT_FALSE(waiting[gone].Recv(50).has_value()) << "the next still waits";
        }
    }
    EXPECT_EQ(Stats().refusedPeers, refused);
}

TEST_F(Bus, AFloodStopsAtTheQueueBound)
{
    // Two separate bounds are reached. One-byte payloads run into the number of messages, and the
    // largest payloads run into the total of bytes, after as many whole ones as fit.
    struct Case {
        const char *what;
        size_t      payload;
        size_t      taken; // messages the queue takes before it is full
    } cases[] = {
        {"many small messages", 1, kzm::bus::kMaxQueuedMessages},
        {"fewer large ones", kMaxPayload, kzm::bus::kMaxQueuedBytes / kMaxPayload},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer = Connect();
        Bytes frame = SendFrame(P->nPid, 2000, Bytes(c.payload, 'f'));
        size_t sent = 0, ok = 0, full = 0;
        // The bus answers as the frames come, whoever holds the host: the
        // peer reads its answers as it goes, or it would be put off for
        // taking none.
        while (ok + full < c.taken + 1) {
            // A send that fails is not counted and is tried again on the next round, after the
            // pump and the reads have made room in the socket.
            if (sent < c.taken + 1 && peer.Send(frame))
                ++sent;
            Pump();
            while (auto a = peer.Recv()) {
                // A closed connection would give an empty frame, which this stops on; otherwise
                // the loop would go on reading it.
                ASSERT_EQ(a->size(), 8u);
                // Byte 6 of a STATUS is its result and 0 is Ok, so the expression chooses which of
                // the two counters goes up.
                ++((*a)[6] == 0 ? ok : full);
            }
        }
        EXPECT_EQ(ok, c.taken);
        EXPECT_EQ(full, 1u);
        EXPECT_EQ(Queued(), c.taken);
        EXPECT_TRUE(TraceHas("the receiver's queue is full"));

        // Room again once the process has taken one.
        RETMSG(Take(), P, 0, "test", 1);
        ASSERT_TRUE(peer.Send(frame));
        Pump();
        EXPECT_EQ(peer.Recv(), Status(0x02, kzm::bus::Status::Ok));
        EXPECT_EQ(Queued(), c.taken);
        // Empties the queue for the next case, whose count of accepted messages assumes that it
        // starts with nothing waiting.
        Discard();
    }
}

TEST_F(Bus, APeerOfAnotherUserIsRefused)
{
    using qvt::test::kNobodyGid;
    using qvt::test::kNobodyUid;
    // The modes of the directory and the socket keep other users out; they
    // are opened here so that the kernel's own check is what refuses.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, (std::vector<qvt::test::Reach>{{path, W_OK}}));
    uint64_t refused = Stats().refusedPeers;
    // The child runs as the other user while the parent pumps for it. It reports by exit code, one
    // for each step that can fail, because an expectation that failed in the child would not be
    // counted in the parent.
    int rc = InChild(
        [&] {
            if (!qvt::test::BecomeUser(kNobodyUid, kNobodyGid))
                return 10;
            RawPeer peer(path);
            if (!peer.connected())
                return 11;
            // Sent before the verdict is read, to show that a frame from a refused peer does not
            // get into the queue. The result is not looked at, since the kernel may have closed
            // the connection already.
            peer.Send(SendFrame(1, 2000, Bytes(14, 'x')));
            auto first = peer.Recv(10000);
            if (!first || *first != Bytes{0x83, 0, 0, 0, 0, 0, 9, 0})
                return 12;
            auto then = peer.Recv(10000);
            // The value must be there and be empty: a connection left open would give no value,
            // and any further frame would not be empty.
            return then && then->empty() ? 0 : 13;
        },
        [&] { Pump(); });
    // The modes go back before the checks, so that a failed one does not leave the directory open
    // and the last peer connects under the usual modes.
    chmod(dir.c_str(), 0700);
    chmod(path.c_str(), 0600);
    EXPECT_EQ(rc, 0) << "10: no uid 65534, 11: no connection, 12: no refusal, 13: not closed";
    EXPECT_EQ(Stats().refusedPeers, refused + 1);
    EXPECT_TRUE(TraceHas("of uid 65534 is not of this user"));
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(Stats().peers, 0u);

    RawPeer friendly = Connect();
    ASSERT_TRUE(friendly.Send(SendFrame(P->nPid, 2000, Bytes(14, 'y'))));
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    RETMSG(m, P, 1, "test", 1);
}

} // namespace

namespace {

using namespace bustest;

class BusBound : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
        KzmLimitFromBus(2003, 1, 2);
    }
    static Bytes Answer(kzm::bus::Status s) { return {0x83, 0, 0, 0, 0, 0x02, static_cast<uint8_t>(s), 0}; }
    // A busy verdict to a SEND, its reason the hint: when to try again.
    static bool Busy(const std::optional<Bytes> &a)
    {
        return a && a->size() > 8 && Bytes(a->begin(), a->begin() + 7) == Bytes{0x83, 0, 0, 0, 0, 0x02, 11} &&
               a->at(7) == a->size() - 8 && std::string(a->begin() + 8, a->end()).starts_with("retry_us=");
    }
};

// Bounded messages count from their delivery until they are given back,
// one program's against its own bound, whatever connections it opens, and
// all against the common one.  The peers here are connections of this one
// program.
TEST_F(BusBound, BoundedMessagesCountUntilTheyAreGivenBack)
{
    using kzm::bus::Status;
    RawPeer a = Connect(), b = Connect(), c = Connect();
    const Bytes request = SendFrame(P->nPid, 2003, Bytes(4, 'r'));
    ASSERT_TRUE(a.Send(request));
    ASSERT_TRUE(a.Send(request));
    ASSERT_TRUE(a.Send(SendFrame(P->nPid, 2001, Bytes(7, 'n'))));
    Pump();
    EXPECT_EQ(a.Recv(), Answer(Status::Ok));
    EXPECT_TRUE(Busy(a.Recv())) << "one of a program's at a time";
    EXPECT_EQ(a.Recv(), Answer(Status::Ok)) << "other types are not bounded";
    ASSERT_TRUE(b.Send(request));
    ASSERT_TRUE(c.Send(request));
    Pump();
    EXPECT_TRUE(Busy(b.Recv())) << "another connection of the same program";
    EXPECT_TRUE(Busy(c.Recv()));
    EXPECT_TRUE(TraceHas("busy: as many of these wait as the kernel holds"));
    EXPECT_EQ(Stats().peers, 3u) << "a busy answer is no fault of the peer's";

    msgheader *m = Take(); // a's request, in hand: it still counts
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(c.Send(request));
    Pump();
    EXPECT_TRUE(Busy(c.Recv()));
    RETMSG(m, P, 1, "test", 1);
    ASSERT_TRUE(c.Send(request));
    Pump();
    EXPECT_EQ(c.Recv(), Answer(Status::Ok)) << "given back: room again, on any connection";
    while (msgheader *left = Take())
        RETMSG(left, P, 1, "test", 2);

    // Two of a program's at a time, and two in all: the common bound.  One
    // connection after the other: which of several connections the bus
    // serves first is the kernel's to choose (epoll gives no order across
    // descriptors), and the bound counts in the order served.
    KzmLimitFromBus(2003, 2, 2);
    ASSERT_TRUE(a.Send(request));
    Pump();
    EXPECT_EQ(a.Recv(), Answer(Status::Ok));
    ASSERT_TRUE(b.Send(request));
    Pump();
    EXPECT_EQ(b.Recv(), Answer(Status::Ok));
    ASSERT_TRUE(c.Send(request));
    Pump();
    EXPECT_TRUE(Busy(c.Recv())) << "two in all";
    while (msgheader *left = Take())
        RETMSG(left, P, 1, "test", 3);
    KzmLimitFromBus(2003, 1, 2);
}

} // namespace

namespace {

using namespace bustest;

class BusReset : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }
};

// A program that posts and closes before it has read the greeting resets
// the connection; what it sent before the reset is still delivered.
TEST_F(BusReset, WhatAPeerSentBeforeItResetTheConnectionIsDelivered)
{
    // Connect would read the greeting. Here it must stay unread, because closing a Unix socket
    // with unread data in it is what turns the close into a reset for the other side.
    RawPeer peer(path);
    ASSERT_TRUE(peer.connected());
    Pump(); // accepted and greeted; the greeting stays unread
    // The frame is built by hand: op 0x03, a request id of 0, the name's length in two bytes, the
    // name with its NUL, the header and the payload. The length of 14 in the header has to match
    // the stamp added behind it.
    Bytes post = {0x03, 0, 0, 0, 0};
    Put16(post, 9);
    const std::string name("RXRPIDID", 9);
    post.insert(post.end(), name.begin(), name.end());
    Header h;
    h.type = 2000;
    h.length = 14;
    PutHeader(post, h);
    Bytes stamp(14, 's');
    post.insert(post.end(), stamp.begin(), stamp.end());
    ASSERT_TRUE(peer.Send(post));
    // The close comes before the pump, so the kernel may meet the reset before it has read the
    // post. It has to read what is waiting before it drops the peer.
    peer.Close();
    Pump();
    EXPECT_EQ(Queued(), 1u) << "the post was lost with the reset";
    while (msgheader *m = Take())
        RETMSG(m, P, 1, "test", 1);
    EXPECT_EQ(Stats().peers, 0u) << "and the peer is gone";
}

} // namespace

namespace {

using namespace bustest;

class BusNotify : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }
    // Builds a frame with the layout of a POST under op 0x04. The name's length goes into 16 bits,
    // and ulLength is taken from the payload, so the two agree and a refusal must have another
    // cause, such as the unknown name.
    static Bytes Notify(const std::string &name, uint32_t type, const Bytes &payload)
    {
        Bytes b = {0x04, 0, 0, 0, 0};
        Put16(b, static_cast<uint16_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        Header h;
        h.type = type;
        h.length = static_cast<uint32_t>(payload.size());
        PutHeader(b, h);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
};

// A NOTIFY is a POST that the kernel does not answer, taken or refused.
TEST_F(BusNotify, ItIsDeliveredAndNeitherItNorItsRefusalIsAnswered)
{
    RawPeer peer = Connect();
    ASSERT_TRUE(peer.Send(Notify(std::string("RXRPIDID", 9), 2000, Bytes(14, 't'))));
    ASSERT_TRUE(peer.Send(Notify("NOSUCH", 2000, Bytes(14, 'x'))));
    // The lookup serves as a marker. Frames of one connection are handled in order, so once its
    // answer is there both notifies have been dealt with, and an answer to either would have come
    // before it.
    ASSERT_TRUE(peer.Send(LookupFrame("RXRPIDID"))); // answered: the turn is over when it is
    Pump();
    std::optional<Bytes> first = peer.Recv(1000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)[0], 0x82) << "the lookup's answer comes first: nothing for the notifies";
    // No value means silence on a connection that is still open; had the refused notify cost the
    // peer its connection, an empty frame would come instead.
    EXPECT_EQ(peer.Recv(), std::nullopt);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_TRUE(TraceHas("BUS refused a frame of peer")) << "the refusal is traced";
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ulType, 2000u);
    RETMSG(m, P, 1, "test", 1);
}

} // namespace
