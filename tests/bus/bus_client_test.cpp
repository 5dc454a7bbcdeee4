// The client API against a real kernel.  The kernel answers only when its
// thread pumps, so the client runs on a thread of its own (it touches no
// kernel state) while this one pumps.
#include "bustest.h"

#include <atomic>
#include <cstdio>
#include <vector>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

// A server of this user at path that accepts nothing and says nothing: a
// listening socket, mode 0600; -1 when it cannot be made.
int ListenAt(const std::string &path, int backlog)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

using namespace bustest;
namespace bus = kzm::bus;
using namespace std::chrono_literals;

class BusClient : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
    }

    // Runs fn on a thread and pumps until it is done; onMessage gets what
    // reaches the node meanwhile (and gives it back).  fn's result, or
    // what it threw.
    template <typename F>
    auto WithClient(F fn, const std::function<void(msgheader *)> &onMessage = {})
    {
        auto fut = std::async(std::launch::async, fn);
        auto end = std::chrono::steady_clock::now() + 20s;
        while (fut.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < end) {
            Pump();
            while (msgheader *m = Take()) {
                if (onMessage)
                    onMessage(m);
                RETMSG(m, P, 1, "test", 1);
            }
        }
        return fut.get();
    }

    bus::Client::Options Here(std::chrono::milliseconds timeout = 10s) const { return {path, timeout}; }
};

TEST_F(BusClient, LookupSendAndTheAnswerThatComesBack)
{
    pid sender = 0;
    struct Seen {
        pid                  self, rxr;
        std::optional<bus::Message> answer;
    };
    Seen seen = WithClient(
        [&] {
            bus::Client c = bus::Client::Connect(Here());
            Seen s{};
            s.self = c.Pid();
            auto data = c.Lookup("RXRPIDID");
            if (!data || data->size() != 4)
                throw std::runtime_error("no RXRPIDID");
            std::memcpy(&s.rxr, data->data(), 4);
            Bytes request = {2, 0, 0x1b, 0x7e};
            c.Send(s.rxr, 2003, request);
            s.answer = c.Receive(10000);
            return s;
        },
        [&](msgheader *m) {
            // The node answers a 2003 as the system does: 2004 to npSender.
            if (m->ulType != 2003)
                return;
            sender = m->npSender;
            msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
            std::memcpy(a + 1, "FEDCBA9876543210", 17);
            SENDBYPID(m->npSender, a, P, 1, "test", 2);
        });
    EXPECT_EQ(seen.rxr, P->nPid);
    EXPECT_EQ(sender, seen.self) << "the request came from the client's pid";
    ASSERT_TRUE(seen.answer.has_value());
    EXPECT_EQ(seen.answer->type, 2004u);
    EXPECT_EQ(seen.answer->sender, P->nPid);
    EXPECT_EQ(seen.answer->receiver, seen.self);
    EXPECT_EQ(std::string(seen.answer->payload.begin(), seen.answer->payload.end()),
              std::string("FEDCBA9876543210", 17));
}

TEST_F(BusClient, RefusalsAndMissingRecordsAreToldApart)
{
    auto [missing, errc, status, what] = WithClient([&] {
        bus::Client c = bus::Client::Connect(Here());
        auto none = c.Lookup("NOSUCH");
        try {
            c.Send(0xfffffff0u, 2000, Bytes(14, 0));
        } catch (const bus::Error &e) {
            return std::make_tuple(!none.has_value(), e.code(), e.status(), std::string(e.what()));
        }
        return std::make_tuple(!none.has_value(), bus::Errc::System, bus::Status::Ok,
                               std::string("no refusal"));
    });
    EXPECT_TRUE(missing) << "an unknown record is no error";
    EXPECT_EQ(errc, bus::Errc::Refused);
    EXPECT_EQ(status, bus::Status::NoSuchProcess);
    EXPECT_NE(what.find("no such process"), std::string::npos) << what;
}

TEST_F(BusClient, ErrorsSayWhatWentWrong)
{
    auto code = [](const std::function<void()> &f) {
        try {
            f();
        } catch (const bus::Error &e) {
            return std::make_pair(e.code(), std::string(e.what()));
        }
        return std::make_pair(bus::Errc::System, std::string("nothing thrown"));
    };

    auto [noBus, noBusText] = code([&] { bus::Client::Connect({dir + "/none", 1s}); });
    EXPECT_EQ(noBus, bus::Errc::NoBus);
    EXPECT_NE(noBusText.find("nothing is listening"), std::string::npos) << noBusText;

    setenv("QVTKZM_BUS", "off", 1);
    auto [off, offText] = code([&] { bus::Client::Connect(); });
    setenv("QVTKZM_BUS", path.c_str(), 1);
    EXPECT_EQ(off, bus::Errc::NoBus);
    EXPECT_NE(offText.find("switched off"), std::string::npos) << offText;

    // A server of this user that never says a word, as a kernel that
    // serves as many programs as it will leaves a new connection waiting:
    // the client gives up at its time limit, and says it was not taken.
    const std::string silentPath = dir + "/silent";
    int silent = ListenAt(silentPath, 4);
    ASSERT_GE(silent, 0);
    auto start = std::chrono::steady_clock::now();
    auto [timeout, timeoutText] = code([&] { bus::Client::Connect({silentPath, 200ms}).Lookup("RXRPIDID"); });
    EXPECT_EQ(timeout, bus::Errc::Busy);
    EXPECT_NE(timeoutText.find("has not taken the connection"), std::string::npos) << timeoutText;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_NE(timeoutText.find("within 200 ms"), std::string::npos) << timeoutText;
    close(silent);
    unlink(silentPath.c_str());

    auto [longName, _1] = code([&] { bus::Client::Connect(Here()).Lookup(std::string(256, 'n')); });
    EXPECT_EQ(longName, bus::Errc::BadRequest);
    auto [bigPayload, _2] =
        code([&] { bus::Client::Connect(Here()).Send(1, 1, Bytes(bus::kMaxPayload + 1)); });
    EXPECT_EQ(bigPayload, bus::Errc::BadRequest);
    Pump(); // the connections above are gone; the kernel forgets them
}

