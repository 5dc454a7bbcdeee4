// The bus of the RXR process under regina, seen from other programs: it
// refuses other users, a program on it cannot make the procedure's
// requests (drive the device in its place), and nothing that leaves the process over the bus or
// into its trace carries a password, the session key or a file's contents.
#include <gtest/gtest.h>

#include <kzmclient.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus_session.h"
#include "rexx_session.h"
#include "support/busfd.h"
#include "support/otheruser.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
namespace bus = kzm::bus;

namespace {

using qvt::test::ReadFile;

using Bytes = std::vector<uint8_t>;
const std::string ESC = "\x1b";

Bytes Payload(const std::string &text, size_t size)
{
    Bytes b(text.begin(), text.end());
    b.resize(size, 0);
    return b;
}

// A frame SEND of one message, as any program may write it.
Bytes SendFrame(pid to, uint32_t type, const Bytes &payload)
{
    Bytes f = {bus::OP_SEND, 0, 0, 0, 0}; // request id 0
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<uint8_t>(to >> (8 * i)));
    Bytes h(38, 0);
    uint32_t len = static_cast<uint32_t>(payload.size());
    std::memcpy(h.data() + 26, &type, 4);
    std::memcpy(h.data() + 34, &len, 4);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

int RawConnect(const std::string &path) { return qvt::test::ConnectToBus(path); }

class BusOfTheProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0"); }

    // Runs fn on another thread while the procedure makes calls, so that
    // the bus is served at their entries as well as between them.
    void WhileCalling(const std::function<void()> &fn)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            try {
                fn();
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
            done = true;
        });
        for (int i = 0; i < 2000 && !done; ++i) {
            EXPECT_EQ(rexx->call("RSDBlockWait|-1"), "0");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        t.join();
        EXPECT_EQ(rexx->call("RSDBlockWait|-1"), "0");
    }

    pid Rxr()
    {
        pid rxr = 0;
        WhileCalling([&] {
            auto c = bus::Client::Connect({busPath, std::chrono::seconds(20)});
            auto data = c.Lookup("RXRPIDID");
            ASSERT_TRUE(data && data->size() == 4);
            std::memcpy(&rxr, data->data(), 4);
        });
        return rxr;
    }

    qvt::faults::BusSession       session;
    RsdSim                       &sim = session.sim;
    const std::string            &busPath = session.busPath, &trace = session.trace;
    std::unique_ptr<RexxSession> &rexx = session.rexx;
};

TEST_F(BusOfTheProcess, RefusesOtherUsers)
{
    using qvt::test::kNobodyGid;
    using qvt::test::kNobodyUid;
    // The way to the private directory: its own mode is what must refuse.
    std::string dir = busPath.substr(0, busPath.rfind('/'));
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, (std::vector<qvt::test::Reach>{{dir, F_OK}}));
    auto asNobody = [&](const std::function<int()> &fn) {
        pid_t child = fork();
        if (child == 0) {
            if (!qvt::test::BecomeUser(kNobodyUid, kNobodyGid))
                _exit(100);
            _exit(fn());
        }
        int status = 0;
        for (int i = 0; i < 2000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
            EXPECT_EQ(rexx->call("RSDBlockWait|-1"), "0");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The private directory keeps another user from the socket.
    EXPECT_EQ(asNobody([&] { return RawConnect(busPath) < 0 && errno == EACCES ? 0 : 1; }), 0);

    // Opened up, the kernel refuses the peer itself: STATUS Forbidden for
    // the connection, then the close; nothing reaches the process.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(busPath.c_str(), 0666), 0);
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, (std::vector<qvt::test::Reach>{{busPath, W_OK}}));
    int rc = asNobody([&] {
        int fd = RawConnect(busPath);
        if (fd < 0)
            return 2;
        Bytes f = SendFrame(1, 2002, Payload("STRANGE", 7));
        (void)!send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        uint8_t buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The kernel may have refused and closed before the frame came:
        // the reset is then reported ahead of its answer.
        if (n < 0 && errno == ECONNRESET)
            n = recv(fd, buf, sizeof buf, 0);
        if (n < 8 || buf[0] != bus::OP_STATUS || buf[5] != 0 || buf[6] != static_cast<uint8_t>(bus::Status::Forbidden))
            return 3;
        // Told why, as the trace says it.
        std::string reason(reinterpret_cast<const char *>(buf) + 8, static_cast<size_t>(n) - 8);
        if (n - 8 != buf[7] || reason.find("of uid 65534 is not of this user") == std::string::npos)
            return 5;
        return recv(fd, buf, sizeof buf, 0) == 0 ? 0 : 4;
    });
    chmod(dir.c_str(), 0700);
    chmod(busPath.c_str(), 0600);
    EXPECT_EQ(rc, 0) << "2: no connection, 3: no refusal, 4: not closed, 5: no reason";
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
    std::string t = ReadFile(trace);
    EXPECT_NE(t.find("of uid 65534 is not of this user"), std::string::npos);
    EXPECT_EQ(t.find("type=2002"), std::string::npos) << "a refused peer's message went somewhere";
}

