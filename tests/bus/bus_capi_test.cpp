// The C client against a real kernel: a C program's calls (capi_client.c)
// on a thread of their own while this one pumps, and the argument checks
// of the C boundary.
#include "bustest.h"

#include <future>

#include <cstring>
#include <kzmclient_c.h>
#include <rxrclient.h>
#include <rxrclient_c.h>

#include "capi_client.h"

namespace {

using namespace bustest;
using namespace std::chrono_literals;

// Drives the C client's calls against a kernel that this thread pumps, and checks the result code,
// the error text and the message types that reached the process. WithPump starts the call on a
// second thread and alternates between pumping and emptying the node's queue, since a waiting
// client would get no answer from a thread it was blocking. The types seen go into `types` and the
// last 2003's payload into `request`, both touched by the pumping thread alone. The test of null
// arguments calls the client directly, with no pump running.
class CClient : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }

    // Runs fn on a thread and pumps until it is done; each message that
    // reaches the node is kept, handed to answer (when given), and given back.
    CapiRun WithPump(const std::function<CapiRun()> &fn,
                     const std::function<void(msgheader *)> &answer = {})
    {
        auto fut = std::async(std::launch::async, fn);
        auto end = std::chrono::steady_clock::now() + 20s;
        auto serve = [&] {
            Pump();
            while (msgheader *m = Take()) {
                // The type is noted before the message is given back, because m must not be read
                // after RETMSG.
                types.push_back(m->ulType);
                if (answer)
                    answer(m);
                RETMSG(m, P, 1, "test", 1);
            }
        };
        // The 1 ms wait also paces the loop: it pumps about once a millisecond until the call ends
        // or 20 s have passed.
        while (fut.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < end)
            serve();
        // A post's answer is the bus's verdict when it arrives, which can
        // come before the process has been given the message.
        serve();
        return fut.get();
    }

    // The node answers a request as the RXR process does when its device
    // accepted it.
    void AnswerAuthenticate(msgheader *m)
    {
        if (m->ulType != 2003)
            return;
        auto *p = reinterpret_cast<const uint8_t *>(m + 1);
        // The payload starts right behind the header and is copied, since WithPump gives m back as
        // soon as this returns.
        request.assign(p, p + m->ulLength);
        // 17 bytes are the 16 characters of the code and the NUL behind them, which the client's
        // caller reads as a C string.
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, "89ABCDEF01234567", 17);
        // The answer goes to the pid that the request came from, which is how it finds the waiting
        // client.
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
    }

    std::vector<uint32_t> types;
    Bytes                 request;
};

TEST_F(CClient, AuthenticatesThroughTheProcessThatTheRecordNames)
{
    const Bytes frame = {0x1b, '~', '~', 'A', '}'};
    CapiRun run = WithPump([&] { return CapiAuthenticate(path.c_str(), 10000, frame.data(), frame.size()); },
                           [&](msgheader *m) { AnswerAuthenticate(m); });
    EXPECT_EQ(run.code, KZM_CLIENT_OK) << run.error;
    EXPECT_STREQ(run.authCode, "89ABCDEF01234567");
    EXPECT_STREQ(run.error, "");
    // The length in front is 16 bits, low byte first: a frame of five bytes gives 5, 0.
    EXPECT_EQ(request, (Bytes{5, 0, 0x1b, '~', '~', 'A', '}'})) << "usBuffLen, then the frame";
}

TEST_F(CClient, PostsToANamedRecord)
{
    // Twelve digits and two NULs make a payload of 14 bytes.
    const Bytes stamp = Text(std::string("202612221200") + '\0' + '\0');
    CapiRun run = WithPump([&] { return CapiPost(path.c_str(), "RXRPIDID", 2000, stamp.data(), stamp.size(), 1); });
    EXPECT_EQ(run.code, KZM_CLIENT_OK) << run.error;
    EXPECT_EQ(types, std::vector<uint32_t>{2000});
}

