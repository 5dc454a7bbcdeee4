// The process's account of itself for "kzmsend status": lines "key=value"
// that the bus answers at once, whatever the process is doing.  Kept up to
// date by the process itself, under the host lock: at every call's start
// and end, with the progress of a file, and after every message handled.
// The keys are the names that kzmsend status --json shows, a dot between
// the levels (last_failure.code), so that a program reads one set of names
// in either.
#include "process/rxrstatus.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "process/global.h"
#include "process/rxrcodes.h"
#include "process/rxrreasons.h"
#include "process/rxrsrv.h"

namespace {

// The report holds every value escaped, up to four bytes for each of
// theirs (ShownByte); a reason may name the path and a link on its way,
// and say what to do.
enum : size_t { RXR_STATUS_MAX = 4096, RXR_REASON_MAX = RXR_WHY_MAX };

// The line as the status shows it.
enum rxrlineshown : uint8_t {
    RXR_LINE_NONE, // no port open: never set up, or closed
    RXR_LINE_UP,   // open, and nothing says it went away
    RXR_LINE_DOWN, // hung up, or away: not open again yet
};

struct rxrstatus {
    char     szFunction[24];            // the REXX function running; "" when idle
    uint32_t ulSince;                   // GetTickCount when it began
    uint64_t ullSent;                   // "RSDAuth": bytes of the file sent
    uint64_t ullTotal;                  // ... of this many; 0: no transfer
    char     szFailed[24];              // the last call that failed
    int32_t  lFailedCode;               // its code
    char     szFailedWhy[RXR_REASON_MAX]; // its reason in words
    char     szPort[8];                 // the port the line was opened on
    char     szPath[256];               // its tty
    uint8_t  eLine;                     // rxrlineshown
    uint32_t ulLineSince;               // GetTickCount when it went up, or down
    char     szLineWhy[RXR_REASON_MAX]; // down: why
};

rxrstatus rStatus = {"", 0, 0, 0, "", 0, "", "", "", RXR_LINE_NONE, 0, ""};

// What a value holds is shown as data: the device's identifier, a path
// from the environment and a reason can carry any byte, and the program
// that prints the report must find none of them raw (a terminal's escape,
// a byte that is not UTF-8).  A printable ASCII character stands as it
// is, a backslash as "\\", every other byte as "\xHH", so the report is
// ASCII and a value never leaves its line.  acOut gets the byte as shown;
// the answer is its length.
size_t ShownByte(unsigned char ucByte, char (&acOut)[4])
{
    static const char acHex[] = "0123456789abcdef";
    if (ucByte == '\\') {
        acOut[0] = acOut[1] = '\\';
        return 2;
    }
    if (ucByte >= 0x20 && ucByte < 0x7f) {
        acOut[0] = static_cast<char>(ucByte);
        return 1;
    }
    acOut[0] = '\\';
    acOut[1] = 'x';
    acOut[2] = acHex[ucByte >> 4];
    acOut[3] = acHex[ucByte & 0x0f];
    return 4;
}

// "key=value" and a newline.  The text is made twice a call, so without
// printf; "key=" is cut as snprintf would cut it, and a value is cut
// before a byte whose shown form has no room left beside the newline and
// the NUL, never within it.
void PutValue(char *pcOut, size_t cbOut, size_t &cb, const char *pszKey, const char *pszValue)
{
    if (cb >= cbOut)
        return;
    size_t cbKey = std::strlen(pszKey);
    size_t cbPut = std::min(cbKey + 1, cbOut - cb - 1);
    std::memcpy(pcOut + cb, pszKey, std::min(cbKey, cbPut));
    if (cbPut > cbKey)
        pcOut[cb + cbKey] = '=';
    pcOut[cb + cbPut] = '\0';
    cb += cbKey + 1;
    for (const char *pc = pszValue; *pc != '\0'; ++pc) {
        char   acShown[4];
        size_t cbShown = ShownByte(static_cast<unsigned char>(*pc), acShown);
        if (cb + cbShown + 2 > cbOut)
            break;
        std::memcpy(pcOut + cb, acShown, cbShown);
        cb += cbShown;
    }
    if (cb + 1 < cbOut)
        pcOut[cb++] = '\n';
    pcOut[cb < cbOut ? cb : cbOut - 1] = '\0';
}

// The decimal digits of value, with its sign, as a string in acOut.
template <typename T> void FormatDecimal(char (&acOut)[48], T value)
{
    *std::to_chars(acOut, acOut + sizeof acOut - 1, value).ptr = '\0';
}

// What snprintf(acOut, size, "%s", pszIn) leaves in acOut.
template <size_t N> void CopyText(char (&acOut)[N], const char *pszIn)
{
    size_t cb = strnlen(pszIn, N - 1);
    std::memcpy(acOut, pszIn, cb);
    acOut[cb] = '\0';
}

} // namespace

