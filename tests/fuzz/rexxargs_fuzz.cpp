// Fuzz target: the REXX functions called as the interpreter calls them,
// with arguments of any count, length and content, notifications from
// another process of the kernel, and a device that answers each command.
//
// Input: byte 0 is the chunk size of the line (see fakeline.h).  Then
// operations, each an operation byte and its data:
//   bits 0-3  what: 0 RSDSetup, 1 RSDChangePswd, 2 RSDLocalSignon,
//             3 RSDSignon, 4 RSDLogonAsSup, 5 RSDChangeSP, 6 RSDChangeUP,
//             7 RSDBlockWait, 8 RSDReset, 9 InitializeRsdRxApi, 10 a time
//             stamp, 11 a session key, 12 an RSD identifier (the three
//             from another process), 13 RSDSetup("COM1"), 14 both values
//             at once, 15 RSDBlockWait("-1")
//   bits 4-5  the arguments: 0 as many as the function takes, 1 none,
//             2 two, 3 the first one omitted or of a negative length
//   bits 6-7  how the device answers: 0 well, 1 with its other data
//             ("X", set-up data "01...", a malformed frame), 2 status 081,
//             3 not at all
// followed, for each argument or notification, by a length byte and that
// many bytes.
//
// Every call's return value, value, the command the device received and
// the state record are compared with a model of the functions' rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kzmtrace.h>

#include "fakeline.h"
#include "fuzzinput.h"
#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrrexx.h"

using fuzzline::Fail;

// The interpreter's registration, which the library calls from
// InitializeRsdRxApi: every name is taken.
extern "C" APIRET APIENTRY RexxRegisterFunctionDll(PCSZ, PCSZ, PCSZ) { return 0; }

