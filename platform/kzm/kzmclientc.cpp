// The C client: each call runs the C++ client and turns what it throws
// into a code and a text kept with the handle.  Nothing is thrown across
// the C boundary.
#include "kzmclient_c.h"

#include <cstring>
#include <new>
#include <string>

#include "kzmclient.h"

namespace bus = kzm::bus;

struct KzmClient {
    bus::Client client;
    std::string lastError;
};

namespace {

int CodeOf(const bus::Error &e)
{
    switch (e.code()) {
    case bus::Errc::NoBus: return KZM_CLIENT_ENOBUS;
    case bus::Errc::Refused:
        return e.status() == bus::Status::NotFound || e.status() == bus::Status::NoSuchProcess
                   ? KZM_CLIENT_ENOPROCESS
                   : KZM_CLIENT_EREFUSED;
    case bus::Errc::Timeout: return KZM_CLIENT_ETIMEOUT;
    case bus::Errc::Closed: return KZM_CLIENT_ECLOSED;
    case bus::Errc::Protocol: return KZM_CLIENT_EPROTOCOL;
    case bus::Errc::BadRequest: return KZM_CLIENT_EARG;
    case bus::Errc::System: return KZM_CLIENT_ESYSTEM;
    }
    return KZM_CLIENT_ESYSTEM;
}

// Runs fn; answers its code, and leaves what went wrong in *error ("" on
// success; error is null where there is no handle yet).
template <typename F> int Guarded(std::string *error, F fn) noexcept
{
    // The text is kept while the exception that holds it is alive.
    auto keep = [error](const char *what) noexcept {
        if (error == nullptr)
            return;
        try {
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
        keep("out of memory");
        return KZM_CLIENT_ESYSTEM;
    } catch (const std::exception &e) {
        keep(e.what());
        return KZM_CLIENT_ESYSTEM;
    }
    keep("");
    return KZM_CLIENT_OK;
}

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

int KzmClientConnect(const char *path, long timeout_ms, KzmClient **client)
{
    if (client == nullptr)
        return KZM_CLIENT_EARG;
    *client = nullptr;
    if (timeout_ms < 1)
        return KZM_CLIENT_EARG;
    return Guarded(nullptr, [&] {
        bus::Client::Options o{path != nullptr ? path : "", std::chrono::milliseconds(timeout_ms)};
        *client = new KzmClient{bus::Client::Connect(std::move(o)), std::string()};
    });
}

int KzmClientPost(KzmClient *client, const char *record, uint32_t type, const void *payload,
                  size_t length, int wait)
{
    if (client == nullptr)
        return KZM_CLIENT_EARG;
    if (record == nullptr || (payload == nullptr && length != 0))
        return Refuse(client, "a record name, and a payload for a length that is not 0");
    return Guarded(&client->lastError, [&] {
        auto *p = static_cast<const uint8_t *>(payload);
        client->client.Post(record, type, std::span<const uint8_t>(p, length), wait != 0);
    });
}

int KzmClientAuthenticate(KzmClient *client, const void *frame, size_t length,
                          char code[KZM_AUTH_CODE_SIZE])
{
    if (client == nullptr)
        return KZM_CLIENT_EARG;
    if (frame == nullptr || code == nullptr)
        return Refuse(client, "a frame and a place for the code");
    return Guarded(&client->lastError, [&] {
        auto *p = static_cast<const uint8_t *>(frame);
        std::string c = client->client.Authenticate(std::span<const uint8_t>(p, length));
        std::memcpy(code, c.c_str(), c.size() + 1);
    });
}

const char *KzmClientLastError(const KzmClient *client)
{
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
    default: return "unknown code";
    }
}

void KzmClientClose(KzmClient *client) { delete client; }

} // extern "C"
