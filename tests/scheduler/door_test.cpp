// The door: what another program sends is checked as it arrives, and one
// the process does not take is refused there, with its sender told.  The
// procedure runs under regina, the RSD simulator plays the device, kzmsend
// is the other program.
#include <gtest/gtest.h>

#include <rxrclient.h>

#include <string>
#include <vector>

#include "bus_session.h"
#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

namespace {

using qvt::faults::RexxSession;
using qvt::test::Hex;

std::string Field(const std::string &text, size_t size)
{
    std::string f = text;
    f.resize(size, '\0');
    return f;
}

// A field of a frame, right-justified in blanks, from `at` to the next "}".
std::string Unpadded(const std::string &frame, size_t at)
{
    std::string field = frame.substr(at, frame.find('}', at) - at);
    size_t first = field.find_first_not_of(' ');
    return first == std::string::npos ? "" : field.substr(first);
}

// The time stamp and the session key the last sign-on frame carried.
struct SignonKeys {
    std::string stamp, key;
};
SignonKeys LastSignonKeys(const qvt::test::RsdSim &sim)
{
    SignonKeys keys;
    for (const std::string &f : sim.framesReceived()) {
        size_t at = f.find("\x1b~~1}~G0");
        if (at == std::string::npos)
            continue;
        keys.stamp = Unpadded(f, at + 8);
        size_t key = f.find("}~G3", at);
        keys.key = key == std::string::npos ? "" : Unpadded(f, key + 4);
    }
    return keys;
}

std::string LastSignonStamp(const qvt::test::RsdSim &sim) { return LastSignonKeys(sim).stamp; }

class Door : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
        ASSERT_EQ(rexx->line(Kzmsend("timestamp 111111111111")), "! rc 0");
        ASSERT_EQ(rexx->line(Kzmsend("sesskey K3Y123")), "! rc 0");
    }
    std::string Kzmsend(const std::string &args) const
    {
        return "!" + qvt::test::BinDir() + "/kzmsend --bus " + session.busPath + " --timeout 10 " + args;
    }

    qvt::faults::BusSession       session;
    std::unique_ptr<RexxSession> &rexx = session.rexx;
};

// Each is refused at the door with kzmsend's own exit status, 7; the
// process goes on, and the values held before stay.
TEST_F(Door, WhatTheProcessDoesNotTakeIsRefusedAndThePastValuesStay)
{
    const std::string two = "\x1b~~A}~G0111111111111}~G3K3Y123}~{a}\x1b~~}";
    const struct Case {
        const char *what;
        std::string args;
    } cases[] = {
        {"a type no state lists", "send --type 9999"},
        {"the answer type", "send --type 2004 --payload-hex " + Hex(Field("0123456789ABCDEF", 17))},
        {"a request of the procedure's", "send --type 2201 --payload-hex " + Hex(Field("pw", 17))},
        {"a time stamp holding }", "send --type 2000 --payload-hex " + Hex(Field("2026}1", 14))},
        {"a time stamp too long for its field", "send --type 2000 --payload-hex " + Hex("22222222222222")},
        {"a session key too long for its field", "send --type 2002 --payload-hex " + Hex("ABCDEFG")},
        {"a payload longer than its field", "send --type 2000 --payload-hex " + Hex(Field("2222", 15))},
        {"an empty time stamp", "send --type 2000 --payload-hex 00"},
        {"a session key without a payload", "send --type 2002"},
        {"a session key of NULs", "send --type 2002 --payload-hex " + Hex(Field("", 7))},
        {"a session key with text behind its NUL", "send --type 2002 --payload-hex " + Hex(std::string("K1\0K2", 5))},
        {"two A commands in one buffer", "authenticate " + Hex(two + two)},
        {"another command", "authenticate " + Hex("\x1b~~N}~{  hacker}")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rexx->line(Kzmsend(c.args)), "! rc 7");
        EXPECT_EQ(rexx->call("RSDSignon|pw").size(), 38u) << "the process goes on: no 24";
        EXPECT_EQ(LastSignonStamp(session.sim), "111111111111") << "the old value stays";
    }
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
    std::string t = qvt::test::ReadFile(session.trace);
    EXPECT_NE(t.find("BUS refused a frame of peer"), std::string::npos);
    EXPECT_NE(t.find("too long for its field"), std::string::npos) << "the reason is traced";
    EXPECT_NE(t.find("an empty value"), std::string::npos) << "the reason is traced";
    EXPECT_EQ(t.find("22222222222222"), std::string::npos) << "the content is not";
}

// The sender fixes a value's length: a time stamp of 4 characters and its
// NUL, a session key of 2 and its NUL, or the characters alone, are taken
// as they are, and the next sign-on sends them in its frame.
TEST_F(Door, AValueShorterThanItsFieldIsTakenAsItStands)
{
    const struct Case {
        const char *what;
        std::string stamp, key; // the payloads, as they stand
        SignonKeys  sent;
    } cases[] = {
        {"4 characters and a NUL, 2 and a NUL", std::string("2026", 5), std::string("K3", 3), {"2026", "K3"}},
        {"the characters alone", "202701", "K", {"202701", "K"}},
        {"the longest, without a NUL", std::string(13, '9'), "K3Y456", {std::string(13, '9'), "K3Y456"}},
        {"zero-filled to the field", Field("1", 14), Field("Z", 7), {"1", "Z"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rexx->line(Kzmsend("send --type 2000 --payload-hex " + Hex(c.stamp))), "! rc 0");
        EXPECT_EQ(rexx->line(Kzmsend("send --type 2002 --payload-hex " + Hex(c.key))), "! rc 0");
        EXPECT_EQ(rexx->call("RSDSignon|pw").size(), 38u);
        SignonKeys sent = LastSignonKeys(session.sim);
        EXPECT_EQ(sent.stamp, c.sent.stamp);
        EXPECT_EQ(sent.key, c.sent.key);
    }
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
}

} // namespace
