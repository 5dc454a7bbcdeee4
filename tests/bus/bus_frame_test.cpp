// The frame decoder, on its own: bytes in, a frame or the reason out.
#include "bustest.h"

#include "kzmbusframe.h"

namespace {

using namespace bustest;
using kzm::bus::DecodeFrame;
using kzm::bus::Frame;
using kzm::bus::kMaxFrame;
using kzm::bus::kMaxPayload;
using kzm::bus::Status;

// Gives DecodeFrame hand-built bytes and the encoders' output, and compares the Status and the
// decoded fields. Decode drops the fields for tests that need the verdict alone, and Send builds
// frames whose declared and carried lengths may disagree. A Frame's payload points into the buffer
// it was decoded from, so that buffer must stay unchanged while the payload is read. The encoder
// test reuses one buffer, and therefore checks each Frame before it encodes the next.
Status Decode(const Bytes &b)
{
    Frame f;
    return DecodeFrame(b, f);
}

// A SEND whose header says `length` while `carried` payload bytes follow.
Bytes Send(uint32_t length, size_t carried, uint32_t next = 0, uint32_t handle = 0)
{
    // The op, then a request id of 0 in four bytes; the target pid 1 and the header follow.
    Bytes b = {0x02, 0, 0, 0, 0};
    Put32(b, 1);
    Header h;
    h.type = 2000;
    h.length = length;
    h.next = next;
    h.handle = handle;
    PutHeader(b, h);
    // Grows by `carried`, whatever the header's length says: Send(14, 10) declares 14 bytes and
    // holds 10.
    b.resize(b.size() + carried, 'x');
    return b;
}

TEST(BusFrames, ASendIsReadFieldByFieldAtItsOffsets)
{
    Bytes b = {0x02, 7, 0, 0, 0}; // request id 7
    // Four different bytes, so that a target read in the wrong byte order or at a wrong offset
    // cannot pass.
    Put32(b, 0x01020304);
    Header h;
    // The decoder accepts any eye-catcher; this one is not the KZMMSG that real messages carry.
    h.eye = "ANYTHING";
    h.sender = 77;
    h.receiver = 88;
    h.priority = 1;
    h.requestAck = 1;
    h.type = 2003;
    h.length = 3;
    PutHeader(b, h);
    b.insert(b.end(), {'a', 'b', 'c'});
    // Op, request id, target, header and payload: 50 bytes, which puts the payload at offset 47.
    ASSERT_EQ(b.size(), 1u + 4 + 4 + 38 + 3);

    Frame f;
    ASSERT_EQ(DecodeFrame(b, f), Status::Ok);
    EXPECT_EQ(f.op, 0x02);
    EXPECT_EQ(f.id, 7u);
    EXPECT_EQ(f.target, 0x01020304u);
    EXPECT_EQ(f.header.sender, 77u);
    EXPECT_EQ(f.header.receiver, 88u);
    EXPECT_EQ(f.header.priority, 1);
    EXPECT_EQ(f.header.requestAck, 1);
    EXPECT_EQ(f.header.type, 2003u);
    EXPECT_EQ(f.header.length, 3u);
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), "abc");
    // Comparing addresses, not contents, shows that f.bytes is a view into b, so b must outlive
    // its use.
    EXPECT_EQ(f.bytes.data(), b.data() + 47) << "the payload is not copied";
}