TEST_F(BusOfTheProcess, AProgramOnTheBusCannotMakeTheRequestsOfTheProcedure)
{
    ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
    pid rxr = Rxr();
    const size_t framesBefore = sim.framesReceived().size();
    // The requests of the REXX functions, each as another program could
    // write it (the file authentication's with a made-up stream).
    const std::vector<std::pair<uint32_t, Bytes>> strangers = {
        {2200, Payload("COM2", 5)},    {2201, Payload("hackerpw", 17)}, {2202, Payload("hacker", 9)},
        {2203, Payload("hacker", 17)}, {2204, Bytes(8, 0x41)},          {2205, Payload("hacker", 9)},
        {2206, Payload("newsp", 9)},   {2207, Payload("newup", 9)},
    };
    WhileCalling([&] {
        auto c = bus::Client::Connect({busPath, std::chrono::seconds(20)});
        // Refused at the door, and the sender is told.
        for (const auto &[type, payload] : strangers) {
            try {
                c.Send(rxr, type, payload);
                ADD_FAILURE() << type << " was taken";
            } catch (const bus::Error &e) {
                EXPECT_EQ(e.status(), bus::Status::NotTaken) << type << ": " << e.what();
            }
        }
    });
    EXPECT_EQ(rexx->call("RSDLocalSignon|secret"), "0") << "the process is still there";
    EXPECT_EQ(sim.framesReceived().size(), framesBefore + 1) << "only the procedure's own command reached the device";

    // What other programs are there for still works.
    WhileCalling([&] {
        auto c = bus::Client::Connect({busPath, std::chrono::seconds(20)});
        c.Send(rxr, 2000, Payload("202612221200", 14));
        c.Send(rxr, 2002, Payload("K3Y123", 7));
    });
    EXPECT_EQ(rexx->call("RSDSignon|password").size(), 38u);
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
    std::string t = ReadFile(trace);
    for (const auto &[type, payload] : strangers)
        EXPECT_NE(t.find("BUS refused a frame of peer pid=" ), std::string::npos) << type;
    for (const auto &[type, payload] : strangers)
        EXPECT_NE(t.find("type=" + std::to_string(type) + " length="), std::string::npos)
            << type << ": the refusal is traced with its type";
}

TEST_F(BusOfTheProcess, CarriesNoPasswordKeyOrFileContents)
{
    const std::vector<std::string> secrets = {"Sg7nPassw0rdXy16", "Ch4ngePassw0rdQ", "Lc4lPw9z",
                                              "Sup3rPw7",         "K7q9Zx",          "FileContentSecret-0815"};
    ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
    pid rxr = Rxr();
    // A program that stays connected and sees everything the kernel sends
    // it; it delivers the values, then asks for a code.
    int monitor = RawConnect(busPath);
    ASSERT_GE(monitor, 0);
    std::string seen;
    auto drain = [&] {
        for (;;) {
            uint8_t buf[70000];
            ssize_t n = recv(monitor, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            seen.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
    };
    for (const Bytes &f : {SendFrame(rxr, 2000, Payload("202612221200", 14)), SendFrame(rxr, 2002, Payload("K7q9Zx", 7))})
        ASSERT_EQ(send(monitor, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    ASSERT_EQ(rexx->call("RSDBlockWait|-1"), "0");

    EXPECT_EQ(rexx->call("RSDSignon|Sg7nPassw0rdXy16").size(), 38u);
    drain();
    EXPECT_EQ(rexx->call("RSDChangePswd|Ch4ngePassw0rdQ").size(), 32u);
    EXPECT_EQ(rexx->call("RSDLocalSignon|Lc4lPw9z"), "0");
    EXPECT_EQ(rexx->call("RSDLogonAsSup|Sup3rPw7"), "0");
    drain();
    std::string file = sim.dir() + "/doc.txt";
    std::ofstream(file) << "12345678 FileContentSecret-0815\n";
    EXPECT_EQ(rexx->call("RSDAuth|" + file), "202612221200");
    std::string request = ESC + "~~A}~G0202612221200}~G3K7q9Zx}~{some data}" + ESC + "~~}";
    Bytes payload(2);
    uint16_t len = static_cast<uint16_t>(request.size());
    std::memcpy(payload.data(), &len, 2);
    payload.insert(payload.end(), request.begin(), request.end());
    Bytes f = SendFrame(rxr, 2003, payload);
    ASSERT_EQ(send(monitor, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    ASSERT_EQ(rexx->call("RSDBlockWait|-1"), "0");
    drain();
    close(monitor);
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();

    EXPECT_NE(seen.find(static_cast<char>(bus::OP_MESSAGE)), std::string::npos) << "the code came back over the bus";
    std::string t = ReadFile(trace);
    std::string sent;
    for (const std::string &fr : sim.framesReceived())
        sent += fr;
    for (const std::string &s : secrets) {
        EXPECT_NE(sent.find(s), std::string::npos) << s << " did not even reach the device";
        EXPECT_EQ(seen.find(s), std::string::npos) << s << " went out over the bus";
        EXPECT_EQ(t.find(s), std::string::npos) << s << " is in the trace file";
    }
}

} // namespace
