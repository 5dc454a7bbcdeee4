// rxrcom: the serial port driver.  Thin wrappers over the comm services;
// the port identifier and the write pacing live in the process's global
// record.  The driver itself keeps only what it knows of the line: whether
// it is quiet, whether it hung up, and the port it was opened on.
#include "rsd/rxrcom.h"

#include <cstring>
#include <string.h>

#include "process/global.h"
#include "process/rxrtrace.h"

static const char szModule[] = "rxrcom";

// Line settings appended to the port name for BuildCommDCB.
static const char szLineSettings[] = ":9600,n,8,1";

enum : uint8_t {
    RXR_XON  = 0x11, // DC1
    RXR_XOFF = 0x13, // DC3
};

// How long ComFlushIn throws bytes away at most.  What a line sent while
// nobody read it (a storm of noise, a reply longer than the buffer) can be
// far more than one input queue: the kernel keeps up to some 64 KiB behind
// the tty's queue, and all of it is gone in well under this.  A line that
// keeps talking must not hold the caller for ever.
enum : uint32_t { RXR_FLUSH_MS = 100 };

// The device speaks only when spoken to, so after it has answered the line
// is quiet: ComFlushIn has nothing to throw away, and need not ask the
// port.  Not so after an exchange that ended without its whole answer (a
// late reply may still come), with bytes left behind the reply, or once
// the line has been idle long enough to pick up noise: at 9600 baud a byte
// takes about a millisecond, so a line that answered less than this long
// ago can hold at most a byte or two, which the reader skips.
enum : uint32_t { RXR_QUIET_MS = 2 };

// The longest reason of a failed open that is traced.
enum : uint16_t { RXR_COM_WHY_MAX = 200 };

struct rxrline {
    bool     fQuiet;       // the last exchange took its whole reply, nothing was left
    bool     fLeftOver;    // the last read left bytes in the input queue
    uint32_t ulQuietTick;  // when the reply was taken
    bool     fDown;        // the line hung up, and has not been opened again since
    bool     fWriteFailed; // the last ComWrt did not hand all its bytes to the port
    char     acCommPort[RXR_COM_NAME_MAX + 1]; // the port the line was opened on
};

static rxrline rLine = {false, false, 0, false, false, ""};

// The tty the line was set up on, kept while the line is down: a reopen
// goes to the same path, and takes only the same tty.
static COMMTTY rSetUpTty;

// The second record of a failed open: the device path and the system's
// reason, which the platform puts in words.
static void ComTraceOpenFailure(bool fOpenTried)
{
    char acWhy[RXR_COM_WHY_MAX];

    if (!fOpenTried)
        RxrTrace(szModule, __LINE__, "Port name longer than %i characters", RXR_COM_NAME_MAX);
    else if (Win16CommOpenFailure(acWhy, sizeof acWhy) > 0)
        RxrTrace(szModule, __LINE__, "%s", acWhy);
}

// The record of an open: the port, the tty's path and what chose it.
static void ComTraceOpened()
{
    char acTty[RXR_COM_WHY_MAX];

    if (Win16CommDescribe(&rSetUpTty, acTty, sizeof acTty) > 0)
        RxrTrace(szModule, __LINE__, "%s: opened", acTty);
}

// The settings of the line, the same at set-up and at every reopen.
static void ComSetLine(const char *gpcCommPort)
{
    char    acBuildComStr[RXR_COM_NAME_MAX + sizeof szLineSettings];
    DCB     dcb;

    std::strcpy(acBuildComStr, gpcCommPort);
    std::strcat(acBuildComStr, szLineSettings);
    std::memset(&dcb, 0, sizeof dcb);
    if (BuildCommDCB(acBuildComStr, &dcb) < 0) {
        RxrTrace(szModule, __LINE__, "Error in BuildCommDCB");
        return;
    }

    dcb.XonChar  = static_cast<char>(RXR_XON);
    dcb.XoffChar = static_cast<char>(RXR_XOFF);
    if (SetCommState(&dcb) < 0)
        RxrTrace(szModule, __LINE__, "Error in SetCommState");
}

int16_t OpenCom(const char *gpcCommPort)
{
    global *prGlobal = RxrGlobal();

    // A longer name would not leave room for the line settings; it names no
    // port of ours anyway, so it fails the way an unknown device fails.
    bool fOpenTried = strnlen(gpcCommPort, RXR_COM_NAME_MAX + 1) <= RXR_COM_NAME_MAX;
    if (fOpenTried)
        prGlobal->sIdComDev = OpenComm(gpcCommPort, RXR_COM_INQUEUE, RXR_COM_OUTQUEUE);
    else
        prGlobal->sIdComDev = IE_BADID;
    if (prGlobal->sIdComDev < 0) {
        RxrTrace(szModule, __LINE__, "Error in OpenComm");
        ComTraceOpenFailure(fOpenTried);
        return prGlobal->sIdComDev;
    }
    rLine = rxrline{false, false, 0, false, false, ""};
    std::strcpy(rLine.acCommPort, gpcCommPort);
    // What the tty is, as the set-up found it: the path is resolved now,
    // once, and a reopen goes by this record alone.
    if (Win16CommTty(prGlobal->sIdComDev, &rSetUpTty) < 0)
        std::memset(&rSetUpTty, 0, sizeof rSetUpTty);
    ComTraceOpened();
    ComSetLine(gpcCommPort);
    return prGlobal->sIdComDev;
}

void CloseCom()
{
    if (CloseComm(RxrGlobal()->sIdComDev) < 0)
        RxrTrace(szModule, __LINE__, "CloseComm");
}

// The line has hung up: nothing more comes on it, and nothing written
// reaches the device, until it is opened again.
static void ComMarkDown()
{
    if (rLine.fDown)
        return;
    rLine.fDown = true;
    RxrTrace(szModule, __LINE__, "%s: the line hung up", rLine.acCommPort);
}

