// Fuzz target: the reply reader.  Its decoder RsdDecodeReply is fed the
// input's bytes directly; then its poll loop, RxrGetRSDRet, is fed the same
// bytes by a line.
//
// Input: byte 0 is the chunk size (most bytes one read delivers; 0: no
// limit).  Byte 1: bits 0-3 the reply kind (kinds outside the table
// included), bit 4 puts the tick count just before its 32-bit wrap, bit 5
// hangs the line up once its bytes are read (the next input finds it
// plugged in again), bits 6-7 how far the clock moves per reading while
// bytes wait (0, 7, 150 or 1100 ms).  The rest is what the device sends.
//
// The decoder's result and the fields it stores are compared with a model
// of the reply's rules.  The loop is called again while bytes are left, as
// for the next command, up to four times.  While the clock stands still as
// bytes arrive, what it collects is known from the bytes alone: the result,
// the fields of the state record and the bytes left in the port's receive
// queue and on the line are compared with a model of the port's rules and
// the reply's.  Otherwise only what must hold whatever the timing is checked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fakeline.h"
#include "process/global.h"
#include "process/rxrsrv.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"
#include "win16test.h"

using fuzzline::Fail;

namespace {

constexpr size_t kRoom = RXR_COMM_BUFF_SIZE - 1; // the reader never fills the last byte
constexpr size_t kQueue = RXR_COM_INQUEUE;       // the port's receive queue
constexpr int    kCalls = 4;

// Bytes not yet taken by the reader: in the port's receive queue, then on
// the line.
struct Waiting {
    std::string queued;
    std::string line;
    bool operator==(const Waiting &) const = default;
};

struct Model {
    int16_t     result = -1;
    bool        taken = false; // a whole reply frame: the answer to the command
    Waiting     left;    // what the reader leaves behind
    global      after{}; // the state record afterwards
};

// The status map of the device.
int16_t MapStatus(long lStatus)
{
    switch (lStatus) {
    case 1: return RSD_RET_STATUS_1;
    case 2: return RSD_RET_STATUS_2;
    case 3: return RSD_RET_STATUS_3;
    case 10: return RSD_RET_STATUS_10;
    case 13: return RSD_RET_STATUS_13;
    case 16: return RSD_RET_STATUS_16;
    case 20: return RSD_RET_STATUS_20;
    case 80: return RSD_RET_STATUS_80;
    case 81: return RSD_RET_STATUS_81;
    default: return RSD_RET_STATUS_1;
    }
}

void Field(char *pcField, const std::string &r, size_t at, size_t n)
{
    std::memcpy(pcField, r.data() + at, n);
    pcField[n] = '\0';
}

// What a reply made of these collected bytes says: the result, and the
// state record once its fields are stored.
Model Decode(const std::string &got, int16_t kind, const global &before)
{
    Model m;
    m.after = before;
    if (got.find('\r') == std::string::npos)
        return m;
    // Only the bytes in front of the first CR are the reply.
    const std::string r = got.substr(0, got.find('\r'));
    size_t e = 0;
    while (e <= 10 && e < r.size() && r[e] != '\x1b')
        ++e;
    if (e > 10 || e >= r.size() || e + 5 >= r.size() || r[e + 1] != '~' || r[e + 2] != '~')
        return m;
    std::string status = r.substr(e + 3, 3);
    long lStatus = std::strtol(status.c_str(), nullptr, 10);
    if (lStatus != 0) {
        m.result = MapStatus(lStatus);
        m.taken = true;
        return m;
    }
    size_t last;
    switch (kind) {
    case RSD_KIND_SIGNON:
    case RSD_KIND_CHANGE_PSWD: last = 48; break;
    case RSD_KIND_SETUP: last = 21; break;
    case RSD_KIND_AUTH: last = 33; break;
    case RSD_KIND_LOCAL_SIGNON:
    case RSD_KIND_CHANGE_UP:
    case RSD_KIND_LOGON_AS_SUP:
    case RSD_KIND_CHANGE_SP: last = 7; break;
    default: m.result = RSD_RET_STATUS_1; return m;
    }
    if (e + last >= r.size())
        return m; // too short for its kind: no reply
    m.result = 0;
    m.taken = true;
    global &g = m.after;
    switch (kind) {
    case RSD_KIND_SIGNON:
        Field(g.acRsdId, r, e + 8, 6);
        std::memcpy(g.acRetStr, r.data() + e + 8, 6);
        Field(g.acRetStr + 6, r, e + 17, 32);
        break;
    case RSD_KIND_CHANGE_PSWD:
        Field(g.acRsdId, r, e + 8, 6);
        Field(g.acRetStr, r, e + 17, 32);
        break;
    case RSD_KIND_SETUP:
        Field(g.acRetStr, r, e + 7, 8);
        Field(g.acRsdId, r, e + 16, 6);
        if (g.acRetStr[0] != '0' || g.acRetStr[1] != '0')
            m.result = 16;
        break;
    case RSD_KIND_AUTH:
        Field(g.acRsdId, r, e + 8, 6);
        Field(g.acRsdMac, r, e + 18, 16);
        break;
    case RSD_KIND_LOCAL_SIGNON:
    case RSD_KIND_CHANGE_UP:
        m.result = r[e + 7] == '0' ? 10 : r[e + 7] == 'X' ? 11 : 0;
        break;
    default:
        m.result = r[e + 7] == '0' ? 12 : r[e + 7] == 'X' ? 13 : 0;
        break;
    }
    return m;
}

// What the loop must do with these waiting bytes, the clock standing still
// while bytes wait.  Every pass moves what one read of the line gives (up
// to the chunk, up to the queue's room) into the receive queue, and the
// reader takes what the queue holds, up to its own room.
Model Predict(const Waiting &waiting, size_t chunk, int16_t kind, const global &before)
{
    Waiting w = waiting;
    std::string got;
    while (got.find('\r') == std::string::npos) {
        if (got.size() == kRoom)
            break; // full without a CR: the goal passes
        size_t n = std::min(kQueue - w.queued.size(), w.line.size());
        if (chunk != 0)
            n = std::min(n, chunk);
        w.queued.append(w.line, 0, n);
        w.line.erase(0, n);
        if (w.queued.empty())
            break; // silence: the goal passes
        size_t k = std::min(kRoom - got.size(), w.queued.size());
        got.append(w.queued, 0, k);
        w.queued.erase(0, k);
    }
    Model m = Decode(got, kind, before);
    m.left = w;
    return m;
}

bool KnownResult(int16_t r) { return r == -1 || (r >= 0 && r <= 13) || r == 16; }

std::string Show(const global &g)
{
    auto hex = [](const char *p, size_t n) {
        static const char d[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            s += d[static_cast<unsigned char>(p[i]) >> 4];
            s += d[static_cast<unsigned char>(p[i]) & 15];
        }
        return s;
    };
    return "acRetStr=" + hex(g.acRetStr, sizeof g.acRetStr) + " acRsdId=" + hex(g.acRsdId, sizeof g.acRsdId) +
           " acRsdMac=" + hex(g.acRsdMac, sizeof g.acRsdMac);
}

// The decoder alone, on the bytes as collected: every position it reads
// lies inside them (the copy is exactly their size), and what it answers
// and stores is what the model says.
void CheckDecoder(const std::string &bytes, int16_t kind)
{
    const std::string got = bytes.substr(0, kRoom);
    std::unique_ptr<char[]> exact(new char[got.size() + 1]);
    std::memcpy(exact.get(), got.data(), got.size());
    global before{};
    std::strcpy(before.acRetStr, "old answer");
    std::strcpy(before.acRsdId, "OLDID");
    std::strcpy(before.acRsdMac, "old mac");
    const Model m = Decode(got, kind, before);
    const rsdreply reply = RsdDecodeReply(exact.get(), static_cast<uint16_t>(got.size()), kind);
    if (reply.sResult != m.result)
        Fail("the decoder's result differs from the model:",
             std::to_string(reply.sResult) + " expected " + std::to_string(m.result));
    if (std::memcmp(exact.get(), got.data(), got.size()) != 0)
        Fail("the decoder changed the bytes it was given");
    global after = before;
    RsdStoreFields(reply, &after);
    if (std::memcmp(&m.after, &after, sizeof after) != 0)
        Fail("the decoder's fields differ from the model:", Show(after) + " expected " + Show(m.after));
    if (reply.fTaken != m.taken)
        Fail("the decoder says the reply was", reply.fTaken ? "taken, the model not" : "not taken, the model so");
}

void Setup()
{
    static bool fDone = false;
    if (fDone)
        return;
    fuzzline::NamePortsOnce();
    gprProcNode = RxrInit();
    if (gprProcNode == nullptr)
        Fail("RxrInit failed");
    if (OpenCom("COM1") <= 0)
        Fail("OpenCom failed");
    fuzzline::Install();
    fDone = true;
}

// What an earlier reply may have left in the buffer: a good reply of every
// kind, over and over.  A reader that looked past this reply's CR would
// find it.
void FillBuffer(char *pcBuff)
{
    static const char kOld[] = "\x1b~~000 X0RSD999 ~{OLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOL}\r";
    for (size_t i = 0; i < RXR_COMM_BUFF_SIZE; ++i)
        pcBuff[i] = kOld[i % (sizeof kOld - 1)];
}

Waiting Left(const fuzzline::Line &line)
{
    char    acQueued[kQueue];
    int16_t n = Win16CommQueued(RxrGlobal()->sIdComDev, acQueued, sizeof acQueued);
    if (n < 0)
        Fail("the port is not open");
    return Waiting{std::string(acQueued, std::min(static_cast<size_t>(n), kQueue)), line.pending};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int16_t kind = data[1] & 15;
    CheckDecoder(std::string(reinterpret_cast<const char *>(data + 2), size - 2), kind);

    Setup();
    static const uint32_t kSteps[] = {0, 7, 150, 1100};
    fuzzline::Line &line = fuzzline::TheLine();
    line.chunk = data[0];
    line.busyStepMs = kSteps[data[1] >> 6];
    line.idleStepMs = 2500;
    line.hangUpWhenDrained = (data[1] & 0x20) != 0;
    line.hungUp = false;
    // A line that the last input hung up is dead on its descriptor; the
    // system opens it again before its next command.
    if (Win16CommHungUp(RxrGlobal()->sIdComDev) != 0) {
        fuzzline::Replug();
        ComFlushIn();
    }
    fuzzline::SetTick((data[1] & 0x10) ? 0xFFFFFFFFu - 4000u : 1000000u);
    line.pending.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    const bool fExact = line.busyStepMs == 0;

    global *g = RxrGlobal();
    FillBuffer(g->gpcCommBuff);
    std::strcpy(g->acRetStr, "old answer");
    std::strcpy(g->acRsdId, "OLDID");
    std::strcpy(g->acRsdMac, "old mac");

    for (int call = 0; call < kCalls; ++call) {
        const Waiting before = Left(line);
        const global gBefore = *g;
        Model m;
        if (fExact)
            m = Predict(before, line.chunk, kind, gBefore);
        int16_t r = RxrGetRSDRet(kind);
        if (!KnownResult(r))
            Fail("result outside the reader's codes:", std::to_string(r));
        if (std::memchr(g->acRsdId, '\0', sizeof g->acRsdId) == nullptr ||
            std::memchr(g->acRsdMac, '\0', sizeof g->acRsdMac) == nullptr ||
            std::memchr(g->acRetStr, '\0', sizeof g->acRetStr) == nullptr)
            Fail("a field lost its NUL");
        // Only a good reply (and a set-up reply whose data are refused)
        // changes the record.
        bool fStores = r == 0 || r == 16 || (r >= 10 && r <= 13);
        if (!fStores && std::memcmp(&gBefore, g, sizeof *g) != 0)
            Fail("the record changed on result", std::to_string(r));
        if (fExact) {
            if (r != m.result)
                Fail("result differs from the model:", std::to_string(r) + " expected " + std::to_string(m.result));
            if (std::memcmp(&m.after, g, sizeof *g) != 0)
                Fail("fields differ from the model:", Show(*g) + " expected " + Show(m.after));
            const Waiting left = Left(line);
            if (left != m.left)
                Fail("the reader left other bytes than the model:",
                     std::to_string(left.queued.size()) + "+" + std::to_string(left.line.size()) + " expected " +
                         std::to_string(m.left.queued.size()) + "+" + std::to_string(m.left.line.size()));
        }
        if (Left(line) == Waiting{})
            break;
    }
    return 0;
}