// A kernel with as many peers as it serves leaves a new connection waiting
// to be accepted: a client's request then waits its turn, and is served
// once a peer leaves; one whose time limit passes first says that the
// kernel has not taken it, and is never taken later.
TEST_F(BusClient, ARequestOnAConnectionThatWaitsIsServedWhenAPeerLeaves)
{
    std::vector<RawPeer> peers;
    for (size_t i = 0; i < bus::kMaxPeers; ++i)
        peers.push_back(Connect());
    std::string why;
    try {
        bus::Client::Connect(Here(300ms)).Post("RXRPIDID", 2001, Bytes(7, 'w'), true);
    } catch (const bus::Error &e) {
        EXPECT_EQ(e.code(), bus::Errc::Busy);
        why = e.what();
    }
    EXPECT_NE(why.find("has not taken the connection"), std::string::npos) << why;

    auto posted = std::async(std::launch::async, [&] {
        bus::Client c = bus::Client::Connect(Here(10s));
        c.Post("RXRPIDID", 2001, Bytes(7, 'x'), true);
        return c.Pid();
    });
    EXPECT_EQ(posted.wait_for(200ms), std::future_status::timeout) << "served while the bus was full";
    peers.front().Close();
    EXPECT_NE(posted.get(), 0u);
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ulType, 2001u);
    EXPECT_EQ(reinterpret_cast<const char *>(m + 1)[0], 'x') << "the request given up came after all";
    RETMSG(m, P, 1, "test", 1);
    EXPECT_EQ(Take(), nullptr);
}

TEST_F(BusClient, AKernelThatStopsClosesItsPeers)
{
    std::promise<void> greeted;
    auto fut = std::async(std::launch::async, [&] {
        bus::Client c = bus::Client::Connect(Here());
        c.Pid();
        greeted.set_value();
        try {
            c.Receive(10000);
        } catch (const bus::Error &e) {
            return e.code();
        }
        return bus::Errc::System;
    });
    auto greetedFut = greeted.get_future();
    ASSERT_TRUE(PumpUntil([&] { return greetedFut.wait_for(0ms) == std::future_status::ready; }));
    Unpublish();
    EXPECT_EQ(fut.get(), bus::Errc::Closed);
}

} // namespace

namespace {

// A request that timed out in the client, then another on the same
// connection: the late answer to the first is dropped, and the second gets
// its own code.
TEST_F(BusClient, ALateAnswerIsNeverTakenForTheNextRequest)
{
    std::atomic<bool> fGivenUp{false};
    auto request = [](const std::string &text) {
        Bytes r = {static_cast<uint8_t>(text.size()), 0};
        r.insert(r.end(), text.begin(), text.end());
        return r;
    };
    auto fut = std::async(std::launch::async, [&] {
        bus::Client c = bus::Client::Connect(Here(5s));
        bus::Posted first = c.PostForReply("RXRPIDID", 2003, request("first"));
        auto none = c.AwaitReply(first, 2004, std::chrono::steady_clock::now() + 300ms);
        c.Forget(first.id);
        fGivenUp = true;
        if (none)
            return std::string("the first was answered in time");
        bus::Posted second = c.PostForReply("RXRPIDID", 2003, request("second"));
        auto answer = c.AwaitReply(second, 2004, std::chrono::steady_clock::now() + 5s);
        if (!answer)
            return std::string("no answer to the second");
        return std::string(answer->payload.begin(), answer->payload.end());
    });
    auto answerWith = [&](msgheader *m, const char *code) {
        msgheader *a = GETMSG(2004, 17, P, 1, "test", 1);
        std::memcpy(a + 1, code, 17);
        SENDBYPID(m->npSender, a, P, 1, "test", 2);
        RETMSG(m, P, 1, "test", 3);
    };
    msgheader *first = nullptr;
    bool fAnsweredFirst = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (fut.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
        Pump();
        // The process holds the first request until the client has given
        // up on it, then answers it: late.
        if (first != nullptr && fGivenUp && !fAnsweredFirst) {
            answerWith(first, "LATELATELATELATE");
            fAnsweredFirst = true;
            continue;
        }
        if (first == nullptr) {
            first = Take();
            continue;
        }
        if (fAnsweredFirst)
            if (msgheader *m = Take())
                answerWith(m, "SECONDSECONDSECO");
    }
    EXPECT_TRUE(fAnsweredFirst);
    EXPECT_EQ(fut.get(), std::string("SECONDSECONDSECO", 17));
}

// A kernel whose queue of connections is full: connect gives up at the
// client's time limit, saying busy, and does not hang.
TEST_F(BusClient, AConnectToAFullBacklogEndsWithinTheTimeLimit)
{
    const std::string full = dir + "/full";
    int server = ListenAt(full, 0);
    ASSERT_GE(server, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", full.c_str());
    // Connections nobody accepts, until one more would have to wait.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    bus::Errc code = bus::Errc::System;
    try {
        bus::Client::Connect({full, 500ms});
    } catch (const bus::Error &e) {
        code = e.code();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(code == bus::Errc::Busy || code == bus::Errc::Timeout) << static_cast<int>(code);
    EXPECT_LT(took, 3s) << "connect did not honour the time limit";
    for (int fd : waiting)
        close(fd);
    close(server);
    unlink(full.c_str());
}

} // namespace
