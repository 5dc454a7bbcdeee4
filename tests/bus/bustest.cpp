/*
 * Builds bus frames by hand, carries them over raw sockets, and sets up a bus of its own for each
 * test of the fixture. The test normally serves the bus from its own thread, so a pump has to come
 * before an answer can: Connect, Take and PumpUntil pump themselves, RawPeer::Recv does not. SetUp
 * and TearDown compare the count of live messages, so a message that is taken must also be given
 * back. RunPumping and InChild pump from their waiting loops, since the process they started may
 * need answers before it can end.
 */
#include "bustest.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/busfd.h"
#include "support/environment.h"

namespace bustest {

using Clock = std::chrono::steady_clock;

// Low byte first whatever the host's order: 0x0102 goes out as 02 01.
void Put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads through at(), so a frame with fewer than four bytes after the offset throws instead of
// giving a wrong number.
uint32_t Get32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
           static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

void PutHeader(Bytes &b, const Header &h)
{
    std::string eye = h.eye;
    // The eye field is exactly 12 bytes, padded with NULs or cut. With three words, two single
    // bytes and three more words that makes 38, with type at offset 26 and length at 34.
    eye.resize(12, '\0');
    b.insert(b.end(), eye.begin(), eye.end());
    Put32(b, h.next);
    Put32(b, h.sender);
    Put32(b, h.receiver);
    b.push_back(h.priority);
    b.push_back(h.requestAck);
    Put32(b, h.type);
    Put32(b, h.handle);
    Put32(b, h.length);
}

// The payload starts at byte 47: 5 for opcode and request id, 4 for the receiver, 38 for the
// header. A 7-byte payload gives a frame of 54 bytes.
Bytes SendFrame(uint32_t to, uint32_t type, const Bytes &payload, uint8_t priority)
{
    Bytes b = {0x02, 0, 0, 0, 0}; // request id 0
    Put32(b, to);
    Header h;
    h.type = type;
    h.priority = priority;
    h.length = static_cast<uint32_t>(payload.size());
    PutHeader(b, h);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes LookupFrame(const std::string &name)
{
    Bytes b = {0x01, 0, 0, 0, 0}; // request id 0
    // The length counts the bytes of the string as given; a NUL belongs to the name only if the
    // caller put it in.
    Put16(b, static_cast<uint16_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// ---- RawPeer ------------------------------------------------------------------

RawPeer::RawPeer(const std::string &path)
{
    fd_ = qvt::test::ConnectToBus(path, SOCK_NONBLOCK);
}

RawPeer RawPeer::OfAnotherProgram(const std::string &path)
{
    RawPeer p;
    p.fd_ = qvt::test::ConnectToBusAsAnotherProgram(path);
    return p;
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second Close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}

bool RawPeer::Send(const Bytes &frame)
{
    // MSG_NOSIGNAL turns a send on a closed connection into an error return; SIGPIPE would end the
    // whole test program.
    return send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
}

std::optional<Bytes> RawPeer::Recv(int ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
        return std::nullopt;
    Bytes buf(kzm::bus::kMaxFrame + 16);
    // Reporting a reset clears it from the socket, so a second recv can still fetch the datagram
    // queued before it. A second reset counts as closed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (n == 0)
            return Bytes{};
        if (errno == EAGAIN)
            return std::nullopt;
        if (errno != ECONNRESET) // a reset comes before what was queued
            return Bytes{};
    }
    return Bytes{};
}

// ---- BusTest ------------------------------------------------------------------

void BusTest::SetUp()
{
    char tmpl[] = "/tmp/bus_tests.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/bus";
    // Set before the kernel is entered, since the TearDown of an earlier test left the variable at
    // "off".
    setenv("QVTKZM_BUS", path.c_str(), 1);
    KzmHostEnter();
    // Counted before the node exists, so whatever the node leaves behind shows up in TearDown.
    baseline = KzmLiveMessageCount();
    P = GETEXTPROCNODE();
    std::strcpy(P->szName, "RXR");
    P->gprTraceInfo->fTraceEnabled = 1;
    P->gprTraceInfo->fMsgTrace = 1;
    P->gprTraceInfo->fServiceTrace = 1;
    KzmTraceClear();
}

void BusTest::TearDown()
{
    // P is still null when SetUp stopped at a failed assertion; TearDown runs even then.
    if (P != nullptr) {
        // The result is ignored, because the test may never have published the record or may have
        // deleted it already.
        DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", __LINE__);
        RETPROCNODE(P);
    }
    EXPECT_FALSE(Stats().listening) << "the bus stops with the last record";
    EXPECT_EQ(KzmLiveMessageCount(), baseline) << "messages left behind";
    KzmHostLeave();
    setenv("QVTKZM_BUS", "off", 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BusTest::Publish()
{
    ASSERT_EQ(CREATERECORD(Root(), 9, "RXRPIDID", sizeof P->nPid, &P->nPid, P, 1, "test", __LINE__),
              KZM_RECORD_OK);
}

void BusTest::Unpublish()
{
    ASSERT_EQ(DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", __LINE__), KZM_RECORD_OK);
}

void BusTest::Pump() { kzm::PumpBus(); }

// The predicate is asked after each pump and before the clock, so it gets at least one chance even
// with ms at 0.
bool BusTest::PumpUntil(const std::function<bool()> &pred, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Pump();
        if (pred())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Null when the queue is empty. The caller gives the message back with RETMSG, or the baseline
// check fails.
msgheader *BusTest::Take()
{
    Pump();
    return DEQUEUEMSG(&P->rmqInternal, P, 1, "test", __LINE__);
}

// Walks both the priority and the normal chain as they stand, without pumping first.
size_t BusTest::Queued() const
{
    size_t n = 0;
    for (msgheader *top : {P->rmqInternal.gprmhPriorityTop, P->rmqInternal.gprmhNormalTop})
        for (msgheader *m = top; m != nullptr; m = m->gprmhNext)
            ++n;
    return n;
}

RawPeer BusTest::Connect(pid *self)
{
    RawPeer peer(path);
    EXPECT_TRUE(peer.connected()) << path << ": " << std::strerror(errno);
    // The HELLO is sent only once the kernel has served the new connection, so the pump stands
    // between connecting and reading.
    Pump();
    std::optional<Bytes> hello = peer.Recv(1000);
    EXPECT_TRUE(hello.has_value() && hello->size() == 10 && (*hello)[0] == 0x81 &&
                (*hello)[1] == kzm::bus::kVersion)
        << "HELLO";
    if (self != nullptr)
        *self = hello && hello->size() == 10 ? Get32(*hello, 2) : 0;
    return peer;
}

bool BusTest::TraceHas(const std::string &part) { return TraceCount(part) > 0; }

// Counts records, not occurrences: a record that holds the part twice adds one.
size_t BusTest::TraceCount(const std::string &part)
{
    size_t n = 0;
    for (const KzmTraceRecord &r : KzmTraceSnapshot())
        n += r.sText.find(part) != std::string::npos;
    return n;
}

// ---- processes ------------------------------------------------------------------

namespace {

std::vector<std::string> Environment(const std::vector<std::string> &extra)
{
    std::map<std::string, std::string> env;
    for (const std::string &kv : extra) {
        // Splits at the first equals sign, so A=b=c sets A to b=c. A later entry for the same name
        // wins.
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return qvt::test::EnvironmentWith(env);
}

// Reads until the pipe is empty or at its end. At the end it closes the descriptor and sets the
// caller's copy to -1, which is how RunPumping knows that stream is finished.
void Drain(int &fd, std::string &into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

} // namespace

ProcessRun RunPumping(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                      const std::function<void()> &pump, int timeoutMs, const std::optional<std::string> &input)
{
    ProcessRun run;
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec keeps the spare pipe ends out of the program; the copies dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    // The input is small: the pipe holds it whole before the program starts.
    if (input && (pipe2(in, O_CLOEXEC) != 0 ||
                  write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size())))
        return run;
    // Closed before the fork, so the program meets end of input after the last byte.
    if (input)
        close(in[1]);
    std::vector<std::string> envs = Environment(extraEnv);
    std::vector<std::string> args = argv;
    // These point into args and envs, which must stay unchanged until execve. They are built
    // before the fork so that the child has nothing to allocate.
    std::vector<char *> cargv, cenv;
    for (auto &a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (input)
            dup2(in[0], 0);
        execve(cargv[0], cargv.data(), cenv.data());
        // Leaves without running the exit handlers or flushing the buffers copied from the test
        // program.
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (input)
        close(in[0]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    int fds[2] = {out[0], err[0]};
    int wstatus = 0;
    bool ended = false;
    auto end = start + std::chrono::milliseconds(timeoutMs);
    while (!ended) {
        pump();
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // Also paces the loop. poll skips negative descriptors, so with both streams closed this
        // is a plain wait of 1 ms.
        poll(p, 2, 1);
        if (fds[0] >= 0)
            Drain(fds[0], run.out);
        if (fds[1] >= 0)
            Drain(fds[1], run.err);
        if (waitpid(child, &wstatus, WNOHANG) == child)
            ended = true;
        else if (Clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            ended = true;
            // Marks the timeout, so that run.status keeps its -1.
            wstatus = -1;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What the program posted just before it ended is taken at the next turn.
    pump();
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            // Blocking again, so Drain reads on to end of file and no last output is missed.
            fcntl(fds[i], F_SETFL, 0);
            Drain(fds[i], i == 0 ? run.out : run.err);
            if (fds[i] >= 0)
                close(fds[i]);
        }
    }
    if (wstatus != -1 && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    return run;
}

int InChild(const std::function<int()> &fn, const std::function<void()> &pump)
{
    pid_t child = fork();
    // Only the low eight bits of the result reach the parent: 256 would arrive as 0. Failures
    // recorded by gtest in the child stay there, so fn must report through its result.
    if (child == 0)
        _exit(fn());
    int wstatus = 0;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (waitpid(child, &wstatus, WNOHANG) != child) {
        pump();
        if (Clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A child ended by SIGKILL, signal 9, gives 137; one that outlasts the 20 seconds gave -1
    // above.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace bustest
