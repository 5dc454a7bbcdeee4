// The builder of the A command, in C++ and in C: the frame the README
// shows, and a refusal for what cannot be framed.
#include <gtest/gtest.h>

#include <rxrclient.h>
#include <rxrclient_c.h>

#include <string>
#include <vector>

namespace {

// Checks frames byte for byte against literals, then puts each bad stamp, key or data through both
// builders, where the C++ one must throw BadRequest and the C one must return KZM_CLIENT_EARG.
std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(AuthBuilder, AFrameBuiltFromValuesIsTheOneTheReadmeShows)
{
    const std::string readme = "\x1b~~A}~G0202612221200}~G3K3Y123}~{my text}\x1b~~}";
    EXPECT_EQ(rxr::BuildAuthCommand("202612221200", "K3Y123", Bytes("my text")), Bytes(readme));
    // "12" gains ten spaces in front and "K1" four; empty data still leaves its ~{ and } in the
    // frame.
    EXPECT_EQ(rxr::BuildAuthCommand("12", "K1", Bytes("")),
              Bytes("\x1b~~A}~G0          12}~G3    K1}~{}\x1b~~}"))
        << "right-justified in 12 and 6";
    // Twelve is a least width, not a limit: 13 characters go in uncut, while the next test has 14
    // refused.
    EXPECT_EQ(rxr::BuildAuthCommand("2026122212001", "K3Y123", Bytes("}~")),
              Bytes("\x1b~~A}~G02026122212001}~G3K3Y123}~{}~}\x1b~~}"))
        << "a 13-character stamp whole; } and ~ may stand in the data";

    unsigned char frame[128];
    size_t length = 0;
    ASSERT_EQ(RxrClientBuildAuth("202612221200", "K3Y123", "my text", 7, frame, sizeof frame, &length),
              KZM_CLIENT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(frame), length), readme);
}

TEST(AuthBuilder, WhatCannotBeFramedIsRefused)
{
    const struct Case {
        const char *what;
        std::string stamp, key, data;
    } cases[] = {
        {"ESC in the data", "202612221200", "K3Y123", "a\x1b~~N}"},
        {"} in the stamp", "2026}1", "K3Y123", "x"},
        {"~ in the stamp", "2026~1", "K3Y123", "x"},
        {"ESC in the key", "202612221200", "K\x1bY", "x"},
        {"} in the key", "202612221200", "K}Y", "x"},
        {"~ in the key", "202612221200", "K~Y", "x"},
        {"CR in the key", "202612221200", "K\rY", "x"},
        {"a stamp of 14", "20261222120000", "K3Y123", "x"},
        {"a key of 7", "202612221200", "K3Y1234", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Getting past the call means nothing was thrown; an exception of another type is not
        // caught here and fails the test by itself.
        try {
            rxr::BuildAuthCommand(c.stamp, c.key, Bytes(c.data));
            ADD_FAILURE() << "built";
        } catch (const kzm::bus::Error &e) {
            EXPECT_EQ(e.code(), kzm::bus::Errc::BadRequest) << e.what();
        }
        unsigned char frame[128] = {0};
        // 99 is a marker: a refusal must leave the caller's length as it was, not set it to 0.
        size_t length = 99;
        EXPECT_EQ(RxrClientBuildAuth(c.stamp.c_str(), c.key.c_str(), c.data.data(), c.data.size(), frame,
                                     sizeof frame, &length),
                  KZM_CLIENT_EARG);
        EXPECT_EQ(length, 99u) << "nothing written";
    }
    // Even one-character values make 39 bytes here, because the stamp is padded to 12 and the key
    // to 6, so 8 cannot hold the frame.
    unsigned char small[8];
    size_t length = 0;
    EXPECT_EQ(RxrClientBuildAuth("1", "2", "x", 1, small, sizeof small, &length), KZM_CLIENT_EARG)
        << "a buffer too small";
}

} // namespace
