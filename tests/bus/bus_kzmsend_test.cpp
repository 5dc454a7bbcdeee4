// kzmsend as a real process against the kernel of this test, whose node
// stands for the RXR process.
#include "bustest.h"

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/paths.h"

namespace {

using namespace bustest;

// A copy of what a message carried, made while the message was still held. Tests look at it after
// the run, when the message itself has been given back and its storage may no longer be read.
struct Arrived {
    uint32_t type;
    pid      sender;
    pid      receiver;
    Bytes    payload;
};

// The test process is the kernel here and kzmsend is its child, so a run makes progress only while
// this side pumps. SetUp publishes the node's record, which the commands look up; a test that
// needs a kernel without it calls Unpublish itself.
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
                   std::vector<std::string> env = {},
                   const std::optional<std::string> &input = std::nullopt)
    {
        std::vector<std::string> argv = {qvt::test::BinDir() + "/kzmsend"};
        argv.insert(argv.end(), args.begin(), args.end());
        // An empty env means the test has no wish of its own, and kzmsend is pointed at this
        // fixture's bus. A test that passes an env replaces this entirely, so its own entries or a
        // --bus argument must decide the path.
        if (env.empty())
            env.push_back("QVTKZM_BUS=" + path);
        return RunPumping(argv, env, [&] {
            // The pump comes first, so that what has reached the bus is in the node's queue before
            // Take looks. The loop then empties the queue, since several messages can have arrived
            // since the last turn.
            Pump();
            while (msgheader *m = Take()) {
                // The payload lies directly behind the header, so m + 1 is its first byte and
                // ulLength says how many follow.
                auto *p = reinterpret_cast<const uint8_t *>(m + 1);
                // The copy and the answer both read m, so they must come before RETMSG, after
                // which m is no longer ours. Recording before answering also keeps the request in
                // the list whatever the answer does.
                arrived.push_back({m->ulType, m->npSender, m->npReceiver, Bytes(p, p + m->ulLength)});
                if (answer)
                    answer(m);
                RETMSG(m, P, 1, "test", 1);
            }
        }, 20000, input);
    }

    // Pads text with zero bytes to the fixed size the receiver expects: Field("R42", 7) is R, 4, 2
    // and four zeros. The text must not be longer than size, because the copy goes by the text's
    // length.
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
    // The text commands send fixed fields with room for a closing NUL: 13 characters in 14 bytes
    // for a time stamp, 6 in 7 for the other two. The send cases cover hex digits of mixed case,
    // both ways of writing an option, an empty payload, an option placed before the command, and
    // 4294967295, the largest type 32 bits can hold.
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
        // The trace reads the first two arguments, so a case added to this table needs at least
        // two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Run appends to the list and does not empty it; without this the count of one below would
        // fail from the second case on.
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
        // The answer is 16 characters and their NUL, 17 bytes in all. It goes to npSender, the pid
        // under which the kernel knows this run of kzmsend, and that is how it finds its way back
        // over the bus.
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, "0123456789ABCDEF", 17);
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789ABCDEF\n");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].type, 2003u);
    // The two hex arguments are joined before they are counted: four bytes from the first and two
    // from the second give 6, stored as 6, 0.
    EXPECT_EQ(arrived[0].payload, (Bytes{6, 0, 0x1b, 0x7e, 0x7e, 0x41, 0x42, 0x43}))
        << "usBuffLen little-endian, then the bytes as given";
}

