// Waiting authentication requests are bounded: one from each program at a
// time and eight in all.  Every request beyond is told at once that the
// process is busy; every one taken is answered with its own code.
#include <gtest/gtest.h>

#include <kzmclient.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kzmbusframe.h"
#include "rexx_session.h"
#include "support/busfd.h"
#include "support/kzmsend.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
namespace bus = kzm::bus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

std::string AuthFrame(const std::string &data)
{
    return "\x1b~~A}~G0202612221200}~G3K3Y123}~{" + data + "}\x1b~~}";
}

// A program that speaks frames to the bus itself, so that it can send
// several requests without waiting and read each answer as it comes.
class Program {
public:
    // fOwn: the connection counts as a program of its own (made by a
    // child process), else as one more connection of this test's process.
    explicit Program(const std::string &path, bool fOwn = false)
    {
        fd_ = fOwn ? qvt::test::ConnectToBusAsAnotherProgram(path) : qvt::test::ConnectToBus(path);
    }
    ~Program()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    void Request(const std::string &frame)
    {
        std::vector<uint8_t> payload(2 + frame.size());
        payload[0] = static_cast<uint8_t>(frame.size());
        payload[1] = static_cast<uint8_t>(frame.size() >> 8);
        std::memcpy(payload.data() + 2, frame.data(), frame.size());
        bus::WireHeader h{};
        h.type = 2003;
        h.length = static_cast<uint32_t>(payload.size());
        static const char name[] = "RXRPIDID";
        std::vector<uint8_t> out;
        bus::EncodePost(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(name), 8), h, payload);
        ASSERT_EQ(send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }

    // The next answer to a request or message to this program, skipping
    // the greeting; nullopt when none came in time.
    struct Answer {
        uint8_t     op;     // OP_STATUS or OP_MESSAGE
        bus::Status status; // of a STATUS
        std::string code;   // of an RSD_RSP_AUTH
    };
    std::optional<Answer> Next(std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        std::vector<uint8_t> buf(bus::kMaxFrame + 1);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0)
                return std::nullopt;
            bus::Frame f;
            if (bus::DecodeFrame(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), f) != bus::Status::Ok)
                return std::nullopt;
            if (f.op == bus::OP_STATUS)
                return Answer{f.op, static_cast<bus::Status>(f.status), ""};
            if (f.op == bus::OP_MESSAGE && f.header.type == 2004) {
                std::string code(f.bytes.begin(), f.bytes.end());
                return Answer{f.op, bus::Status::Ok, code.substr(0, code.find('\0'))};
            }
        }
    }

private:
    int fd_ = -1;
};

class Bounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {"A:delay=100"});
        busPath = sim.dir() + "/bus";
        rexx = std::make_unique<RexxSession>(std::map<std::string, std::string>{
            {"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}});
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
    }

    // The procedure is in a call for a while: what programs send meanwhile
    // waits on the bus and is all taken in one turn once the call returns.
    void WhileInACall(const std::function<void()> &send)
    {
        sim.rule("Q:delay=1500,once");
        std::thread call([&] { EXPECT_EQ(rexx->call("RSDLocalSignon|secret", 30), "0"); });
        std::this_thread::sleep_for(300ms);
        send();
        call.join();
    }

    RsdSim                       sim;
    std::string                  busPath;
    std::unique_ptr<RexxSession> rexx;
};

TEST_F(Bounds, AProgramHasOneRequestWaitingAtATime)
{
    Program p(busPath);
    ASSERT_TRUE(p.connected());
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i)
        frames.push_back(AuthFrame("request " + std::to_string(i)));
    WhileInACall([&] {
        for (const std::string &f : frames)
            p.Request(f);
    });
    int taken = 0, busy = 0, answered = 0;
    std::string code;
    while (auto a = p.Next(5s)) {
        if (a->op == bus::OP_MESSAGE) {
            ++answered;
            code = a->code;
        } else if (a->status == bus::Status::Ok) {
            ++taken;
        } else {
            EXPECT_EQ(a->status, bus::Status::Waiting);
            EXPECT_EQ(answered, 0) << "a busy answer came only after a request was handled";
            ++busy;
        }
        if (taken + busy == 20 && answered == taken)
            break;
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(busy, 19);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(code, qvt::test::RsdSimMac(RsdSim::kDefaultKey, frames[0]));
}

// Beyond the eight, every request is told at once that the process is
// busy.  kzmsend, told so, asks again as the verdict says: with time enough
// it gets its code once a room frees; one whose time limit passes first
// says busy, at its time limit.
TEST_F(Bounds, EightWaitInAllAndTheRestAreToldAtOnceAndKzmsendTriesAgain)
{
    std::vector<std::unique_ptr<Program>> programs;
    pid_t patient = -1, hasty = -1;
    Clock::time_point hastyStart;
    const std::string late = AuthFrame("the last program");
    const std::string codeFile = sim.dir() + "/kzmsend.code";
    WhileInACall([&] {
        for (int i = 0; i < 20; ++i) {
            programs.push_back(std::make_unique<Program>(busPath, true));
            ASSERT_TRUE(programs.back()->connected());
            programs.back()->Request(AuthFrame("program " + std::to_string(i)));
        }
        std::this_thread::sleep_for(100ms); // the twenty have their verdicts first
        patient = qvt::test::SpawnKzmsend(busPath, {"--timeout", "20", "authenticate", qvt::test::Hex(late)},
                                          codeFile);
        hastyStart = Clock::now();
        hasty = qvt::test::SpawnKzmsend(busPath, {"--timeout", "0.5", "authenticate", qvt::test::Hex(late)});
        ASSERT_GT(patient, 0);
        ASSERT_GT(hasty, 0);
        EXPECT_EQ(qvt::test::WaitKzmsend(hasty), 6) << "kzmsend's exit status for busy";
        EXPECT_LT(Clock::now() - hastyStart, 1500ms) << "busy at its time limit, not after the eight";
    });

    int taken = 0, busy = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        std::optional<Program::Answer> a = programs[i]->Next(5s);
        ASSERT_TRUE(a.has_value()) << "program " << i;
        ASSERT_EQ(a->op, bus::OP_STATUS);
        if (a->status == bus::Status::Waiting) {
            ++busy;
            continue;
        }
        EXPECT_EQ(a->status, bus::Status::Ok);
        ++taken;
        std::optional<Program::Answer> code = programs[i]->Next(10s);
        ASSERT_TRUE(code && code->op == bus::OP_MESSAGE) << "program " << i;
        EXPECT_EQ(code->code,
                  qvt::test::RsdSimMac(RsdSim::kDefaultKey, AuthFrame("program " + std::to_string(i))));
    }
    EXPECT_EQ(taken, 8);
    EXPECT_EQ(busy, 12);
    EXPECT_EQ(qvt::test::WaitKzmsend(patient), 0) << "kzmsend asked again until a room was its";
    EXPECT_EQ(qvt::test::ReadFile(codeFile), qvt::test::RsdSimMac(RsdSim::kDefaultKey, late) + "\n");
    // Once the eight are done, a request is taken again.
    bus::Client c = bus::Client::Connect({busPath, 10s});
    c.Post("RXRPIDID", 2003, [&] {
        std::vector<uint8_t> p(2 + late.size());
        p[0] = static_cast<uint8_t>(late.size());
        std::memcpy(p.data() + 2, late.data(), late.size());
        return p;
    }(), true);
    auto m = c.Receive(5000);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, 2004u);
}

} // namespace
