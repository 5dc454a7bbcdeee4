// The RXR service's C client: each call runs the C++ client on the
// handle's connection, through the kernel client's guard.
#include "rxrclient_c.h"

#include <cstring>

#include "rxrclient.h"

extern "C" {

int RxrClientBuildAuth(const char *stamp, const char *key, const void *data, size_t length,
                       void *frame, size_t size, size_t *frame_length)
{
    // Null data is accepted with length 0 and becomes an empty span, which gives a command without
    // data.
    if (stamp == nullptr || key == nullptr || frame == nullptr || frame_length == nullptr ||
        (data == nullptr && length != 0))
        return KZM_CLIENT_EARG;
    try {
        auto *p = static_cast<const uint8_t *>(data);
        std::vector<uint8_t> out = rxr::BuildAuthCommand(stamp, key, std::span<const uint8_t>(p, length));
        // Both outputs are written only after this check, so a failed call leaves the caller's
        // frame and length as they were.
        if (out.size() > size)
            return KZM_CLIENT_EARG;
        std::memcpy(frame, out.data(), out.size());
        *frame_length = out.size();
        return KZM_CLIENT_OK;
    } catch (const kzm::bus::Error &e) {
        // No exception may leave a function that C code calls; the second handler catches the
        // rest, such as a failed allocation.
        return kzm::bus::CodeOf(e);
    } catch (...) {
        return KZM_CLIENT_ESYSTEM;
    }
}

int RxrClientAuthenticate(KzmClient *client, const void *frame, size_t length, char code[RXR_MAC_SIZE])
{
    if (frame == nullptr || code == nullptr)
        return KZM_CLIENT_EARG;
    return kzm::bus::CallGuarded(client, [&](kzm::bus::Client &c) {
        auto *p = static_cast<const uint8_t *>(frame);
        std::string s = rxr::Authenticate(c, std::span<const uint8_t>(p, length));
        // The code has at most 16 characters, so with its NUL it fits the 17 bytes of the caller's
        // array. When Authenticate throws, the array stays untouched.
        std::memcpy(code, s.c_str(), s.size() + 1);
    });
}

int RxrClientPostValue(KzmClient *client, uint32_t type, const char *text)
{
    if (text == nullptr)
        return KZM_CLIENT_EARG;
    // The wait argument is left at its default of true, so the door's verdict is awaited.
    return kzm::bus::CallGuarded(client, [&](kzm::bus::Client &c) { rxr::PostValue(c, type, text); });
}

} // extern "C"