TEST(BusFrames, EveryKindOfBadFrameHasItsReason)
{
    struct Case {
        const char *what;
        Bytes       bytes;
        Status      want;
    } cases[] = {
        {"empty datagram", {}, Status::Malformed},
        {"op 0", {0x00}, Status::UnknownOp},
        {"op 0x7f", {0x7f, 1, 2, 3}, Status::UnknownOp},
        {"op 0xff", {0xff}, Status::UnknownOp},
        {"LOOKUP without its id", {0x01, 4, 0}, Status::Malformed},
        {"LOOKUP without its count", {0x01, 0, 0, 0, 0, 4}, Status::Malformed},
        {"LOOKUP of an empty name", {0x01, 0, 0, 0, 0, 0, 0}, Status::Malformed},
        {"LOOKUP count beyond the name", {0x01, 0, 0, 0, 0, 5, 0, 'a', 'b'}, Status::BadLength},
        {"LOOKUP count short of the name", {0x01, 0, 0, 0, 0, 1, 0, 'a', 'b'}, Status::BadLength},
        {"LOOKUP name of 256 bytes", [] { Bytes b = {0x01, 0, 0, 0, 0, 0, 1}; b.resize(263, 'n'); return b; }(),
         Status::Malformed},
        {"SEND without a pid", {0x02, 0, 0, 0, 0, 1, 0}, Status::Malformed},
        {"SEND shorter than its header", [] { Bytes b = Send(0, 0); b.pop_back(); return b; }(),
         Status::Malformed},
        {"SEND ulLength above the payload", Send(14, 10), Status::BadLength},
        {"SEND ulLength below the payload", Send(10, 14), Status::BadLength},
        {"SEND ulLength above the bus limit", Send(kMaxPayload + 1, 5), Status::TooLarge},
        {"SEND ulLength 0xffffffff", Send(0xffffffffu, 0), Status::TooLarge},
        {"SEND with gprmhNext set", Send(0, 0, 0x1234), Status::Malformed},
        {"SEND with gpvHandle set", Send(0, 0, 0, 1), Status::Malformed},
        {"datagram above the largest frame", Bytes(kMaxFrame + 1, 0x03), Status::TooLarge},
        {"SEND carrying more than the bus does", Send(kMaxPayload, kMaxPayload + 1), Status::BadLength},
        {"POST without a name", {0x03, 0, 0, 0, 0, 0, 0}, Status::Malformed},
        {"POST whose name runs past the frame", {0x03, 0, 0, 0, 0, 9, 0, 'R', 'X'}, Status::Malformed},
        {"HELLO of the wrong size", {0x81, 1, 2, 0, 0, 0}, Status::Malformed},
        {"STATUS of the wrong size", {0x83, 0, 0, 0, 0, 1}, Status::Malformed},
        {"STATUS whose reason runs past the frame", {0x83, 0, 0, 0, 0, 2, 13, 5, 'b', 'a'}, Status::Malformed},
        {"FOUND count beyond the data", {0x82, 0, 0, 0, 0, 9, 0, 1}, Status::BadLength},
        {"MESSAGE shorter than its header", {0x84, 0, 0, 0, 0, 0, 0}, Status::Malformed},
        {"LOG without its level", {0x06, 0, 0, 0, 0}, Status::Malformed},
        {"LOG of a level above debug", {0x06, 0, 0, 0, 0, 8}, Status::Malformed},
        {"LOG with more behind its level", {0x06, 0, 0, 0, 0, 7, 7}, Status::Malformed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Decode(c.bytes), c.want) << c.what;
}

TEST(BusFrames, ALogFrameCarriesItsLevel)
{
    Bytes b;
    kzm::bus::EncodeLog(b, 7, 9);
    EXPECT_EQ(b, (Bytes{0x06, 9, 0, 0, 0, 7}));
    Frame f;
    ASSERT_EQ(DecodeFrame(b, f), Status::Ok);
    EXPECT_EQ(f.id, 9u);
    EXPECT_EQ(f.level, 7);
}

TEST(BusFrames, TheLargestSendPassesAndOneByteMoreDoesNot)
{
    Bytes largest = Send(kMaxPayload, kMaxPayload);
    // The limit applies to the payload alone; the op, id, target and header come on top of it.
    EXPECT_EQ(largest.size(), 1 + 4 + 4 + kzm::bus::kHeaderSize + kMaxPayload);
    EXPECT_EQ(Decode(largest), Status::Ok);
    Bytes empty = Send(0, 0);
    EXPECT_EQ(Decode(empty), Status::Ok) << "a message may carry no payload";
}

TEST(BusFrames, WhatTheEncodersWriteDecodesToWhatWasGiven)
{
    Bytes out;
    Frame f;

    // Each encoder replaces what `out` held; if one appended, the exact comparisons below would
    // fail.
    kzm::bus::EncodeHello(out, 4242);
    ASSERT_EQ(DecodeFrame(out, f), Status::Ok);
    EXPECT_EQ(f.op, 0x81);
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.target, 4242u);
    // The caller gives only the pid; the version and the payload limit are filled in by the
    // encoder.
    EXPECT_EQ(f.maxPayload, kMaxPayload);

    kzm::bus::EncodeStatus(out, 0x02, Status::QueueFull);
    // With no id and no reason given, the id is four zero bytes and the reason's length is 0;
    // between them stand the op answered, 0x02, and the status, 7.
    EXPECT_EQ(out, (Bytes{0x83, 0, 0, 0, 0, 0x02, 7, 0}));
    // A refusal repeats the request's id and gives the receiver's reason.
    kzm::bus::EncodeStatus(out, 0x03, Status::Rejected, 0x01020304, "too long");
    // The id 0x01020304 travels low byte first as 4, 3, 2, 1; then come the op 3, the status 13
    // and the length 8 of "too long".
    EXPECT_EQ(out, (Bytes{0x83, 4, 3, 2, 1, 0x03, 13, 8, 't', 'o', 'o', ' ', 'l', 'o', 'n', 'g'}));
    ASSERT_EQ(DecodeFrame(out, f), Status::Ok);
    EXPECT_EQ(f.id, 0x01020304u);
    EXPECT_EQ(std::string(f.reason.begin(), f.reason.end()), "too long");
    // The reason's length has a single byte in the frame, which cannot hold 300, so the encoder
    // must shorten the text and write the shortened length.
    kzm::bus::EncodeStatus(out, 0x03, Status::Rejected, 1, std::string(300, 'r'));
    ASSERT_EQ(DecodeFrame(out, f), Status::Ok);
    EXPECT_EQ(f.reason.size(), kzm::bus::kMaxReason) << "a reason is cut, never the frame spoilt";

    Bytes data = {1, 2, 3, 4};
    kzm::bus::EncodeFound(out, data, 9);
    // The id 9 takes four bytes and the count 4 takes two, both low byte first, and the data
    // follows.
    EXPECT_EQ(out, (Bytes{0x82, 9, 0, 0, 0, 4, 0, 1, 2, 3, 4}));

    kzm::bus::EncodeLookup(out, Text("RXRPIDID"));
    EXPECT_EQ(out, LookupFrame("RXRPIDID"));

    // Zeroed first, because the decoder refuses a header whose next or handle is not 0.
    kzm::bus::WireHeader h{};
    h.type = 2000;
    h.length = 3;
    Bytes payload = Text("abc");
    kzm::bus::EncodeSend(out, 9, h, payload);
    EXPECT_EQ(out, SendFrame(9, 2000, payload));

    // A POST and its unanswered twin differ in their op alone.
    Bytes post, notify;
    kzm::bus::EncodePost(post, Text("RXRPIDID"), h, payload);
    kzm::bus::EncodePost(notify, Text("RXRPIDID"), h, payload, true);
    // The sizes must match before std::equal runs, as it reads as many bytes from notify as post
    // has.
    ASSERT_EQ(post.size(), notify.size());
    EXPECT_EQ(post[0], 0x03);
    EXPECT_EQ(notify[0], 0x04);
    EXPECT_TRUE(std::equal(post.begin() + 1, post.end(), notify.begin() + 1));
    ASSERT_EQ(DecodeFrame(notify, f), Status::Ok);
    EXPECT_EQ(f.op, 0x04);
    EXPECT_EQ(std::string(f.name.begin(), f.name.end()), "RXRPIDID");
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), "abc");

    msgheader m{};
    // Seven bytes include the NUL, which the comparison of the decoded eye-catcher as a C string
    // relies on.
    std::memcpy(m.szEyeCatcher, "KZMMSG", 7);
    // Both pointers are set to a non-null address so that the zeros checked below come from
    // ToWire, not from an empty header.
    m.gprmhNext = &m; // pointers never travel
    m.gpvHandle = &m;
    m.npSender = 5;
    m.npReceiver = 6;
    m.fPriority = 1;
    m.ulType = 2004;
    // Must equal the size of the payload passed to EncodeMessage, here the three bytes of "abc".
    m.ulLength = 3;
    kzm::bus::EncodeMessage(out, kzm::bus::ToWire(m), payload, 77);
    ASSERT_EQ(DecodeFrame(out, f), Status::Ok);
    EXPECT_EQ(f.op, 0x84);
    EXPECT_EQ(f.id, 77u) << "the request it answers";
    EXPECT_EQ(f.header.next, 0u);
    EXPECT_EQ(f.header.handle, 0u);
    EXPECT_EQ(f.header.sender, 5u);
    EXPECT_EQ(f.header.receiver, 6u);
    EXPECT_EQ(f.header.priority, 1);
    EXPECT_EQ(f.header.type, 2004u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.header.eyeCatcher)), "KZMMSG");
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), "abc");
}

} // namespace
