// The C client: each call runs the C++ client and turns what it throws
// into a code and a text kept with the handle.  Nothing is thrown across
// the C boundary.
#include "kzmclient_c.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kzmclient.h"

namespace bus = kzm::bus;

// The handle owns both the connection and the text of its latest failure. Each call made with the
// handle rewrites that text, so it describes the last call only.
struct KzmClient {
    bus::Client client;
    std::string lastError;
};

namespace kzm::bus {

int CodeOf(const Error &e) noexcept
{
    switch (e.code()) {
    case Errc::NoBus: return KZM_CLIENT_ENOBUS;
    case Errc::Busy: return KZM_CLIENT_EBUSY;
    // The status splits this case: NotFound and NoSuchProcess give KZM_CLIENT_ENOPROCESS, any
    // other status gives KZM_CLIENT_EREFUSED.
    case Errc::Refused:
        return e.status() == Status::NotFound || e.status() == Status::NoSuchProcess
                   ? KZM_CLIENT_ENOPROCESS
                   : KZM_CLIENT_EREFUSED;
    case Errc::Timeout: return KZM_CLIENT_ETIMEOUT;
    case Errc::Closed: return KZM_CLIENT_ECLOSED;
    case Errc::Protocol: return KZM_CLIENT_EPROTOCOL;
    case Errc::BadRequest: return KZM_CLIENT_EARG;
    case Errc::System: return KZM_CLIENT_ESYSTEM;
    case Errc::Unanswered: return KZM_CLIENT_ENOANSWER;
    }
    // Reached only by a value outside the cases above; without a default label the compiler can
    // still warn of an unhandled enumerator.
    return KZM_CLIENT_ESYSTEM;
}

} // namespace kzm::bus

namespace {

using kzm::bus::CodeOf;

// Runs fn; answers its code, and leaves what went wrong in *error ("" on
// success; error is null where there is no handle yet).
template <typename F> int Guarded(std::string *error, F fn) noexcept
{
    // The text is kept while the exception that holds it is alive.
    auto keep = [error](const char *what) noexcept {
        if (error == nullptr)
            return;
        try {
            // Copying the text may itself run out of memory. The text is then left empty, and the
            // caller still gets the code of the first failure.
            error->assign(what);
        } catch (...) {
            error->clear();
        }
    };
    try {
        fn();
    } catch (const bus::Error &e) {
        keep(e.what());
        return CodeOf(e);
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, which would otherwise take it and keep
        // the library's own wording.
        keep("out of memory");
        return KZM_CLIENT_ESYSTEM;
    } catch (const std::exception &e) {
        keep(e.what());
        return KZM_CLIENT_ESYSTEM;
    }
    // Success wipes the text an earlier failure left.
    keep("");
    return KZM_CLIENT_OK;
}

// For arguments turned down before Guarded runs; client must not be null.
int Refuse(KzmClient *client, const char *why) noexcept
{
    try {
        client->lastError = why;
    } catch (...) {
        client->lastError.clear();
    }
    return KZM_CLIENT_EARG;
}

} // namespace

extern "C" {

int KzmClientConnect(const char *path, long timeout_ms, KzmClient **client, char *error,
                     size_t error_size)
{
    std::string why;
    int rc = KZM_CLIENT_EARG;
    // The comma expression nulls *client before the time limit is tested, so a refused limit or a
    // failed connect leaves the caller a null handle. A limit of 0 is refused, 1 passes.
    if (client == nullptr)
        why = "no place for the handle";
    else if ((*client = nullptr, timeout_ms < 1))
        why = "a time limit of at least 1 ms";
    else
        rc = Guarded(&why, [&] {
            bus::Client::Options o{path != nullptr ? path : "",
                                   std::chrono::milliseconds(timeout_ms)};
            *client = new KzmClient{bus::Client::Connect(std::move(o)), std::string()};
        });
    // The text is cut to fit and always terminated: with error_size 8, "no place for the handle"
    // becomes "no plac" and a NUL. After success the buffer holds "".
    if (error != nullptr && error_size > 0) {
        size_t n = std::min(why.size(), error_size - 1);
        std::memcpy(error, why.data(), n);
        error[n] = '\0';
    }
    return rc;
}

int KzmClientPost(KzmClient *client, const char *record, uint32_t type, const void *payload,
                  size_t length, int wait)
{
    // Without a handle there is nowhere to keep a text, so the code alone tells.
    if (client == nullptr)
        return KZM_CLIENT_EARG;
    // A null payload with length 0 passes, as an empty payload.
    if (record == nullptr || (payload == nullptr && length != 0))
        return Refuse(client, "a record name, and a payload for a length that is not 0");
    return Guarded(&client->lastError, [&] {
        auto *p = static_cast<const uint8_t *>(payload);
        client->client.Post(record, type, std::span<const uint8_t>(p, length), wait != 0);
    });
}

const char *KzmClientLastError(const KzmClient *client)
{
    // The pointer leads into the handle's own string: copy the text before the next call with this
    // handle or its close.
    return client != nullptr ? client->lastError.c_str() : "";
}

const char *KzmClientCodeText(int code)
{
    switch (code) {
    case KZM_CLIENT_OK: return "done";
    case KZM_CLIENT_EARG: return "bad argument";
    case KZM_CLIENT_ENOBUS: return "no bus";
    case KZM_CLIENT_ENOPROCESS: return "no such process";
    case KZM_CLIENT_EREFUSED: return "refused by the kernel";
    case KZM_CLIENT_ETIMEOUT: return "time limit";
    case KZM_CLIENT_ECLOSED: return "connection closed";
    case KZM_CLIENT_EPROTOCOL: return "protocol error";
    case KZM_CLIENT_ESYSTEM: return "system error";
    case KZM_CLIENT_EBUSY: return "busy";
    case KZM_CLIENT_ENOANSWER: return "no answer";
    default: return "unknown code";
    }
}

// A null handle is ignored, as delete does.
void KzmClientClose(KzmClient *client) { delete client; }

} // extern "C"

// Lets C++ code run fn on the handle's client with the same codes and kept text as the C calls.
int kzm::bus::CallGuarded(KzmClient *client, const std::function<void(Client &)> &fn) noexcept
{
    if (client == nullptr)
        return KZM_CLIENT_EARG;
    return Guarded(&client->lastError, [&] { fn(client->client); });
}
