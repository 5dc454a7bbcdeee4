// The RXR service's client in C++, over the kernel's bus client
// (kzmclient.h): the values the process takes, the A command it passes to
// its device, and the request for that command's code.  What the service
// takes is stated in rxrcontract.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kzmclient.h>

#include "rxrcontract.h"

namespace rxr {

// The payload of a notification of type 2000, 2001 or 2002: the text, its
// NUL, zero fill to the field (the process takes a shorter payload too).
// Throws kzm::bus::Error BadRequest for a text the process would refuse
// (empty, too long, a refused character, a NUL), or another type.
KZM_API std::vector<uint8_t> ValuePayload(uint32_t type, std::string_view text);

// Posts a time stamp, session key or RSD identifier to the RXR process.
// With wait, waits for the door's verdict (see kzm::bus::Client::Post).
KZM_API void PostValue(kzm::bus::Client &client, uint32_t type, std::string_view text, bool wait = true);

// The A command of the device for time stamp, session key and data:
//   ESC "~~A}~G0" stamp "}~G3" key "}~{" data "}" ESC "~~}"
// the stamp right-justified in 12 characters (13 whole), the key in 6.
// Throws Error BadRequest when it cannot be framed: a stamp longer than
// 13 or a key longer than 6 characters, one holding "}", "~", ESC, CR or
// NUL, data holding ESC, or a command longer than RXR_AUTH_MAX_BYTES.
KZM_API std::vector<uint8_t> BuildAuthCommand(std::string_view stamp, std::string_view key,
                                              std::span<const uint8_t> data);

// Passes frame (1 to RXR_AUTH_MAX_BYTES bytes, one A command: the process
// refuses anything else at its door) through the device of the RXR
// process and answers the code of the device's answer.  Only the answer
// of that process to this very request counts: a late answer to an
// earlier request that timed out is dropped.  The whole exchange takes at
// most the client's time limit.  Throws Error Unanswered, as soon as the
// process says so, when the request gets no answer (the device refused it
// with a status, did not answer, or the line is down; reason() says which),
// Timeout when nothing came by the time limit (the process did not run, or
// was in a long call), Refused with the door's reason (Rejected: not one A
// command; NotFound: no process), Busy when the process held as many
// requests as it takes for the whole time limit (it is asked again as its
// busy verdicts say, in its line), BadRequest for an empty or too long
// frame.
KZM_API std::string Authenticate(kzm::bus::Client &client, std::span<const uint8_t> frame);

} // namespace rxr
