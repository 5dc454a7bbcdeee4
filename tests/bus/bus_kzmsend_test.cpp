// kzmsend as a real process against the kernel of this test, whose node
// stands for the RXR process.
#include "bustest.h"

#include <algorithm>

#include "support/paths.h"

namespace {

using namespace bustest;

struct Arrived {
    uint32_t type;
    pid      sender;
    pid      receiver;
    Bytes    payload;
};

class Kzmsend : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }

    // Runs kzmsend with args, pumping; every message that reaches the node
    // is kept in `arrived`, and handed to answer first when there is one.
    ProcessRun Run(const std::vector<std::string> &args,
                   const std::function<void(msgheader *)> &answer = {},
                   std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {qvt::test::BinDir() + "/kzmsend"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (env.empty())
            env.push_back("QVTKZM_BUS=" + path);
        return RunPumping(argv, env, [&] {
            Pump();
            while (msgheader *m = Take()) {
                auto *p = reinterpret_cast<const uint8_t *>(m + 1);
                arrived.push_back({m->ulType, m->npSender, m->npReceiver, Bytes(p, p + m->ulLength)});
                if (answer)
                    answer(m);
                RETMSG(m, P, 1, "test", 1);
            }
        });
    }

    static Bytes Field(const std::string &text, size_t size)
    {
        Bytes b(size, 0);
        std::copy(text.begin(), text.end(), b.begin());
        return b;
    }

    std::vector<Arrived> arrived;
};

TEST_F(Kzmsend, EachCommandSendsItsTypeAndItsPayload)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t                 type;
        Bytes                    payload;
    } cases[] = {
        {{"timestamp", "2024010112000"}, 2000, Field("2024010112000", 14)},
        {{"timestamp", "123"}, 2000, Field("123", 14)},
        {{"sesskey", "ABC123"}, 2002, Field("ABC123", 7)},
        {{"rsdid", "R42"}, 2001, Field("R42", 7)},
        {{"send", "--type", "2200", "--payload-hex", "434F4d3300"}, 2200, Field("COM3", 5)},
        {{"send", "--type=7", "--payload-hex="}, 7, {}},
        {{"--timeout", "5", "send", "--type", "4294967295"}, 4294967295u, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        arrived.clear();
        ProcessRun r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].type, c.type);
        EXPECT_EQ(arrived[0].payload, c.payload);
        EXPECT_EQ(arrived[0].receiver, P->nPid) << "to the pid RXRPIDID names";
        EXPECT_NE(arrived[0].sender, 0u);
        EXPECT_NE(arrived[0].sender, P->nPid) << "from the pid the kernel gave kzmsend";
    }
}

