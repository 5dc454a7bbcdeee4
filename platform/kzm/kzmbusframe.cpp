// Frames of the local bus.
#include "kzmbusframe.h"

#include <cstring>

namespace kzm::bus {
namespace {

// Turns byte buffers into Frame values and back, with multi-byte numbers stored lowest byte first
// whatever the machine's own order. DecodeFrame checks the size, the op and the id, then leaves
// frames with a message header to DecodeCarried and counted ones to DecodeCounted, which fill the
// same Frame. The encoders clear the caller's vector and append fields in the order the decoder
// reads them, so a change of layout must be made on both sides. A decoded Frame borrows the input
// bytes, which must outlive it.
uint16_t Get16(const uint8_t *p) noexcept
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t *p) noexcept
{
    // The casts come before the shifts because a byte promotes to signed int, where a top byte of
    // 0x80 or more would reach the sign bit. Bytes 01 02 00 00 give 0x201, or 513.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Reads at fixed offsets rather than copying the struct: the wire has type at 26, right behind two
// single bytes, where the compiler may pad. The caller must have made sure that a whole header is
// there.
WireHeader GetHeader(const uint8_t *p) noexcept
{
    WireHeader h;
    std::memcpy(h.eyeCatcher, p, sizeof h.eyeCatcher);
    h.next = Get32(p + 12);
    h.sender = Get32(p + 16);
    h.receiver = Get32(p + 20);
    h.priority = p[24];
    h.requestAck = p[25];
    h.type = Get32(p + 26);
    h.handle = Get32(p + 30);
    h.length = Get32(p + 34);
    return h;
}

// Order and widths must mirror GetHeader: 12 + 3*4 + 2 + 3*4 = 38 bytes.
void PutHeader(std::vector<uint8_t> &out, const WireHeader &h)
{
    out.insert(out.end(), h.eyeCatcher, h.eyeCatcher + sizeof h.eyeCatcher);
    Put32(out, h.next);
    Put32(out, h.sender);
    Put32(out, h.receiver);
    out.push_back(h.priority);
    out.push_back(h.requestAck);
    Put32(out, h.type);
    Put32(out, h.handle);
    Put32(out, h.length);
}

// A header and its payload from `at` to the end of the frame.
Status DecodeCarried(std::span<const uint8_t> in, size_t at, Frame &out) noexcept
{
    if (in.size() < at + kHeaderSize)
        return Status::Malformed;
    out.header = GetHeader(in.data() + at);
    // Cannot wrap below zero, since the size test above has passed.
    size_t carried = in.size() - at - kHeaderSize;
    // Tested before the comparison with the frame, so an oversized length reports TooLarge even
    // when it is also untrue.
    if (out.header.length > kMaxPayload)
        return Status::TooLarge;
    if (out.header.length != carried)
        return Status::BadLength;
    // A refusal here leaves out.header filled and out.bytes empty, so the payload may be used only
    // after Ok.
    if (out.header.next != 0 || out.header.handle != 0)
        return Status::Malformed;
    out.bytes = in.subspan(at + kHeaderSize);
    return Status::Ok;
}

// u16 n and n bytes from offset 5 (behind the op and the id) to the end
// of the frame.
Status DecodeCounted(std::span<const uint8_t> in, size_t max, Frame &out) noexcept
{
    if (in.size() < 7)
        return Status::Malformed;
    size_t n = Get16(in.data() + 5);
    if (n > max)
        return Status::Malformed;
    // Bytes left over are refused as well as missing ones: with n = 3 the frame must be exactly 10
    // bytes.
    if (in.size() != 7 + n)
        return Status::BadLength;
    out.bytes = in.subspan(7);
    return Status::Ok;
}

} // namespace

Status DecodeFrame(std::span<const uint8_t> in, Frame &out) noexcept
{
    // A reused Frame would otherwise keep fields of the previous decode that this op does not set.
    out = Frame{};
    if (in.size() > kMaxFrame)
        return Status::TooLarge;
    if (in.empty())
        return Status::Malformed;
    out.op = in[0];
    // Comes before the length tests, so a single byte with an unknown op answers UnknownOp, not
    // Malformed.
    if (in[0] != OP_HELLO && in[0] != OP_LOOKUP && in[0] != OP_SEND && in[0] != OP_POST &&
        in[0] != OP_NOTIFY && in[0] != OP_QUERY && in[0] != OP_LOG && in[0] != OP_FOUND &&
        in[0] != OP_STATUS && in[0] != OP_MESSAGE && in[0] != OP_REPORT)
        return Status::UnknownOp;
    // HELLO carries no id; its version stands at offset 1, where the id of the others begins.
    if (in[0] != OP_HELLO) {
        if (in.size() < 5)
            return Status::Malformed;
        out.id = Get32(in.data() + 1);
    }
    switch (in[0]) {
    case OP_LOOKUP: {
        // DecodeCounted accepts a count of 0, which FOUND and REPORT may have, so the empty name
        // is refused here.
        Status s = DecodeCounted(in, kMaxNameLength, out);
        return s == Status::Ok && out.bytes.empty() ? Status::Malformed : s;
    }
    case OP_SEND:
        if (in.size() < 9)
            return Status::Malformed;
        out.target = Get32(in.data() + 5);
        return DecodeCarried(in, 9, out);
    case OP_POST:
    case OP_NOTIFY: {
        if (in.size() < 7)
            return Status::Malformed;
        size_t n = Get16(in.data() + 5);
        // The size is compared before subspan, which does not check its range. With n = 4 the name
        // takes offsets 7 to 10 and the header starts at 11.
        if (n == 0 || n > kMaxNameLength || in.size() < 7 + n)
            return Status::Malformed;
        out.name = in.subspan(7, n);
        return DecodeCarried(in, 7 + n, out);
    }
    case OP_HELLO:
        if (in.size() != 10)
            return Status::Malformed;
        out.version = in[1];
        out.target = Get32(in.data() + 2);
        out.maxPayload = Get32(in.data() + 6);
        return Status::Ok;
    case OP_QUERY:
        return in.size() == 5 ? Status::Ok : Status::Malformed;
    case OP_LOG:
        if (in.size() != 6 || in[5] > 7)
            return Status::Malformed;
        out.level = in[5];
        return Status::Ok;
    case OP_FOUND:
    case OP_REPORT:
        // A 16-bit count cannot exceed this maximum, so only the frame's own size limits these
        // two.
        return DecodeCounted(in, UINT16_MAX, out);
    case OP_STATUS:
        // The first test guards the read of in[7], the length of the reason; an empty reason makes
        // a frame of 8 bytes.
        if (in.size() < 8 || in.size() != 8 + static_cast<size_t>(in[7]))
            return Status::Malformed;
        out.answered = in[5];
        out.status = in[6];
        out.reason = in.subspan(8);
        return Status::Ok;
    case OP_MESSAGE:
        return DecodeCarried(in, 5, out);
    // The list of ops above and these cases must agree: an op added only to the list ends here.
    default:
        return Status::UnknownOp;
    }
}

void EncodeHello(std::vector<uint8_t> &out, pid self)
{
    out.clear();
    out.push_back(OP_HELLO);
    out.push_back(kVersion);
    Put32(out, self);
    Put32(out, static_cast<uint32_t>(kMaxPayload));
}

void EncodeFound(std::vector<uint8_t> &out, std::span<const uint8_t> data, uint32_t id)
{
    out.clear();
    out.push_back(OP_FOUND);
    Put32(out, id);
    Put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void EncodeStatus(std::vector<uint8_t> &out, uint8_t answered, Status status, uint32_t id,
                  std::string_view reason)
{
    // Cut before the size is written, because the length field behind the status is a single byte.
    reason = reason.substr(0, kMaxReason);
    out.clear();
    out.push_back(OP_STATUS);
    Put32(out, id);
    out.push_back(answered);
    out.push_back(static_cast<uint8_t>(status));
    out.push_back(static_cast<uint8_t>(reason.size()));
    out.insert(out.end(), reason.begin(), reason.end());
}

void EncodeQuery(std::vector<uint8_t> &out, uint32_t id)
{
    out.clear();
    out.push_back(OP_QUERY);
    Put32(out, id);
}

void EncodeLog(std::vector<uint8_t> &out, uint8_t level, uint32_t id)
{
    out.clear();
    out.push_back(OP_LOG);
    Put32(out, id);
    out.push_back(level);
}

void EncodeReport(std::vector<uint8_t> &out, std::span<const uint8_t> text, uint32_t id)
{
    // REPORT shares FOUND's layout, so only the op, the first byte, has to be replaced.
    EncodeFound(out, text, id);
    out[0] = OP_REPORT;
}

void EncodeLookup(std::vector<uint8_t> &out, std::span<const uint8_t> name, uint32_t id)
{
    out.clear();
    out.push_back(OP_LOOKUP);
    Put32(out, id);
    Put16(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

// h.length is written as given, not taken from payload: the caller must make them equal, or
// DecodeCarried answers BadLength.
void EncodeSend(std::vector<uint8_t> &out, pid to, const WireHeader &h,
                std::span<const uint8_t> payload, uint32_t id)
{
    out.clear();
    out.push_back(OP_SEND);
    Put32(out, id);
    Put32(out, to);
    PutHeader(out, h);
    out.insert(out.end(), payload.begin(), payload.end());
}

void EncodePost(std::vector<uint8_t> &out, std::span<const uint8_t> name, const WireHeader &h,
                std::span<const uint8_t> payload, bool fQuiet, uint32_t id)
{
    out.clear();
    out.push_back(fQuiet ? OP_NOTIFY : OP_POST);
    Put32(out, id);
    Put16(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    PutHeader(out, h);
    out.insert(out.end(), payload.begin(), payload.end());
}

void EncodeMessage(std::vector<uint8_t> &out, const WireHeader &h,
                   std::span<const uint8_t> payload, uint32_t inReplyTo)
{
    out.clear();
    out.push_back(OP_MESSAGE);
    Put32(out, inReplyTo);
    PutHeader(out, h);
    out.insert(out.end(), payload.begin(), payload.end());
}

WireHeader ToWire(const msgheader &m) noexcept
{
    // Zeroing leaves next and handle at 0, as DecodeCarried demands.
    WireHeader h{};
    std::memcpy(h.eyeCatcher, m.szEyeCatcher, sizeof h.eyeCatcher);
    h.sender = m.npSender;
    h.receiver = m.npReceiver;
    h.priority = m.fPriority;
    h.requestAck = m.fRequestAck;
    h.type = m.ulType;
    h.length = m.ulLength;
    return h;
}

std::string StatusText(Status s)
{
    switch (s) {
    case Status::Ok: return "ok";
    case Status::NotFound: return "no such record";
    case Status::NoSuchProcess: return "no such process";
    case Status::Malformed: return "malformed frame";
    case Status::BadLength: return "payload length disagrees with the frame";
    case Status::TooLarge: return "frame too large";
    case Status::UnknownOp: return "unknown operation";
    case Status::QueueFull: return "the receiver's queue is full";
    case Status::NoMemory: return "the kernel has no memory for the message";
    case Status::Forbidden: return "a peer of another user";
    case Status::Busy: return "the kernel serves as many peers as it will";
    case Status::Waiting: return "busy: as many of these wait as the kernel holds";
    case Status::NotTaken: return "the receiver takes no message of this type from other programs";
    case Status::Rejected: return "the receiver refuses the message";
    case Status::Idle: return "the connection was idle too long";
    case Status::Unanswered: return "no answer will come";
    case Status::Unread: return "what the kernel sent was left unread";
    }
    // Reached by a value without a case above, such as an unlisted status number cast to Status.
    return "status " + std::to_string(static_cast<unsigned>(s));
}

} // namespace kzm::bus
