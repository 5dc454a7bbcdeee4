// Every rule setting does what it says, alone and in the combinations the
// host's tests rely on.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "support/rsdsim_fixture.h"

namespace qvt::test {
namespace {

using std::chrono::milliseconds;

// Starts the simulator with rule strings, sends it frames and checks that the reply's bytes,
// timing and log entries follow the rule. The table kRules covers single settings and some
// combinations, all run through one parameterised test. The separate tests cover what needs
// several frames or a change of rule: when a rule is used up, which rule wins, and what becomes of
// the line after an unplug or hangup. Most expectations are variations on kSetUpReply, the
// unaltered 23-byte answer to kX.
const std::string ESC = "\x1b";
const std::string CR = "\r";
const std::string kX = ESC + "~~X}";
const std::string kQ = ESC + "~~Q}~{  secret}";
const std::string kP = ESC + "~~P}~{  secret}";
const std::string kA = ESC + "~~A}~G0931231235959}~G3SK1234}~{some text}" + ESC + "~~}";
const std::string kSetUpReply = ESC + "~~000 00000000 RSD001" + CR;

// The cast drops fractions, so 149.9 ms counts as 149 and fails a minimum of 150.
long Ms(SteadyClock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

struct RuleCase {
    const char *name;
    const char *rule;
    std::string frame;
    // When this is nullopt the bytes are not compared here, and check has to judge them.
    std::optional<std::string> exact; // the bytes the host receives
    long atLeastMs = 0;               // from the write of the frame to the last byte
    // Needed where the output has no CR, as with silent, long and storm, or has one too early, as
    // when the noise itself contains 0d.
    int listenMs = 0;                 // listen this long instead of up to a CR
    std::function<void(const std::string &)> check = nullptr;
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class RsdSimRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RsdSimRule, DoesWhatItSays)
{
    const auto &c = GetParam();
    RsdSim sim;
    sim.start({}, {c.rule});
    Host host(sim.devicePath());
    // Taken before the write, so the measured time also includes sending the frame.
    auto sentAt = SteadyClock::now();
    host.send(c.frame);
    auto got = c.listenMs ? host.collect(c.listenMs) : host.reply();
    std::string bytes = got.bytes();
    if (c.exact) {
        EXPECT_EQ(bytes, *c.exact);
    }
    if (c.atLeastMs) {
        // Stops the test here if nothing arrived, because back() on an empty vector is undefined.
        ASSERT_FALSE(got.pieces.empty());
        EXPECT_GE(Ms(got.pieces.back().at - sentAt), c.atLeastMs);
    }
    if (c.check) {
        c.check(bytes);
    }
    // The log holds what went out, whatever it was.
    ASSERT_TRUE(sim.waitFrames(1, 2000));
    EXPECT_EQ(sim.framesReceived(), std::vector<std::string>{c.frame});
    // A silent rule sends nothing, so there is no reply to wait for; the frame itself must still
    // be logged.
    if (!bytes.empty()) {
        ASSERT_TRUE(sim.waitReplies(1, 2000));
        EXPECT_EQ(sim.repliesSent(), std::vector<std::string>{bytes});
    }
}

void NoiseThenSetUpReply(const std::string &bytes, size_t noise)
{
    // Must be fatal: with fewer bytes than noise, substr would throw.
    ASSERT_EQ(bytes.size(), noise + kSetUpReply.size());
    EXPECT_EQ(bytes.substr(noise), kSetUpReply);
    // A CR in the noise would end the host's read early, and an ESC could pass for the start of
    // the reply.
    EXPECT_EQ(bytes.substr(0, noise).find_first_of(ESC + CR), std::string::npos);
}

// Minimum times count the pauses between writes, not the writes. The 23-byte set-up reply in
// chunks of 4 takes six writes and so five gaps, 150 ms at 30 ms; in chunks of 1 it takes 22 gaps
// of the default 5 ms. The 9-byte reply to kQ in chunks of 3 has two gaps, which with the initial
// delay gives 200 ms. Short cuts the reply but still ends it with CR, whereas long sends its
// filler without one.
const RuleCase kRules[] = {
    {"Status", "Q:status=013", kQ, ESC + "~~013 1" + CR},
    {"StatusOfAnyCharacters", "X:status=ABC", kX, ESC + "~~ABC 00000000 RSD001" + CR},
    {"StatusKeepsTheLayout", "A:status=081", kA, std::nullopt, 0, 0,
     [](const std::string &b) {
         EXPECT_EQ(b.size(), 35u);
         // The first 14 bytes run through the identifier; four spaces follow, so the MAC starts at
         // 18.
         EXPECT_EQ(b.substr(0, 14), ESC + "~~081 MRSD001");
         EXPECT_EQ(b.substr(18), RsdSimMac(RsdSim::kDefaultKey, kA) + CR);
     }},
    {"Data", "P:data=X", kP, ESC + "~~000 X" + CR},
    {"SetUpData", "X:setupdata=01AB2345", kX, ESC + "~~000 01AB2345 RSD001" + CR},
    {"NoiseHex", "X:noisehex=000a0d41", kX, std::string("\0\n\rA", 4) + kSetUpReply, 0, 300},
    {"Noise", "X:noise=7", kX, std::nullopt, 0, 0, [](const std::string &b) { NoiseThenSetUpReply(b, 7); }},
    {"Malformed", "X:malformed", kX, ESC + "~x000 00000000 RSD001" + CR},
    {"Short", "X:short=5", kX, ESC + "~~00" + CR},
    {"ShortToNothing", "Q:short=0", kQ, CR},
    {"Long", "Q:long=300", kQ, ESC + "~~000" + std::string(300, 'A'), 0, 400},
    {"LongWithStatus", "Q:long=3,status=020", kQ, ESC + "~~020AAA", 0, 200},
    {"Silent", "X:silent", kX, "", 0, 300},
    {"Storm", "X:storm=200", kX, std::nullopt, 0, 600,
     [](const std::string &b) {
         // 200 ms at 9600 baud is 192 bytes.
         EXPECT_GE(b.size(), 150u);
         EXPECT_LE(b.size(), 200u);
         EXPECT_EQ(b.find('\r'), std::string::npos);
     }},
    {"Delay", "X:delay=200", kX, kSetUpReply, 200},
    {"ChunkWithGap", "X:chunk=4,gap=30", kX, kSetUpReply, 5 * 30},
    {"ChunkWithTheDefaultGap", "X:chunk=1", kX, kSetUpReply, 22 * 5},
    {"SplitAt", "X:splitat=3,gap=150", kX, kSetUpReply, 150},
    {"SplitAtCountsTheNoise", "X:noisehex=4142,splitat=2,gap=150", kX, "AB" + kSetUpReply, 150},
    {"DelayAndChunks", "Q:delay=100,chunk=3,gap=50", kQ, ESC + "~~000 1" + CR, 100 + 2 * 50},
    {"NoiseBeforeAMalformedReply", "Q:noisehex=ff,malformed", kQ, "\xff" + ESC + "~x000 1" + CR},
};

INSTANTIATE_TEST_SUITE_P(Settings, RsdSimRule, ::testing::ValuesIn(kRules),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(RsdSimRules, SplitAtWritesTheFirstBytesBeforeThePause)
{
    RsdSim sim;
    sim.start({}, {"X:splitat=3,gap=300"});
    Host host(sim.devicePath());
    host.send(kX);
    auto first = host.collect(150); // well inside the pause
    auto rest = host.reply();
    EXPECT_EQ(first.bytes(), kSetUpReply.substr(0, 3));
    EXPECT_EQ(rest.bytes(), kSetUpReply.substr(3));
}

TEST(RsdSimRules, OnceAppliesToTheNextMatchingFrameOnly)
{
    RsdSim sim;
    sim.start({}, {"Q:status=013,once"});
    Host host(sim.devicePath());
    host.send(kX); // another code leaves the rule in place
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    host.send(kQ);
    // The kX before it did not use the rule up; this matching frame does, and the next kQ gets the
    // default reply.
    EXPECT_EQ(host.reply().bytes(), ESC + "~~013 1" + CR);
    host.send(kQ);
    EXPECT_EQ(host.reply().bytes(), ESC + "~~000 1" + CR);
}

TEST(RsdSimRules, ALaterRuleForACodeReplacesTheEarlierOneWhole)
{
    RsdSim sim;
    sim.start({}, {"X:status=001", "X:status=002,setupdata=22222222"});
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), ESC + "~~002 22222222 RSD001" + CR);
    sim.rule("X:setupdata=33333333");
    host.send(kX);
    // The status is back to 000 because the new rule does not inherit 002 from the one it
    // replaces.
    EXPECT_EQ(host.reply().bytes(), ESC + "~~000 33333333 RSD001" + CR);
    sim.clear();
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
}

TEST(RsdSimRules, AStarRuleAnswersEveryFrameWhileItLasts)
{
    RsdSim sim;
    sim.start({}, {"Q:data=X", "*:status=020,once"});
    Host host(sim.devicePath());
    host.send(kQ);
    // The star rule hides the Q rule completely: the data is the default 1, not X. Once it is used
    // up, the Q rule answers again.
    EXPECT_EQ(host.reply().bytes(), ESC + "~~020 1" + CR);
    host.send(kQ);
    EXPECT_EQ(host.reply().bytes(), ESC + "~~000 X" + CR);

    sim.rule("*:status=081");
    for (const std::string &frame : {kX, kQ, std::string("junk")}) {
        host.send(frame);
        std::string reply = host.reply().bytes();
        // Seven bytes cover ESC, two tildes, the status and a space, which these three replies
        // share although their layouts differ afterwards.
        EXPECT_EQ(reply.substr(0, 7), ESC + "~~081 ") << frame;
    }
    sim.rule("*:silent");
    host.send(kX);
    EXPECT_EQ(host.collect(200).bytes(), "");
}

TEST(RsdSimRules, UnrecognisedBytesKeepStatus099UnlessAStarRuleSetsOne)
{
    RsdSim sim;
    sim.start({}, {"*:delay=10"});
    Host host(sim.devicePath());
    host.send("junk");
    // A star rule that sets only a delay leaves the status of junk alone.
    EXPECT_EQ(host.reply().bytes(), ESC + "~~099 " + CR);
    sim.rule("*:status=123");
    host.send("junk");
    EXPECT_EQ(host.reply().bytes(), ESC + "~~123 " + CR);
}

TEST(RsdSimRules, UnplugWritesItsBytesThenTakesTheLineAway)
{
    RsdSim sim;
    // With once, the set-up request after replugging gets a whole reply instead of another unplug.
    sim.start({}, {"X:unplug=5,once"});
    {
        Host host(sim.devicePath());
        host.send(kX);
        auto got = host.collect(2000);
        EXPECT_EQ(got.bytes(), kSetUpReply.substr(0, 5));
        EXPECT_TRUE(got.ended) << "the line is still up";
    }
    // The link must be gone before replug is called, and the host that saw the line end has been
    // closed by now.
    ASSERT_TRUE(sim.waitUnplugged(2000)) << "the link is still there";
    sim.replug();
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
}

TEST(RsdSimRules, HangupWritesItsBytesThenDropsTheLine)
{
    RsdSim sim;
    sim.start({}, {"X:noisehex=4142,hangup=5,once"});
    const std::string before = sim.slavePath();
    {
        Host host(sim.devicePath());
        host.send(kX);
        auto got = host.collect(2000);
        // The count of 5 covers reply bytes only, so both noise bytes go out in addition. This
        // differs from splitat, which counts the noise.
        EXPECT_EQ(got.bytes(), "AB" + kSetUpReply.substr(0, 5));
        EXPECT_TRUE(got.ended) << "the line is still up";
        // While the old slave is open its number cannot be given again.
        auto deadline = SteadyClock::now() + milliseconds(2000);
        while (sim.slavePath() == before && SteadyClock::now() < deadline) host.collect(5);
        EXPECT_NE(sim.slavePath(), before);
    }
    // No replug is needed after a hangup: the same device path leads to the new line.
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    ASSERT_TRUE(sim.waitReplies(2, 2000));
    // The log keeps the bytes that went out before the line dropped, noise included, not the full
    // reply.
    EXPECT_EQ(sim.repliesSent()[0], "AB" + kSetUpReply.substr(0, 5));
}

} // namespace
} // namespace qvt::test