namespace {

const std::string ESC = "\x1b";
const std::string kAnswer32 = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

enum What {
    W_SETUP, W_CHANGEPSWD, W_LOCALSIGNON, W_SIGNON, W_LOGONASSUP, W_CHANGESP, W_CHANGEUP,
    W_BLOCKWAIT, W_RESET, W_INIT, W_TIMESTAMP, W_SESSKEY, W_RSDID, W_SETUP_COM1, W_KEYS,
    W_NOWAIT,
};

int gAnswer = 0; // how the device answers the next command

// The device: one command is one write, and each write is one command (the
// input queue is flushed before it).
void Device(fuzzline::Line &l)
{
    const std::string &w = l.written;
    if (w.size() < 4 || w.compare(0, 3, ESC + "~~") != 0 || gAnswer == 3)
        return;
    char code = w[3];
    std::string status = gAnswer == 2 ? "081" : "000";
    std::string reply;
    switch (code) {
    case 'X':
        reply = ESC + "~~" + status + " " + (gAnswer == 1 ? "01000000" : "00000000") + " RSD001\r";
        break;
    case 'Q': case 'P': case 'N': case 'O':
        reply = ESC + "~~" + status + " " + (gAnswer == 1 ? "X" : "1") + "\r";
        break;
    case '1':
        reply = (gAnswer == 1 ? ESC + "~x" : ESC + "~~") + status + " SRSD001   " + kAnswer32 + "\r";
        break;
    default:
        return;
    }
    l.pending += reply;
}

// What the model knows of the process.
struct State {
    bool        idle = false;
    bool        tsRecd = false, keyRecd = false;
    std::string ts, key;
    int16_t     blockWait = 500;
    struct Note { uint32_t type; std::string bytes; };
    std::vector<Note> queued; // notifications not yet handled
};

State     gModel;
procnode *gprOther = nullptr;

// A field filled from a payload of the sender's length: what the record
// carries, cut at the first NUL and to the room of the state record's field.
std::string Carried(const std::string &bytes, size_t cbRecord, size_t cbGlobal)
{
    std::string s = bytes.substr(0, std::min(bytes.size(), cbRecord));
    s = s.substr(0, std::min(s.size(), cbGlobal - 1));
    return s.substr(0, s.find('\0'));
}

// Whether a value can go into a command: at least one character, no "}",
// "~", ESC or CR in what the record carries, and nothing but NULs behind
// its first NUL.
bool Fits(const std::string &bytes, size_t cbRecord)
{
    std::string carried = bytes.substr(0, std::min(bytes.size(), cbRecord));
    size_t nul = carried.find('\0');
    std::string text = carried.substr(0, nul);
    if (text.empty() || text.find_first_of("}~\x1b\r") != std::string::npos)
        return false;
    // A value that fills its field without a NUL is refused, not cut.
    if (nul == std::string::npos)
        return carried.size() < cbRecord;
    return carried.find_first_not_of('\0', nul) == std::string::npos;
}

// The main routine runs: the notifications waiting are handled first; a
// value that does not fit leaves the one held before, and its flag.
void RunMain(State &s)
{
    for (const State::Note &n : s.queued) {
        if (n.type == RSD_TIMESTMP_RECD && Fits(n.bytes, 14)) {
            s.tsRecd = true;
            s.ts = Carried(n.bytes, 14, 14);
        } else if (n.type == RSD_SESSKEY_RECD && Fits(n.bytes, 7)) {
            s.keyRecd = true;
            s.key = Carried(n.bytes, 7, 7);
        }
    }
    s.queued.clear();
}

std::string RightIn(const std::string &s, size_t n) { return s.size() >= n ? s : std::string(n - s.size(), ' ') + s; }
std::string LeftIn(const std::string &s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

struct Arg {
    bool        fOmitted = false;
    bool        fNegative = false;
    std::string bytes;
};

bool ArgsPass(const std::vector<Arg> &args, size_t required)
{
    if (args.size() != required)
        return false;
    for (const Arg &a : args)
        if (a.fOmitted || a.fNegative || a.bytes.empty())
            return false;
    return true;
}

int32_t ReadDecimal(const std::string &s)
{
    long long ll = std::strtoll(s.c_str(), nullptr, 10);
    return ll > INT32_MAX ? INT32_MAX : ll < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ll);
}

struct Expect {
    APIRET      rc = 0;
    std::string value;
    std::string frame; // the command the device must receive; empty: none
};

// A request function's outcome with the device's answer.
std::string DeviceCode(char code)
{
    if (gAnswer == 3)
        return "21";
    if (gAnswer == 2)
        return "9";
    if (gAnswer == 1) {
        switch (code) {
        case 'X': return "16";
        case 'Q': case 'O': return "11";
        case 'P': case 'N': return "13";
        default: return "21"; // the malformed sign-on reply
        }
    }
    return "0";
}

Expect Model(What what, const std::vector<Arg> &args)
{
    State &s = gModel;
    Expect e;
    const std::string a0 = args.empty() ? std::string() : args[0].bytes;
    auto refused = [&](size_t required) {
        if (ArgsPass(args, required))
            return false;
        e.rc = 1;
        e.value = "0";
        return true;
    };
    auto passwordOk = [&](size_t lo, size_t hi) {
        return a0.size() >= lo && a0.size() <= hi && a0.find_first_of(std::string("}~\0", 3)) == std::string::npos;
    };
    switch (what) {
    case W_SETUP: {
        if (refused(1))
            return e;
        bool fName = a0.size() == 4 && (a0[0] == 'C' || a0[0] == 'c') && (a0[1] == 'O' || a0[1] == 'o') &&
                     (a0[2] == 'M' || a0[2] == 'm') && a0[3] >= '1' && a0[3] <= '4';
        if (!fName) {
            e.value = "15";
            return e;
        }
        RunMain(s);
        if (s.idle) {
            e.value = "0";
            return e;
        }
        s.tsRecd = s.keyRecd = false;
        e.frame = ESC + "~~X}";
        e.value = DeviceCode('X');
        s.idle = e.value == "0";
        return e;
    }
    case W_CHANGEPSWD:
    case W_SIGNON: {
        if (refused(1))
            return e;
        if (!s.idle) {
            e.value = "19";
            return e;
        }
        if (!s.tsRecd || !s.keyRecd) {
            e.value = "20";
            return e;
        }
        if (!passwordOk(what == W_SIGNON ? 1 : 8, 16)) {
            e.value = "18";
            return e;
        }
        RunMain(s);
        e.frame = ESC + "~~1}~G0" + RightIn(s.ts, 12) + "}~G3" + RightIn(s.key, 6) + "}~{" + LeftIn(a0, 16) +
                  "}" + ESC + "~~}";
        e.value = DeviceCode('1');
        if (e.value == "0")
            e.value = what == W_SIGNON ? "RSD001" + kAnswer32 : kAnswer32;
        return e;
    }
    case W_LOCALSIGNON:
    case W_LOGONASSUP:
    case W_CHANGESP:
    case W_CHANGEUP: {
        if (refused(1))
            return e;
        if (!s.idle) {
            e.value = "19";
            return e;
        }
        if (!passwordOk(1, 8)) {
            e.value = "18";
            return e;
        }
        RunMain(s);
        char code = what == W_LOCALSIGNON ? 'Q' : what == W_LOGONASSUP ? 'P' : what == W_CHANGESP ? 'N' : 'O';
        e.frame = ESC + "~~" + code + "}~{" + RightIn(a0, 8) + "}";
        e.value = DeviceCode(code);
        return e;
    }
    case W_BLOCKWAIT: {
        if (refused(1))
            return e;
        int32_t l = ReadDecimal(a0);
        s.blockWait = static_cast<int16_t>(l > INT16_MAX ? INT16_MAX : l < INT16_MIN ? INT16_MIN : l);
        RunMain(s);
        e.value = "0";
        return e;
    }
    case W_RESET:
        if (refused(0))
            return e;
        s.tsRecd = s.keyRecd = false;
        s.ts.clear();
        s.key.clear();
        RunMain(s);
        e.value = "0";
        return e;
    case W_INIT:
        if (!ArgsPass(args, 0)) {
            e.rc = 1;
            e.value = "untouched";
            return e;
        }
        e.value = "-1"; // the process exists
        return e;
    default:
        Fail("no model for", std::to_string(what));
    }
}

using RexxFn = APIRET (*)(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING);

RexxFn Function(What what)
{
    switch (what) {
    case W_SETUP: return RSDSETUP;
    case W_CHANGEPSWD: return RSDCHANGEPSWD;
    case W_LOCALSIGNON: return RSDLOCALSIGNON;
    case W_SIGNON: return RSDSIGNON;
    case W_LOGONASSUP: return RSDLOGONASSUP;
    case W_CHANGESP: return RSDCHANGESP;
    case W_CHANGEUP: return RSDCHANGEUP;
    case W_BLOCKWAIT: return RSDBLOCKWAIT;
    case W_RESET: return RSDRESET;
    default: return INITIALIZERSDRXAPI;
    }
}

// Calls the function as the interpreter does: each argument in a buffer of
// its own with a NUL behind it, the value into a 256-byte buffer.
void Call(What what, const std::vector<Arg> &args)
{
    std::vector<char *> buffers;
    std::vector<RXSTRING> argv;
    for (const Arg &a : args) {
        if (a.fOmitted) {
            argv.push_back(RXSTRING{0, nullptr});
            continue;
        }
        char *pc = static_cast<char *>(std::malloc(a.bytes.size() + 1));
        std::memcpy(pc, a.bytes.data(), a.bytes.size());
        pc[a.bytes.size()] = '\0';
        buffers.push_back(pc);
        ULONG len = a.fNegative ? static_cast<ULONG>(static_cast<uint32_t>(0x80000000u | a.bytes.size()))
                                : static_cast<ULONG>(a.bytes.size());
        argv.push_back(RXSTRING{len, pc});
    }
    // The interpreter hands over its buffer with its size as the length.
    char acResult[256];
    std::memset(acResult, '#', sizeof acResult);
    std::memcpy(acResult, "untouched", 10);
    RXSTRING result{sizeof acResult, acResult};

    fuzzline::Line &line = fuzzline::TheLine();
    line.written.clear();
    const size_t cMessages = KzmLiveMessageCount();
    const size_t cQueued = gModel.queued.size();

    Expect e = Model(what, args);
    APIRET rc = Function(what)("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result);
    for (char *pc : buffers)
        std::free(pc);

    std::string detail = std::to_string(what) + " with " + std::to_string(args.size()) + " arguments";
    if (!args.empty())
        detail += ", the first \"" + args[0].bytes + "\"";
    if (rc != e.rc)
        Fail("return value", std::to_string(rc) + " expected " + std::to_string(e.rc) + ": " + detail);
    if (e.value == "untouched") {
        // A call refused outright leaves the result as the interpreter gave it.
        if (result.strptr != acResult || result.strlength != sizeof acResult || std::strcmp(acResult, "untouched") != 0)
            Fail("the result was touched:", detail);
    } else {
        if (result.strptr != acResult || result.strlength >= sizeof acResult || acResult[result.strlength] != '\0')
            Fail("value not written as a NUL-terminated text into the caller's buffer:", detail);
        std::string value(result.strptr, result.strlength);
        if (value != e.value)
            Fail("value", "\"" + value + "\" expected \"" + e.value + "\": " + detail);
    }
    if (line.written != e.frame)
        Fail("the device received", "\"" + line.written + "\" expected \"" + e.frame + "\": " + detail);
    if (RxrGlobal()->sBlockWait != gModel.blockWait)
        Fail("sBlockWait", std::to_string(RxrGlobal()->sBlockWait) + " expected " + std::to_string(gModel.blockWait));
    if (RxrGlobal()->fTimeStmpRecd != gModel.tsRecd || RxrGlobal()->fSessKeyRecd != gModel.keyRecd)
        Fail("the notification flags differ from the model:", detail);
    // Every message of the call is back with the kernel; the ones handled
    // were given back too.
    if (KzmLiveMessageCount() + (cQueued - gModel.queued.size()) != cMessages)
        Fail("messages left behind:", detail);
}

void Notify(uint32_t type, const std::string &bytes)
{
    msgheader *m = GETMSG(type, static_cast<uint32_t>(bytes.size()), gprOther, 1, "fuzz", __LINE__);
    std::memcpy(m + 1, bytes.data(), bytes.size());
    if (SENDBYPID(gprProcNode->nPid, m, gprOther, 1, "fuzz", __LINE__) != KZM_SEND_OK)
        Fail("SENDBYPID failed");
    gModel.queued.push_back({type, bytes});
}

void Setup()
{
    static bool fDone = false;
    if (fDone)
        return;
    fuzzline::NamePortsOnce();
    gprOther = GETEXTPROCNODE();
    std::strcpy(gprOther->szName, "OTHER");
    fuzzline::TheLine().onWrite = Device;
    fuzzline::Install();
    fDone = true;
}

// A fresh process for every input, so that an input always means the same.
void FreshProcess()
{
    if (gprProcNode != nullptr)
        RxrCleanUp(gprProcNode);
    char acResult[256];
    RXSTRING result{sizeof acResult, acResult};
    if (INITIALIZERSDRXAPI("InitializeRsdRxApi", 0, nullptr, "SESSION", &result) != 0 ||
        std::string(result.strptr, result.strlength) != "0")
        Fail("InitializeRsdRxApi did not make a process");
    gModel = State{};
    KzmTraceClear();
}

using fuzzinput::Reader;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Setup();
    FreshProcess();
    Reader in{data, size};
    fuzzline::TheLine().chunk = in.byte();
    fuzzline::TheLine().pending.clear();
    for (int i = 0; i < 64 && in.more(); ++i) {
        uint8_t op = in.byte();
        What what = static_cast<What>(op & 15);
        int argMode = (op >> 4) & 3;
        gAnswer = op >> 6;
        switch (what) {
        case W_TIMESTAMP:
        case W_SESSKEY:
        case W_RSDID: {
            size_t n = in.byte() % 33;
            uint32_t type = what == W_TIMESTAMP ? RSD_TIMESTMP_RECD : what == W_SESSKEY ? RSD_SESSKEY_RECD : RSD_ID_RECD;
            Notify(type, in.bytes(n));
            continue;
        }
        case W_KEYS:
            Notify(RSD_TIMESTMP_RECD, std::string("202612221200\0", 13));
            Notify(RSD_SESSKEY_RECD, std::string("K3Y123\0", 7));
            continue;
        case W_SETUP_COM1:
            Call(W_SETUP, {Arg{false, false, "COM1"}});
            continue;
        case W_NOWAIT:
            Call(W_BLOCKWAIT, {Arg{false, false, "-1"}});
            continue;
        default:
            break;
        }
        size_t required = what == W_RESET || what == W_INIT ? 0 : 1;
        size_t count = argMode == 0 ? required : argMode == 1 ? 0 : argMode == 2 ? 2 : std::max<size_t>(required, 1);
        std::vector<Arg> args;
        for (size_t a = 0; a < count; ++a) {
            uint8_t len = in.byte();
            Arg arg;
            if (argMode == 3 && a == 0) {
                arg.fOmitted = (len & 0x80) == 0;
                arg.fNegative = !arg.fOmitted;
                len &= 0x7f;
            }
            if (!arg.fOmitted)
                arg.bytes = in.bytes(len);
            args.push_back(arg);
        }
        Call(what, args);
    }
    return 0;
}