// The code comes from the device: a faulty one must not reach the
// terminal with an escape of its own.  Every byte outside printable ASCII
// is shown as \xHH, a backslash as \\, as the status shows values.
TEST_F(Kzmsend, AuthenticateShowsTheCodesBytesAsData)
{
    const char kCode[17] = "\x1b[2J\x07\x9b\\\xff" "0123456";
    ProcessRun r = Run({"authenticate", "1b7e7e41"}, [&](msgheader *m) {
        if (m->ulType != 2003)
            return;
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, kCode, 17);
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\\x1b[2J\\x07\\x9b\\\\\\xff0123456\n");
    for (unsigned char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a raw byte " << int(c);
}

TEST_F(Kzmsend, AuthenticateTakesOnlyTheAnswerOfTheProcessItAsked)
{
    // A second node in the same kernel, with a pid of its own, so that its answer differs from the
    // right one in its sender and its code but not in its type.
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
    // The other record has to exist before this one goes. With no record left the kernel would
    // stop, and kzmsend would report a missing bus with status 3 instead of a missing name with
    // status 4.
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
    // The lower bound shows that kzmsend really waited, and that the fraction in 0.5 was not cut
    // down to zero.
    EXPECT_GE(r.seconds, 0.5);
    ASSERT_EQ(arrived.size(), 1u) << "the request itself was delivered";
}

TEST_F(Kzmsend, TheBusOptionWinsOverTheEnvironment)
{
    // The environment names a path where nothing listens, so the message can arrive only if --bus
    // was the one followed. As this env is not empty, Run adds no path of its own.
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
        {{"timestamp", ""}, 2, "time stamp is empty: at least 1 character, at most 13"},
        {{"sesskey", ""}, 2, "session key is empty: at least 1 character, at most 6"},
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
    // with --no-wait a posted notification goes unanswered; by default
    // kzmsend hears why.
    ASSERT_EQ(CREATERECORD(Root(), 5, "OTHER", 1, "x", P, 1, "test", 1), KZM_RECORD_OK);
    Unpublish();
    ProcessRun posted = Run({"--no-wait", "timestamp", "1"});
    EXPECT_EQ(posted.status, 0) << posted.err;
    EXPECT_TRUE(arrived.empty());
    EXPECT_TRUE(TraceHas("no such record")) << "the kernel traces what it could not deliver";
    ProcessRun r = Run({"--wait", "timestamp", "1"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("no record \"RXRPIDID\""), std::string::npos) << r.err;
    DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 1);
}

// "-" reads the value, or the frame's hex, from standard input, so that a
// secret never stands on a command line that every user can read.
TEST_F(Kzmsend, ADashReadsTheValueOrTheFrameFromStandardInput)
{
    // A line end after the value, \n or \r\n, does not become part of it, and a value without one
    // is accepted as well. The expected payloads are therefore the same padded fields that the
    // command line gives.
    struct Case {
        std::vector<std::string> args;
        std::string              input;
        uint32_t                 type;
        Bytes                    payload;
    } cases[] = {
        {{"sesskey", "-"}, "K3Y123\n", 2002, Field("K3Y123", 7)},
        {{"sesskey", "-"}, "K3Y123", 2002, Field("K3Y123", 7)},
        {{"timestamp", "-"}, "2024010112000\r\n", 2000, Field("2024010112000", 14)},
        {{"rsdid", "-"}, "R42\n", 2001, Field("R42", 7)},
        {{"--wait", "sesskey", "-"}, "S3CR3T\n", 2002, Field("S3CR3T", 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        arrived.clear();
        ProcessRun r = Run(c.args, {}, {}, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].type, c.type);
        EXPECT_EQ(arrived[0].payload, c.payload);
    }

    arrived.clear();
    ProcessRun r = Run({"authenticate", "-"}, [&](msgheader *m) {
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, "0123456789ABCDEF", 17);
        // The input is spread over two lines with a space between groups, and all of it counts as
        // one frame: 4, 1 and 4 bytes make the 9 in the expected length.
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
    }, {}, "1b7e7e41\n 7d 1b7e7e7d\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789ABCDEF\n");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].payload, (Bytes{9, 0, 0x1b, 0x7e, 0x7e, 0x41, 0x7d, 0x1b, 0x7e, 0x7e, 0x7d}));
}

TEST_F(Kzmsend, WhatStandardInputCannotGive)
{
    // The last two strings of hex and the empty one reach the same checks as hex given as an
    // argument. The RSD literal is split so that \0 and the digit 1 are not read as one octal
    // escape, and its length of 4 is given so that the NUL does not end the string.
    struct Case {
        std::vector<std::string> args;
        std::string              input;
        std::string              says;
    } cases[] = {
        {{"sesskey", "-"}, "K3Y\n123\n", "session key on standard input: more than one line"},
        {{"sesskey", "-"}, "1234567\n", "session key too long: 7 characters, at most 6"},
        {{"timestamp", "-"}, std::string(200, '1'), "standard input holds more than 16 bytes"},
        {{"timestamp", "-"}, "12}" "\x1b~~N}\n", "time stamp holds"},
        {{"sesskey", "K3~"}, "", "session key holds"},
        {{"rsdid", "-"}, std::string("R\0" "1\n", 4), "RSD identifier holds"},
        {{"authenticate", "-"}, "1b7e7e4\n", "bad hex: an odd number of digits"},
        {{"authenticate", "-"}, "", "at least one byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        arrived.clear();
        // The input is passed even when it is empty, and an empty standard input is not the same
        // as none: Run takes an optional, and the authenticate case with "" depends on the
        // difference.
        ProcessRun r = Run(c.args, {}, {}, c.input);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(arrived.empty());
    }
}

// Without a bus kzmsend says where it looked, what it found there and which
// setting chose the path.
TEST_F(Kzmsend, WithoutABusItSaysWhereWhatAndWhy)
{
    Unpublish(); // the kernel stops; its directory stays
    const std::string stale = dir + "/stale", open = dir + "/open", runtime = dir + "/run";
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (stale + "/bus").c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(fd); // bound and never listening: what a kernel that died leaves
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string              says;
    } cases[] = {
        {{"timestamp", "1"}, {"QVTKZM_BUS=" + path},
         "no bus at " + path + " (set by QVTKZM_BUS): nothing is listening there: there is no socket"},
        {{"timestamp", "1"}, {"QVTKZM_BUS=" + dir + "/none/bus"},
         "no bus at " + dir + "/none/bus (set by QVTKZM_BUS): nothing is listening there: its directory " + dir +
             "/none does not exist"},
        {{"timestamp", "1"}, {"QVTKZM_BUS=" + stale + "/bus"},
         "no bus at " + stale + "/bus (set by QVTKZM_BUS): nothing is listening there: a stale socket, whose "
         "kernel has ended"},
        {{"timestamp", "1"}, {"QVTKZM_BUS=" + open + "/bus"},
         "no bus at " + open + "/bus (set by QVTKZM_BUS): its directory " + open +
             " is refused: it can be written by group or others (mode 0777)"},
        {{"timestamp", "1"}, {"QVTKZM_BUS=", "XDG_RUNTIME_DIR=" + runtime},
         "no bus at " + runtime + "/qvtkzm/bus (from XDG_RUNTIME_DIR): nothing is listening there: its directory " +
             runtime + "/qvtkzm does not exist"},
        {{"--bus", stale + "/bus", "timestamp", "1"}, {"QVTKZM_BUS=" + path},
         "no bus at " + stale + "/bus: nothing is listening there: a stale socket, whose kernel has ended (the "
         "path given with --bus)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        ProcessRun r = Run(c.args, {}, c.env);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "kzmsend: " + c.says + "\n");
    }

    // The home's default, when nothing else chose the path (and the user
    // has no /run/user/UID).
    const std::string userRuntime = "/run/user/" + std::to_string(geteuid());
    if (access(userRuntime.c_str(), F_OK) == 0) {
        std::printf("%s exists: the home default's case is skipped\n", userRuntime.c_str());
    } else {
        ProcessRun r = Run({"timestamp", "1"}, {}, {"QVTKZM_BUS=", "XDG_RUNTIME_DIR=", "HOME=" + dir});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("no bus at " + dir + "/.qvtkzm/bus-"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" (in the home directory: XDG_RUNTIME_DIR is unset and " + userRuntime +
                             " is not there for this user): nothing is listening there: its directory " +
                             dir + "/.qvtkzm does not exist"),
                  std::string::npos)
            << r.err;
    }
    // A service's name given for the bus: where it looked.
    ProcessRun named = Run({"--bus", "nosuchservice", "timestamp", "1"}, {}, {});
    EXPECT_EQ(named.status, 3) << named.err;
    EXPECT_EQ(named.err, "kzmsend: no bus at /run/qvtrxr/nosuchservice/bus (the bus of the service nosuchservice): "
                         "nothing is listening there: its directory /run/qvtrxr/nosuchservice does not exist "
                         "(the path given with --bus)\n");
    Publish();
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
