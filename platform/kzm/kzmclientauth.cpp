// The client of the RXR process's authentication service.  The request
// is posted to the record together with a lookup of it: the kernel serves
// both in one turn, so the request costs its process one turn of the bus,
// and the lookup gives the pid whose answer alone counts (anything else a
// peer of this user sends the client is passed over).
#include "kzmclient.h"

#include <cstring>

#include "kzmbusframe.h"

namespace kzm::bus {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The two frames of a request: LOOKUP "RXRPIDID", and POST of an
// RSD_AUTHENTICATE (u16 usBuffLen, then the bytes) to the same record.
void EncodeRequest(std::span<const uint8_t> frame, std::vector<uint8_t> &lookup,
                   std::vector<uint8_t> &post)
{
    const std::span<const uint8_t> name(reinterpret_cast<const uint8_t *>(kRxrRecord),
                                        sizeof kRxrRecord - 1);
    std::vector<uint8_t> payload(2 + frame.size());
    payload[0] = static_cast<uint8_t>(frame.size());
    payload[1] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(frame.begin(), frame.end(), payload.begin() + 2);
    WireHeader h{};
    h.type = kAuthenticateType;
    h.length = static_cast<uint32_t>(payload.size());
    EncodeLookup(lookup, name);
    EncodePost(post, name, h, payload);
}

// The code an RSD_RSP_AUTH carries: up to its NUL, at most 16 characters.
std::string AuthCode(const Message &m)
{
    size_t n = 0;
    while (n < kAuthCodeLength && n < m.payload.size() && m.payload[n] != 0)
        ++n;
    return std::string(m.payload.begin(), m.payload.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace

std::string Client::Authenticate(std::span<const uint8_t> frame)
{
    if (frame.empty() || frame.size() > kMaxAuthBytes)
        throw Error(Errc::BadRequest, "an authentication frame has 1 to " +
                                          std::to_string(kMaxAuthBytes) + " bytes, not " +
                                          std::to_string(frame.size()));
    const std::chrono::milliseconds whole = timeout_;
    const Clock::time_point deadline = Clock::now() + whole;
    // The requests on the way wait for the kernel only as long as is left
    // of the whole; the client's own limit is given back after.
    struct Restore {
        Client                   &c;
        std::chrono::milliseconds limit;
        ~Restore() { c.SetTimeout(limit); }
    } restore{*this, whole};
    auto shrink = [&] { SetTimeout(std::max(Left(deadline), std::chrono::milliseconds(1))); };

    std::vector<uint8_t> lookup, post;
    EncodeRequest(frame, lookup, post);

    shrink();
    Write(lookup);
    Write(post);
    // Both answers are read before either counts, so that none is left
    // behind for a later request.
    AwaitAnswer(OP_LOOKUP);
    const Status found = answerStatus_;
    const std::vector<uint8_t> record = answerData_;
    shrink();
    AwaitAnswer(OP_POST);
    const Status posted = answerStatus_;
    pid rxr = 0;
    if (found == Status::NotFound || posted == Status::NotFound || record.size() != sizeof rxr)
        Fail(Errc::Refused, std::string("no record \"") + kRxrRecord + "\" names a process",
             Status::NotFound);
    for (Status s : {found, posted})
        if (s != Status::Ok)
            Fail(Errc::Refused, "authentication request refused: " + StatusText(s), s);
    std::memcpy(&rxr, record.data(), sizeof rxr);

    for (;;) {
        std::chrono::milliseconds left = Left(deadline);
        std::optional<Message> m = Receive(static_cast<int>(left.count()));
        if (m && m->type == kAuthAnswerType && m->sender == rxr)
            return AuthCode(*m);
        if (!m && Clock::now() >= deadline)
            Fail(Errc::Timeout, "time limit: no authentication answer from the RXR process within " +
                                    std::to_string(whole.count()) +
                                    " ms (the device did not accept the request, or the "
                                    "process did not run)");
    }
}

} // namespace kzm::bus
