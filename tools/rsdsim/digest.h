// The two values a reply derives from the frame it answers: the sign-on
// answer text and the authentication code.  Both are computed while the frame
// streams in, so a frame of any size is hashed without being held.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace rsdsim {

// Upper-case hexadecimal of bytes.
std::string UpperHex(const unsigned char *bytes, size_t count);

class FrameDigest {
public:
    explicit FrameDigest(std::string key);
    ~FrameDigest();
    FrameDigest(const FrameDigest &) = delete;
    FrameDigest &operator=(const FrameDigest &) = delete;

    void begin();                       // a new frame starts
    void update(std::string_view bytes);

    struct Result {
        std::string answer; // first 16 bytes of SHA-256(frame), 32 hex characters
        std::string mac;    // first 8 bytes of HMAC-SHA256(key, frame), 16 hex characters
    };
    Result finish();

private:
    std::string key_;
    EVP_MD_CTX *sha_ = nullptr;
    EVP_MAC *hmac_ = nullptr;
    EVP_MAC_CTX *mac_ = nullptr;
};

} // namespace rsdsim
