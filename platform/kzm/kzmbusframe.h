// Frames of the local bus: one decoder and the encoders, shared by the
// kernel and the client.  The layouts are documented in kzmclient.h.
//
// DecodeFrame is a pure function of its bytes, so that a fuzz target can
// call it as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kzmbusproto.h"
#include "qvtkzm.h"

namespace kzm::bus {

// The 38-byte header in its wire form, decoded.
struct WireHeader {
    uint8_t  eyeCatcher[12];
    uint32_t next;       // must be 0
    pid      sender;
    pid      receiver;
    uint8_t  priority;
    uint8_t  requestAck;
    uint32_t type;
    uint32_t handle;     // must be 0
    uint32_t length;
};

// One decoded frame.  The spans point into the bytes that were decoded.
struct Frame {
    uint8_t                  op = 0;
    uint32_t                 id = 0;         // every op but HELLO: the request's id, or the one answered
    pid                      target = 0;     // SEND: receiver; HELLO: the peer's own pid
    uint8_t                  version = 0;    // HELLO
    uint32_t                 maxPayload = 0; // HELLO
    uint8_t                  answered = 0;   // STATUS: the op it answers
    uint8_t                  status = 0;     // STATUS
    uint8_t                  level = 0;      // LOG
    WireHeader               header{};       // SEND, MESSAGE
    std::span<const uint8_t> bytes;          // LOOKUP name, FOUND data, SEND/POST/MESSAGE payload
    std::span<const uint8_t> name;           // POST: the record naming the receiver
    std::span<const uint8_t> reason;         // STATUS: the reason in words
};

// Ok and the frame, or the reason it cannot be read (Malformed, BadLength,
// TooLarge, UnknownOp).  Any op of either direction is decoded; which ones
// a side takes is its own business.
Status DecodeFrame(std::span<const uint8_t> in, Frame &out) noexcept;

// The encoders replace the contents of out with one frame.
void EncodeHello(std::vector<uint8_t> &out, pid self);
// id: the request's own, or the one its answer repeats.
void EncodeFound(std::vector<uint8_t> &out, std::span<const uint8_t> data, uint32_t id = 0);
// reason: cut to kMaxReason bytes.
void EncodeStatus(std::vector<uint8_t> &out, uint8_t answered, Status status, uint32_t id = 0,
                  std::string_view reason = {});
void EncodeLookup(std::vector<uint8_t> &out, std::span<const uint8_t> name, uint32_t id = 0);
void EncodeQuery(std::vector<uint8_t> &out, uint32_t id);
void EncodeLog(std::vector<uint8_t> &out, uint8_t level, uint32_t id);
void EncodeReport(std::vector<uint8_t> &out, std::span<const uint8_t> text, uint32_t id);
void EncodeSend(std::vector<uint8_t> &out, pid to, const WireHeader &h,
                std::span<const uint8_t> payload, uint32_t id = 0);
// A POST, or with fQuiet a NOTIFY (the same, unanswered).
void EncodePost(std::vector<uint8_t> &out, std::span<const uint8_t> name, const WireHeader &h,
                std::span<const uint8_t> payload, bool fQuiet = false, uint32_t id = 0);
// inReplyTo: the peer's request this message answers; 0 for none.
void EncodeMessage(std::vector<uint8_t> &out, const WireHeader &h,
                   std::span<const uint8_t> payload, uint32_t inReplyTo = 0);

// The wire form of an in-memory header: its pointer fields as 0.
WireHeader ToWire(const msgheader &m) noexcept;

} // namespace kzm::bus
