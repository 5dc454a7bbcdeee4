// The RXR service's client: the values and the A command checked as the
// process's door checks them (rxrcontract.h), before anything is sent.
#include "rxrclient.h"

#include <chrono>
#include <cstring>

namespace rxr {

namespace bus = kzm::bus;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void BadRequest(const std::string &what)
{
    throw bus::Error(bus::Errc::BadRequest, what);
}

// The size counts the terminating NUL. A type that carries no value, RSD_AUTHENTICATE among them,
// ends in the throw, so callers get a usable size or nothing.
size_t FieldOf(uint32_t type)
{
    switch (type) {
    case RSD_TIMESTMP_RECD: return RXR_TIMESTAMP_SIZE;
    case RSD_ID_RECD: return RXR_RSDID_SIZE;
    case RSD_SESSKEY_RECD: return RXR_SESSKEY_SIZE;
    default: BadRequest("type " + std::to_string(type) + " carries no value");
    }
}

// The default stands for the session key only because ValuePayload calls FieldOf first, which has
// already thrown for a type outside the three. A new value type needs a case in both.
const char *NameOf(uint32_t type)
{
    switch (type) {
    case RSD_TIMESTMP_RECD: return "time stamp";
    case RSD_ID_RECD: return "RSD identifier";
    default: return "session key";
    }
}

void CheckText(const char *what, std::string_view text, size_t field)
{
    // One byte of the field is kept for the NUL: a time stamp in its 14-byte field may have 13
    // characters. Testing the length here lets the message give both numbers.
    if (text.size() > field - 1)
        BadRequest(std::string(what) + " too long: " + std::to_string(text.size()) +
                   " characters, at most " + std::to_string(field - 1));
    // The length has passed by now, so a refusal can only mean a forbidden character or a NUL, and
    // the one message covers both.
    if (RxrTextRefusal(text.data(), text.size(), field) != nullptr)
        BadRequest(std::string(what) + " holds \"}\", \"~\", ESC, CR or NUL, which the device's "
                                       "commands cannot carry");
}

// right(text, width) in REXX's terms, but a longer text whole.
void PutRight(std::vector<uint8_t> &out, std::string_view text, size_t width)
{
    // A stamp of 10 characters in width 12 gets two spaces, one of 13 none. Without the test the
    // unsigned subtraction would wrap for the longer text.
    if (text.size() < width)
        out.insert(out.end(), width - text.size(), ' ');
    out.insert(out.end(), text.begin(), text.end());
}

void PutText(std::vector<uint8_t> &out, const char *text)
{
    out.insert(out.end(), text, text + std::strlen(text));
}

// The code an RSD_RSP_AUTH carries: up to its NUL, at most 16 characters.
std::string AuthCode(const bus::Message &m)
{
    // Three bounds end the scan: 16 characters, the payload's end and a NUL. A short or
    // unterminated answer is therefore never read past its end, and an empty one gives an empty
    // code.
    size_t n = 0;
    while (n < RXR_MAC_LENGTH && n < m.payload.size() && m.payload[n] != 0)
        ++n;
    return std::string(m.payload.begin(), m.payload.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace

std::vector<uint8_t> ValuePayload(uint32_t type, std::string_view text)
{
    const size_t field = FieldOf(type);
    // An empty value would stand in the device's commands for one never sent.
    if (text.empty())
        BadRequest(std::string(NameOf(type)) + " is empty: at least 1 character, at most " +
                   std::to_string(field - 1));
    CheckText(NameOf(type), text, field);
    std::vector<uint8_t> payload(field, 0);
    std::memcpy(payload.data(), text.data(), text.size());
    return payload;
}

void PostValue(bus::Client &client, uint32_t type, std::string_view text, bool wait)
{
    std::vector<uint8_t> payload = ValuePayload(type, text);
    client.Post(RXR_PID_RECORD, type, payload, wait);
}

std::vector<uint8_t> BuildAuthCommand(std::string_view stamp, std::string_view key,
                                      std::span<const uint8_t> data)
{
    CheckText("time stamp", stamp, RXR_TIMESTAMP_SIZE);
    CheckText("session key", key, RXR_SESSKEY_SIZE);
    // The empty test keeps a null pointer, which an empty span may hold, away from memchr.
    if (!data.empty() && std::memchr(data.data(), 0x1b, data.size()) != nullptr)
        BadRequest("the data hold ESC, which would end the command");
    std::vector<uint8_t> out;
    PutText(out, RXR_AUTH_OPENING "~G0");
    PutRight(out, stamp, RXR_AUTH_STAMP_WIDTH);
    PutText(out, "}~G3");
    PutRight(out, key, RXR_AUTH_KEY_WIDTH);
    PutText(out, "}~{");
    out.insert(out.end(), data.begin(), data.end());
    PutText(out, RXR_AUTH_TRAILER);
    // The fixed parts and padded values take 38 bytes, or 39 with a 13-character stamp, so with a
    // shorter stamp at most 65496 bytes of data fit.
    if (out.size() > RXR_AUTH_MAX_BYTES)
        BadRequest("the command would have " + std::to_string(out.size()) + " bytes, at most " +
                   std::to_string(RXR_AUTH_MAX_BYTES));
    return out;
}

std::string Authenticate(bus::Client &client, std::span<const uint8_t> frame)
{
    if (frame.empty() || frame.size() > RXR_AUTH_MAX_BYTES)
        BadRequest("an authentication frame has 1 to " + std::to_string(RXR_AUTH_MAX_BYTES) +
                   " bytes, not " + std::to_string(frame.size()));
    const std::chrono::milliseconds whole = client.Timeout();
    const Clock::time_point deadline = Clock::now() + whole;
    std::vector<uint8_t> payload(RXR_AUTH_FIXED + frame.size());
    payload[0] = static_cast<uint8_t>(frame.size());
    payload[1] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(frame.begin(), frame.end(), payload.begin() + RXR_AUTH_FIXED);

    bus::Posted posted = client.PostForReply(RXR_PID_RECORD, RSD_AUTHENTICATE, payload);
    std::optional<bus::Message> m;
    try {
        m = client.AwaitReply(posted, RSD_RSP_AUTH, deadline);
    } catch (const bus::Error &e) {
        client.Forget(posted.id);
        if (e.code() != bus::Errc::Unanswered)
            throw;
        throw bus::Error(bus::Errc::Unanswered,
                         "bus " + client.Path() + ": no answer: the RXR process took the request, "
                                                  "but will not answer it: " + e.reason(),
                         e.status(), e.reason());
    }
    // From now on an answer to this request is late, and dropped.
    client.Forget(posted.id);
    if (!m)
        throw bus::Error(bus::Errc::Timeout,
                         "bus " + client.Path() +
                             ": time limit: no authentication answer from the RXR process within " +
                             std::to_string(whole.count()) +
                             " ms (its process did not run, or is busy with a long call)");
    return AuthCode(*m);
}

} // namespace rxr
