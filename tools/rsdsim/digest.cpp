/*
 * Runs SHA-256 and HMAC-SHA256 side by side over the same bytes and returns the leading part of
 * each as upper-case hex. The libcrypto contexts are created once and reused: begin() resets both,
 * update() feeds both, and finish() reads them and resets them again. Whoever gives up a frame
 * halfway must call begin() before the next, or the old bytes would count towards it.
 */
#include "digest.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <stdexcept>

namespace rsdsim {

std::string UpperHex(const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0x3A becomes "3" and then "A".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

FrameDigest::FrameDigest(std::string key) : key_(std::move(key))
{
    sha_ = EVP_MD_CTX_new();
    hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = hmac_ ? EVP_MAC_CTX_new(hmac_) : nullptr;
    // The destructor does not run when a constructor throws, so whatever was made is freed here;
    // the free functions accept null.
    if (!sha_ || !mac_) {
        EVP_MAC_CTX_free(mac_);
        EVP_MAC_free(hmac_);
        EVP_MD_CTX_free(sha_);
        throw std::runtime_error("libcrypto: no SHA-256 or HMAC");
    }
    begin();
}

FrameDigest::~FrameDigest()
{
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(hmac_);
    EVP_MD_CTX_free(sha_);
}

void FrameDigest::begin()
{
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would mean "keep the previous one", so an empty key still
    // gets a real (if zero-length) buffer.
    static const unsigned char none[1] = {0};
    const auto *key = key_.empty() ? none : reinterpret_cast<const unsigned char *>(key_.data());
    if (EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1 ||
        EVP_MAC_init(mac_, key, key_.size(), params) != 1)
        throw std::runtime_error("libcrypto: digest initialisation failed");
}

void FrameDigest::update(std::string_view bytes)
{
    if (bytes.empty()) return;
    EVP_DigestUpdate(sha_, bytes.data(), bytes.size());
    EVP_MAC_update(mac_, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

FrameDigest::Result FrameDigest::finish()
{
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int shaLen = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    // The length checks guarantee that the 16 and 8 bytes used below were really written.
    if (EVP_DigestFinal_ex(sha_, sha, &shaLen) != 1 || shaLen < 16 ||
        EVP_MAC_final(mac_, mac, &macLen, sizeof mac) != 1 || macLen < 8)
        throw std::runtime_error("libcrypto: digest failed");
    Result r{UpperHex(sha, 16), UpperHex(mac, 8)};
    begin();
    return r;
}

} // namespace rsdsim