void RxrStatusPublish()
{
    char   acText[RXR_STATUS_MAX];
    size_t cb = 0;
    acText[0] = '\0';
    if (IsBadWritePtr(gprProcNode, sizeof(procnode)) != 0) {
        PutValue(acText, sizeof acText, cb, "process", "none");
        KzmBusSetStatus(acText);
        return;
    }
    const global *prGlobal = RxrGlobal();
    char acNumber[48];
    PutValue(acText, sizeof acText, cb, "set_up", prGlobal->fRsdSetupDone == 1 ? "1" : "0");
    if (rStatus.szPort[0] != '\0') {
        PutValue(acText, sizeof acText, cb, "port", rStatus.szPort);
        PutValue(acText, sizeof acText, cb, "path", rStatus.szPath);
    }
    if (rStatus.eLine != RXR_LINE_NONE) {
        PutValue(acText, sizeof acText, cb, "line.state", rStatus.eLine == RXR_LINE_UP ? "up" : "down");
        FormatDecimal(acNumber, rStatus.ulLineSince);
        PutValue(acText, sizeof acText, cb, "line.since_ms", acNumber);
        if (rStatus.eLine == RXR_LINE_DOWN)
            PutValue(acText, sizeof acText, cb, "line.reason", rStatus.szLineWhy);
    }
    PutValue(acText, sizeof acText, cb, "time_stamp", prGlobal->fTimeStmpRecd == 1 ? "1" : "0");
    PutValue(acText, sizeof acText, cb, "session_key", prGlobal->fSessKeyRecd == 1 ? "1" : "0");
    char acRsdId[sizeof prGlobal->acRsdId + 1] = "";
    std::memcpy(acRsdId, prGlobal->acRsdId, strnlen(prGlobal->acRsdId, sizeof prGlobal->acRsdId));
    if (acRsdId[0] != '\0')
        PutValue(acText, sizeof acText, cb, "rsd_id", acRsdId);
    if (rStatus.szFunction[0] != '\0') {
        PutValue(acText, sizeof acText, cb, "activity.function", rStatus.szFunction);
        FormatDecimal(acNumber, rStatus.ulSince);
        PutValue(acText, sizeof acText, cb, "activity.since_ms", acNumber);
        if (rStatus.ullTotal != 0) {
            FormatDecimal(acNumber, rStatus.ullSent);
            PutValue(acText, sizeof acText, cb, "activity.sent", acNumber);
            if (rStatus.ullTotal != UINT64_MAX) {
                FormatDecimal(acNumber, rStatus.ullTotal);
                PutValue(acText, sizeof acText, cb, "activity.total", acNumber);
            }
        }
    }
    if (rStatus.szFailed[0] != '\0') {
        PutValue(acText, sizeof acText, cb, "last_failure.function", rStatus.szFailed);
        FormatDecimal(acNumber, rStatus.lFailedCode);
        PutValue(acText, sizeof acText, cb, "last_failure.code", acNumber);
        PutValue(acText, sizeof acText, cb, "last_failure.reason", rStatus.szFailedWhy);
    }
    KzmBusSetStatus(acText);
    // Set up, the process does what it is there for: a service manager
    // that started the procedure learns it (once), after the status says it.
    if (prGlobal->fRsdSetupDone == 1)
        KzmNotifyReady();
}

void RxrStatusTty(const char *pszPort, const char *pszPath)
{
    std::snprintf(rStatus.szPort, sizeof rStatus.szPort, "%s", pszPort);
    std::snprintf(rStatus.szPath, sizeof rStatus.szPath, "%s", pszPath);
}

void RxrStatusLineUp()
{
    rStatus.eLine        = RXR_LINE_UP;
    rStatus.ulLineSince  = GetTickCount();
    rStatus.szLineWhy[0] = '\0';
    RxrStatusPublish();
}

void RxrStatusLineDown(const char *pszWhy)
{
    if (rStatus.eLine != RXR_LINE_DOWN) {
        rStatus.eLine       = RXR_LINE_DOWN;
        rStatus.ulLineSince = GetTickCount();
    }
    CopyText(rStatus.szLineWhy, pszWhy);
    RxrStatusPublish();
}

// Said with the next report: the port is closed at a set-up's end, which
// publishes, or at a tear-down, after which the report says no process.
void RxrStatusLineGone()
{
    rStatus.eLine        = RXR_LINE_NONE;
    rStatus.szLineWhy[0] = '\0';
}

void RxrStatusCallBegins(const char *pszName)
{
    CopyText(rStatus.szFunction, pszName);
    rStatus.ulSince = GetTickCount();
    rStatus.ullSent = rStatus.ullTotal = 0;
    RxrStatusPublish();
}

void RxrStatusCallEnds(const char *pszName, int32_t lCode)
{
    rStatus.szFunction[0] = '\0';
    rStatus.ullSent = rStatus.ullTotal = 0;
    if (RxrCallFailed(lCode)) {
        CopyText(rStatus.szFailed, pszName);
        rStatus.lFailedCode = lCode;
        CopyText(rStatus.szFailedWhy, RxrCallWhyFor(lCode));
    }
    RxrStatusPublish();
}

void RxrStatusProgress(uint64_t ullSent, uint64_t ullTotal)
{
    rStatus.ullSent = ullSent;
    rStatus.ullTotal = ullTotal;
    RxrStatusPublish();
}