static void ComCheckLine(int16_t fsErrors)
{
    if ((fsErrors & CE_IOE) != 0 && Win16CommHungUp(RxrGlobal()->sIdComDev) > 0)
        ComMarkDown();
}

// A device that went away (an adapter pulled) comes back under the same
// path when it is plugged in again: the path the set-up resolved is opened
// anew with the same settings.  Only the tty that was set up is taken: one
// that someone else put behind the path (another user's pseudo-terminal
// under a freed name) would be handed the next passwords, so it counts as
// a device still away.  Nothing else is done: the device is sent no command
// that no caller asked for, and the process keeps its set-up, its time
// stamp and its session key, none of which lived on the line.
static void ComReopen()
{
    global *prGlobal = RxrGlobal();

    if (prGlobal->sIdComDev > 0)
        CloseCom();
    prGlobal->sIdComDev = Win16ReopenComm(&rSetUpTty, RXR_COM_INQUEUE, RXR_COM_OUTQUEUE);
    if (prGlobal->sIdComDev < 0) {
        // Still away: the exchange fails at once, and the next one tries again.
        RxrTrace(szModule, __LINE__, "Error in OpenComm");
        ComTraceOpenFailure(true);
        rLine.fDown = true;
        return;
    }
    rLine.fQuiet       = false;
    rLine.fLeftOver    = false;
    rLine.fDown        = false;
    rLine.fWriteFailed = false;
    ComTraceOpened();
    ComSetLine(rLine.acCommPort);
    RxrTrace(szModule, __LINE__, "%s: the line is open again", rLine.acCommPort);
}

void ComWrt(const char *gpcData, int16_t sLen)
{
    global *prGlobal = RxrGlobal();
    COMSTAT comStat;

    rLine.fWriteFailed = true;
    rLine.fQuiet = false; // until this command is answered
    // Nothing reaches a device that is not there; waiting first would only
    // hold up the caller.
    if (rLine.fDown) {
        RxrTrace(szModule, __LINE__, "%s: the line is down; %i bytes not written", rLine.acCommPort, sLen);
        prGlobal->sLength = 0;
        return;
    }

    // The device takes a file's blocks only with a pause before each one.  A
    // negative pause means none; the goal test is wrap-safe, and the wait
    // sleeps instead of spinning on the tick count.
    if (prGlobal->fAuthInProcess == 1 && prGlobal->sBlockWait >= 0) {
        uint32_t ulGoal = GetTickCount() + static_cast<uint32_t>(static_cast<int32_t>(prGlobal->sBlockWait));
        TickWaitPast(ulGoal);
    }

    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    int16_t sRc = WriteComm(prGlobal->sIdComDev, gpcData, sLen);
    if (sRc < 0) {
        RxrTrace(szModule, __LINE__, "WriteComm Error RC=%i", sRc);
        std::memset(&comStat, 0, sizeof comStat);
        ComCheckLine(GetCommError(prGlobal->sIdComDev, &comStat));
    } else {
        rLine.fWriteFailed = false;
    }
    prGlobal->sLength = 0;
}

int16_t ReadComPort(char *gpcData, int16_t sLen)
{
    global *prGlobal = RxrGlobal();
    COMSTAT comStat;
    int16_t sResult = 0;

    // A port that cannot report leaves the counters at 0: nothing is read.
    std::memset(&comStat, 0, sizeof comStat);
    int16_t fsErrors = GetCommError(prGlobal->sIdComDev, &comStat);
    RxrTrace(szModule, __LINE__, "In Q = %i; Out Q = %i", comStat.cbInQue, comStat.cbOutQue);
    // What came before the hang-up is still read: it may be the whole reply.
    ComCheckLine(fsErrors);

    // While the command is still leaving, whatever waits cannot be its reply.
    if (comStat.cbInQue > 0 && comStat.cbOutQue == 0) {
        int16_t sRead = ReadComm(prGlobal->sIdComDev, gpcData, sLen);
        if (sRead < 0) {
            RxrTrace(szModule, __LINE__, "ReadComm Error RC=%i", sRead);
        } else {
            RxrTrace(szModule, __LINE__, "ReadComm Length=%i", sRead);
            sResult = sRead;
        }
        rLine.fLeftOver = sResult < comStat.cbInQue;
    }
    return sResult;
}

void ComReplyTaken()
{
    rLine.fQuiet      = !rLine.fLeftOver;
    rLine.ulQuietTick = GetTickCount();
}

bool ComLineDown() { return rLine.fDown; }

bool ComWriteFailed() { return rLine.fWriteFailed; }

void ComFlushIn()
{
    global *prGlobal = RxrGlobal();

    // A hang-up between two exchanges shows only when the line is asked.
    if (!rLine.fDown && Win16CommHungUp(prGlobal->sIdComDev) > 0)
        ComMarkDown();
    if (rLine.fDown)
        ComReopen();
    if (rLine.fDown)
        return;

    bool fQuiet  = rLine.fQuiet && !TickPassed(rLine.ulQuietTick + RXR_QUIET_MS);
    rLine.fQuiet = false;
    if (fQuiet)
        return;

    char     acScrap[RXR_COM_INQUEUE];
    bool     fThrown  = false;
    uint32_t ulGoal   = GetTickCount() + RXR_FLUSH_MS;
    while (ReadComm(prGlobal->sIdComDev, acScrap, static_cast<int16_t>(sizeof acScrap)) > 0) {
        fThrown = true;
        if (TickPassed(ulGoal))
            break;
    }
    // A late reply carries codes and answers like any other.
    if (fThrown)
        explicit_bzero(acScrap, sizeof acScrap);
}
