// Fuzz target: the kernel's local bus, from a peer that sends any bytes it
// likes.
//
// Input: byte 0 picks the mode.
//   Even: the rest is one datagram for the frame decoder.  A frame that
//   decodes is written again by the encoders and must come out byte for
//   byte as it came in; one that does not has one of the decoder's reasons.
//   Odd: the rest is datagrams, each a 2-byte length and its bytes, that a
//   raw peer sends to the bus of a live RXR process (bit 1 of byte 0: the
//   receiver field of every SEND is set to the RXR process's pid, so that
//   messages reach it).  The process then serves its bus and handles its
//   queue, as during a REXX call.  Every answer the peer gets must be a
//   frame the decoder takes; no request of the procedure's may be taken
//   from the bus; the process must keep serving (only a type that no state
//   lists ends it, as the state table says); no message may be left behind.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <kzmtrace.h>

#include "kzmbus.h"
#include "kzmbusframe.h"
#include "process/global.h"
#include "process/rxrsrv.h"
#include "rexx/rxrrexx.h"

namespace {

using namespace kzm::bus;

[[noreturn]] void Fail(const char *pszWhat, const std::string &sDetail = "")
{
    std::fprintf(stderr, "FUZZ FINDING: %s %s\n", pszWhat, sDetail.c_str());
    std::abort();
}

bool KnownRefusal(Status s)
{
    return s == Status::Malformed || s == Status::BadLength || s == Status::TooLarge || s == Status::UnknownOp;
}

void Decode(std::span<const uint8_t> in)
{
    Frame f;
    Status s = DecodeFrame(in, f);
    if (s != Status::Ok) {
        if (!KnownRefusal(s))
            Fail("a refusal without a decoder's reason:", std::to_string(static_cast<int>(s)));
        return;
    }
    if (!f.bytes.empty() && (f.bytes.data() < in.data() || f.bytes.data() + f.bytes.size() > in.data() + in.size()))
        Fail("the decoded bytes lie outside the frame");
    std::vector<uint8_t> again;
    switch (f.op) {
    case OP_LOOKUP: EncodeLookup(again, f.bytes, f.id); break;
    case OP_SEND: EncodeSend(again, f.target, f.header, f.bytes, f.id); break;
    case OP_POST: EncodePost(again, f.name, f.header, f.bytes, false, f.id); break;
    case OP_NOTIFY: EncodePost(again, f.name, f.header, f.bytes, true, f.id); break;
    case OP_FOUND: EncodeFound(again, f.bytes, f.id); break;
    case OP_STATUS:
        EncodeStatus(again, f.answered, static_cast<Status>(f.status), f.id,
                     std::string_view(reinterpret_cast<const char *>(f.reason.data()), f.reason.size()));
        break;
    case OP_MESSAGE: EncodeMessage(again, f.header, f.bytes, f.id); break;
    case OP_HELLO:
        if (f.version != kVersion || f.maxPayload != kMaxPayload)
            return; // the encoder writes this kernel's values only
        EncodeHello(again, f.target);
        break;
    default: Fail("an op decoded that the protocol does not have:", std::to_string(f.op));
    }
    if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0)
        Fail("a frame does not encode back to its bytes; op", std::to_string(f.op));
    if ((f.op == OP_SEND || f.op == OP_POST || f.op == OP_NOTIFY || f.op == OP_MESSAGE) &&
        (f.header.length != f.bytes.size() || f.header.length > kMaxPayload || f.header.next != 0 || f.header.handle != 0))
        Fail("a carried header that should have been refused");
}

std::string gBusPath;

void Setup()
{
    static bool fDone = false;
    if (fDone)
        return;
    char tmpl[] = "/tmp/qvt-fuzz-bus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        Fail("mkdtemp failed");
    gBusPath = std::string(tmpl) + "/bus";
    setenv("QVTKZM_BUS", gBusPath.c_str(), 1);
    // No port: a request that reaches a set-up must not open a real device.
    for (const char *v : {"QVTRXR_COM1", "QVTRXR_COM2", "QVTRXR_COM3", "QVTRXR_COM4"})
        setenv(v, "/nonexistent/tty", 1);
    fDone = true;
}

void Process()
{
    if (gprProcNode == nullptr) {
        gprProcNode = RxrInit();
        if (gprProcNode == nullptr)
            Fail("RxrInit failed");
    }
    if (!kzm::GetBusStatistics().listening)
        Fail("the RXR process does not listen on its bus");
}