TEST_F(Kzmsend, AuthenticatePrintsTheCodeOfTheAnswer)
{
    ProcessRun r = Run({"authenticate", "1b7e7e41", "4243"}, [&](msgheader *m) {
        if (m->ulType != 2003)
            return;
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, "0123456789ABCDEF", 17);
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789ABCDEF\n");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].type, 2003u);
    EXPECT_EQ(arrived[0].payload, (Bytes{6, 0, 0x1b, 0x7e, 0x7e, 0x41, 0x42, 0x43}))
        << "usBuffLen little-endian, then the bytes as given";
}

TEST_F(Kzmsend, AuthenticateTakesOnlyTheAnswerOfTheProcessItAsked)
{
    procnode *other = GETEXTPROCNODE();
    ProcessRun r = Run({"authenticate", "1b7e7e41"}, [&](msgheader *m) {
        if (m->ulType != 2003)
            return;
        // Another process answers first, with a code of its own.
        for (procnode *from : {other, P}) {
            msgheader *a = GETMSG(2004, 17, from, 1, "test", 1);
            std::memcpy(a + 1, from == P ? "0123456789ABCDEF" : "FFFFFFFFFFFFFFFF", 17);
            SENDBYPID(m->npSender, a, from, 1, "test", 2);
        }
    });
    RETPROCNODE(other);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789ABCDEF\n");
}

TEST_F(Kzmsend, AuthenticateWithoutAProcessSaysSo)
{
    // Another record keeps the bus up.
    ASSERT_EQ(CREATERECORD(Root(), 5, "OTHER", 1, "x", P, 1, "test", 1), KZM_RECORD_OK);
    Unpublish();
    ProcessRun r = Run({"authenticate", "1b7e7e41"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("no record \"RXRPIDID\""), std::string::npos) << r.err;
    EXPECT_TRUE(arrived.empty());
    DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 1);
}

TEST_F(Kzmsend, AuthenticateWithoutAnAnswerGivesUpAtItsTimeLimit)
{
    ProcessRun r = Run({"authenticate", "--timeout", "0.5", "1b7e7e41"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.seconds, 0.5);
    ASSERT_EQ(arrived.size(), 1u) << "the request itself was delivered";
}

TEST_F(Kzmsend, TheBusOptionWinsOverTheEnvironment)
{
    ProcessRun r = Run({"--bus", path, "rsdid", "X1"}, {}, {"QVTKZM_BUS=" + dir + "/elsewhere"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].type, 2001u);
}

TEST_F(Kzmsend, FailuresAreOneClearLineAndTheirOwnExitStatus)
{
    struct Case {
        std::vector<std::string> args;
        int                      status;
        std::string              says;
    } cases[] = {
        {{"timestamp", "12345678901234"}, 2, "time stamp too long: 14 characters, at most 13"},
        {{"sesskey", "1234567"}, 2, "session key too long: 7 characters, at most 6"},
        {{"rsdid", "1234567"}, 2, "RSD identifier too long: 7 characters, at most 6"},
        {{"authenticate", "1b7"}, 2, "bad hex: an odd number of digits"},
        {{"authenticate", "1b", "zz"}, 2, "bad hex: 'z' is not a hex digit"},
        {{"authenticate"}, 2, "at least one byte"},
        {{"send", "--type", "20x"}, 2, "bad type '20x'"},
        {{"send", "--type", "4294967296"}, 2, "bad type"},
        {{"send", "--payload-hex", "00"}, 2, "send needs --type"},
        {{"timestamp", "1", "--type", "3"}, 2, "options of send"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{}, 2, "no command"},
        {{"--bus", "/nonexistent/bus", "timestamp", "1"}, 3, "no bus at /nonexistent/bus"},
        {{"send", "--type", "2000", "--to", "4000000000"}, 4, "no such process"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        arrived.clear();
        ProcessRun r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind("kzmsend: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(arrived.empty());
    }

    // A kernel without "RXRPIDID" (but still findable by another record):
    // a posted notification goes unanswered; --wait hears why.
    ASSERT_EQ(CREATERECORD(Root(), 5, "OTHER", 1, "x", P, 1, "test", 1), KZM_RECORD_OK);
    Unpublish();
    ProcessRun posted = Run({"timestamp", "1"});
    EXPECT_EQ(posted.status, 0) << posted.err;
    EXPECT_TRUE(arrived.empty());
    EXPECT_TRUE(TraceHas("no such record")) << "the kernel traces what it could not deliver";
    ProcessRun r = Run({"--wait", "timestamp", "1"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("no record \"RXRPIDID\""), std::string::npos) << r.err;
    DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 1);
}

TEST_F(Kzmsend, HelpExplainsEveryCommandAndOption)
{
    ProcessRun r = Run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"timestamp TEXT", "sesskey TEXT", "rsdid TEXT", "authenticate HEXBYTES",
                             "send --type N", "--payload-hex", "--bus PATH", "--timeout SECONDS",
                             "--version", "RXRPIDID", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(Kzmsend, VersionIsTheProjectsAlone)
{
    ProcessRun r = Run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kzmsend " + qvt::test::Version() + "\n");
}

} // namespace