TEST_F(CClient, EachFailureHasItsCodeAndSaysWhy)
{
    struct Case {
        const char              *what;
        std::function<CapiRun()> run;
        int                      code;
        const char              *says;
        std::vector<uint32_t>    reached = {}; // what reached the process
    };
    // One byte is enough for a frame here: the client checks its size, and no case needs the
    // process to understand it. The empty frame passes the same valid pointer with size 0, so the
    // size alone is at fault. A null payload with size 0 is accepted as no payload, while null
    // with size 3 is refused.
    const Bytes frame = {0x1b};
    const std::string none = dir + "/none";
    const Case cases[] = {
        {"no bus", [&] { return CapiPost(none.c_str(), "RXRPIDID", 2000, nullptr, 0, 1); },
         KZM_CLIENT_ENOBUS, "no bus"},
        {"no such record", [&] { return CapiPost(path.c_str(), "NOSUCH", 2000, nullptr, 0, 1); },
         KZM_CLIENT_ENOPROCESS, "no record \"NOSUCH\""},
        {"no answer", [&] { return CapiAuthenticate(path.c_str(), 300, frame.data(), frame.size()); },
         KZM_CLIENT_ETIMEOUT, "time limit", {2003}},
        {"an empty frame", [&] { return CapiAuthenticate(path.c_str(), 1000, frame.data(), 0); },
         KZM_CLIENT_EARG, "1 to 65534 bytes"},
        {"a payload without bytes", [&] { return CapiPost(path.c_str(), "RXRPIDID", 2000, nullptr, 3, 1); },
         KZM_CLIENT_EARG, "a payload"},
        {"no time limit", [&] { return CapiAuthenticate(path.c_str(), 0, frame.data(), 1); },
         KZM_CLIENT_EARG, "a time limit of at least 1 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share the fixture's list, so types left from one would be counted against the
        // next.
        types.clear();
        // No answer function is given, so the 2003 of the "no answer" case is taken and given back
        // without a 2004, and the client runs into its 300 ms limit.
        CapiRun run = WithPump(c.run);
        EXPECT_EQ(run.code, c.code) << run.error;
        EXPECT_NE(std::string(run.error).find(c.says), std::string::npos) << run.error;
        EXPECT_EQ(types, c.reached);
    }
}

// A request the process takes but will not answer ends at once, well
// inside the time limit, with the process's reason: in C and in C++.
TEST_F(CClient, ARequestThatGetsNoAnswerEndsAtOnceWithItsReason)
{
    const Bytes frame = {0x1b, '~', '~', 'A', '}'};
    const char reason[] = "the device answered status 013";
    auto unanswered = [&](msgheader *m) {
        if (m->ulType == 2003)
            KzmBusUnanswered(P, m, reason);
    };
    struct Case {
        const char              *what;
        std::function<CapiRun()> run;
    } cases[] = {
        {"C", [&] { return CapiAuthenticate(path.c_str(), 10000, frame.data(), frame.size()); }},
        {"C++",
         [&] {
             CapiRun r{KZM_CLIENT_OK, "", ""};
             try {
                 kzm::bus::Client c = kzm::bus::Client::Connect({path, 10s});
                 rxr::Authenticate(c, frame);
             } catch (const kzm::bus::Error &e) {
                 r.code = kzm::bus::CodeOf(e);
                 std::snprintf(r.error, sizeof r.error, "%s", e.what());
                 EXPECT_EQ(e.code(), kzm::bus::Errc::Unanswered);
                 EXPECT_EQ(e.reason(), reason);
             }
             return r;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        CapiRun run = WithPump(c.run, unanswered);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "it waited for its time limit";
        EXPECT_EQ(run.code, KZM_CLIENT_ENOANSWER) << run.error;
        EXPECT_NE(std::string(run.error).find(reason), std::string::npos) << run.error;
        EXPECT_STREQ(KzmClientCodeText(run.code), "no answer");
    }
}

TEST_F(CClient, NullHandlesAndPointersAreRefusedNotFollowed)
{
    EXPECT_EQ(KzmClientConnect(path.c_str(), 1000, nullptr, nullptr, 0), KZM_CLIENT_EARG);
    // Starts as a non-null value that is never followed, so that finding null after the failed
    // connect proves the call wrote it.
    KzmClient *c = reinterpret_cast<KzmClient *>(&c);
    char why[8];
    EXPECT_EQ(KzmClientConnect(path.c_str(), -5, &c, why, sizeof why), KZM_CLIENT_EARG);
    EXPECT_EQ(c, nullptr) << "a failed connect leaves no handle";
    // Eight bytes hold seven characters and the NUL, so the reason must be longer than the buffer
    // and still end properly.
    EXPECT_EQ(std::strlen(why), sizeof why - 1) << "the reason is cut to the caller's buffer";
    char code[RXR_MAC_SIZE];
    EXPECT_EQ(KzmClientPost(nullptr, RXR_PID_RECORD, 2000, nullptr, 0, 0), KZM_CLIENT_EARG);
    EXPECT_EQ(RxrClientAuthenticate(nullptr, "x", 1, code), KZM_CLIENT_EARG);
    EXPECT_STREQ(KzmClientLastError(nullptr), "");
    KzmClientClose(nullptr);

    // Nothing pumps during this call, so connecting must succeed without waiting for the kernel to
    // answer.
    ASSERT_EQ(KzmClientConnect(path.c_str(), 1000, &c, nullptr, 0), KZM_CLIENT_OK);
    EXPECT_EQ(KzmClientPost(c, nullptr, 2000, nullptr, 0, 0), KZM_CLIENT_EARG);
    EXPECT_NE(std::string(KzmClientLastError(c)), "");
    EXPECT_EQ(RxrClientAuthenticate(c, nullptr, 1, code), KZM_CLIENT_EARG);
    EXPECT_EQ(RxrClientAuthenticate(c, "x", 1, nullptr), KZM_CLIENT_EARG);
    KzmClientClose(c);
    // Lets the kernel see that the connection is closed before the fixture is taken down.
    Pump();
}

} // namespace