// What the host does when a REXX call comes in, with the host lock held
// all along (so nothing else runs the process meanwhile): the bus is
// served, then the call lets the process handle its queue.  Its value.
std::string Serve()
{
    kzm::PumpBus();
    char acArg[] = "-1";
    RXSTRING arg{2, acArg};
    char acBuf[256];
    RXSTRING r{sizeof acBuf, acBuf};
    RSDBLOCKWAIT("RSDBlockWait", 1, &arg, "SESSION", &r);
    return std::string(r.strptr, r.strlength);
}

// Whether a POST names the RXR process: its record, matched as LOOKUP
// matches (as it stands, or with a NUL added).
bool NamesTheProcess(std::span<const uint8_t> name)
{
    std::string n(name.begin(), name.end());
    return n == std::string("RXRPIDID\0", 9) || n == "RXRPIDID";
}

// Whether the datagrams hold a SEND or POST to the RXR process of a type
// that its state table does not list (which ends the process) and that is
// no request (which is not taken from the bus at all).
bool EndsTheProcess(const std::vector<std::vector<uint8_t>> &dgrams, pid self)
{
    for (const auto &d : dgrams) {
        Frame f;
        if (DecodeFrame(d, f) != Status::Ok)
            continue;
        bool fToUs = (f.op == OP_SEND && f.target == self) || ((f.op == OP_POST || f.op == OP_NOTIFY) && NamesTheProcess(f.name));
        if (!fToUs)
            continue;
        uint32_t t = f.header.type;
        bool fNotice = t >= 2000 && t <= 2003, fRequest = t >= 2200 && t <= 2207;
        if (!fNotice && !fRequest)
            return true;
    }
    return false;
}

int Connect()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, gBusPath.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        Fail("cannot connect to the bus:", std::strerror(errno));
    return fd;
}

void RunLive(const uint8_t *p, size_t n, bool fTarget)
{
    Setup();
    Process();
    const size_t cMessages = KzmLiveMessageCount();
    const pid self = gprProcNode->nPid;
    int fd = Connect();
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i + 2 <= n;) {
        size_t len = static_cast<size_t>(p[i] | p[i + 1] << 8) % 2048;
        i += 2;
        len = std::min(len, n - i);
        std::vector<uint8_t> dgram(p + i, p + i + len);
        i += len;
        if (fTarget && dgram.size() >= 5 && dgram[0] == OP_SEND)
            std::memcpy(dgram.data() + 1, &self, 4);
        if (send(fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break;
        sent.push_back(std::move(dgram));
    }
    std::string value = Serve();
    // A type no state lists ends the process, as it should; nothing else may.
    bool fMayEnd = EndsTheProcess(sent, self);
    if (value != "0" && !(value == "24" && fMayEnd))
        Fail("a REXX call after the bus input gave", value);
    if (gprProcNode == nullptr && !fMayEnd)
        Fail("a bus peer's frames ended the RXR process");
    // No request of the procedure's reached a handler from the bus.
    for (const KzmTraceRecord &r : KzmTraceSnapshot()) {
        size_t at = r.sText.find(" input=");
        if (r.usEvent != CALLSMI_EVENT || at == std::string::npos)
            continue;
        unsigned long input = std::strtoul(r.sText.c_str() + at + 7, nullptr, 10);
        if (input >= 2200 && input <= 2207)
            Fail("a request from the bus was dispatched:", r.sText);
    }
    // Every answer is a frame.
    uint8_t buf[kMaxFrame + 1];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0)
            break;
        Frame f;
        Status s = DecodeFrame(std::span<const uint8_t>(buf, static_cast<size_t>(got)), f);
        if (s != Status::Ok || (f.op != OP_HELLO && f.op != OP_FOUND && f.op != OP_STATUS && f.op != OP_MESSAGE))
            Fail("the kernel answered with something that is not one of its frames");
    }
    close(fd);
    if (gprProcNode == nullptr) {
        // Made anew, as the procedure does after 24; it starts its own bus.
        Process();
        KzmTraceClear();
        return;
    }
    Serve(); // the kernel sees the peer go
    if (KzmLiveMessageCount() != cMessages)
        Fail("messages left behind:", std::to_string(KzmLiveMessageCount()) + " against " + std::to_string(cMessages));
    if (kzm::GetBusStatistics().peers != 0)
        Fail("a peer that left is still served");
    KzmTraceClear();
}

// The input runs as one caller of the kernel: the service thread the bus
// starts stays out of it, so what happens depends on the input alone.
void Live(const uint8_t *p, size_t n, bool fTarget)
{
    KzmHostEnter();
    RunLive(p, n, fTarget);
    KzmHostLeave();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0)
        Decode(std::span<const uint8_t>(data + 1, size - 1));
    else
        Live(data + 1, size - 1, (data[0] & 2) != 0);
    return 0;
}
