// rxrcom: the serial port driver.  Thin wrappers over the comm services.
// Everything the driver knows of its line is one record, rComLine, which
// each step of the driver is handed: the port it is open on, the tty the
// set-up found, how the last exchange left the line, and the reply it
// owes.  The process's record global holds the port identifier the system
// sees and the write pacing; only the system's own entry points below
// (OpenCom, CloseCom, ComWrt, ComFlushIn) read or write it, each once at
// most.
#include "rsd/rxrcom.h"

#include <cstring>
#include <string.h>

#include "process/global.h"
#include "process/rxrstatus.h"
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

// How long after the goal of a reply that did not come the next command
// waits for it, and why so long: a device that is merely slow, not dead,
// may answer late, and its answer must not be read as the reply to the
// next command, whoever's that is (a call of the procedure, or another
// program's request).  Ten seconds more doubles the time the device is
// given; a reply later than that can still be misread.
enum : uint32_t { RXR_GUARD_MS = 10000 };

// A late reply is over once the line has been quiet this long: at 9600 baud
// the bytes of one reply follow each other within a millisecond or two, and
// a USB adapter holds them back for some 16 ms at most.
enum : uint32_t { RXR_QUIET_GAP_MS = 50 };

// The longest reason of a failed open that is traced.
enum : uint16_t { RXR_COM_WHY_MAX = 200 };

// How the last exchange left the line.  An open starts it afresh.
struct rxrline {
    bool     fQuiet;       // the last exchange took its whole reply, nothing was left
    bool     fLeftOver;    // the last read left bytes in the input queue
    uint32_t ulQuietTick;  // when the reply was taken
    bool     fDown;        // the line hung up, and has not been opened again since
    bool     fWriteFailed; // the last ComWrt did not hand all its bytes to the port
    bool     fUnasked;     // the flush did not ask the line whether it hung up:
                           // the next write does
};

// What the line owes: an exchange ended without its reply, and the reply may
// still come.  Kept apart from rxrline, which an open starts afresh: a
// set-up that failed closes the port, and the next opens it again while
// the same device may still be answering.
struct rxrdebt {
    bool     fOwed;       // a reply is owed
    uint32_t ulGuardGoal; // the next command waits for it until this tick
    bool     fDeaf;       // a guard ran out with nothing coming: no reply is owed
                          // again until the device sends a byte
    char     acCommPort[RXR_COM_NAME_MAX + 1]; // the port that owes it
};

// The driver's line: the one COM port on which the RSD hangs.
struct rxrcomline {
    int16_t  sIdComDev;  // what the last open gave: the port, or its error code; 0 before any
    char     acCommPort[RXR_COM_NAME_MAX + 1]; // the port the line was opened on
    COMMTTY  rSetUpTty;  // the tty the set-up found, kept while the line is down: a
                         // reopen goes to the same path, and takes only the same tty
    rxrline  rState;     // how the last exchange left the line
    rxrdebt  rDebt;      // the reply the line owes
};

static rxrcomline rComLine;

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
static void ComTraceOpened(const rxrcomline *prLine)
{
    char acTty[RXR_COM_WHY_MAX];

    if (Win16CommDescribe(&prLine->rSetUpTty, acTty, sizeof acTty) > 0)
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

// Opens the line on gpcCommPort: the identifier, or the error code.
static int16_t ComOpen(rxrcomline *prLine, const char *gpcCommPort)
{
    // A longer name would not leave room for the line settings; it names no
    // port of ours anyway, so it fails the way an unknown device fails.
    bool fOpenTried = strnlen(gpcCommPort, RXR_COM_NAME_MAX + 1) <= RXR_COM_NAME_MAX;
    if (fOpenTried)
        prLine->sIdComDev = OpenComm(gpcCommPort, RXR_COM_INQUEUE, RXR_COM_OUTQUEUE);
    else
        prLine->sIdComDev = IE_BADID;
    if (prLine->sIdComDev < 0) {
        RxrTrace(szModule, __LINE__, "Error in OpenComm");
        ComTraceOpenFailure(fOpenTried);
        return prLine->sIdComDev;
    }
    prLine->rState = rxrline{false, false, 0, false, false, false};
    std::strcpy(prLine->acCommPort, gpcCommPort);
    // What the tty is, as the set-up found it: the path is resolved now,
    // once, and a reopen goes by this record alone.
    if (Win16CommTty(prLine->sIdComDev, &prLine->rSetUpTty) < 0)
        std::memset(&prLine->rSetUpTty, 0, sizeof prLine->rSetUpTty);
    RxrStatusTty(gpcCommPort, prLine->rSetUpTty.szPath);
    ComTraceOpened(prLine);
    ComSetLine(gpcCommPort);
    return prLine->sIdComDev;
}

int16_t OpenCom(const char *gpcCommPort)
{
    int16_t sIdComDev = ComOpen(&rComLine, gpcCommPort);
    RxrGlobal()->sIdComDev = sIdComDev;
    return sIdComDev;
}

void ComClose(int16_t sIdComDev)
{
    if (CloseComm(sIdComDev) < 0)
        RxrTrace(szModule, __LINE__, "CloseComm");
}

void CloseCom() { ComClose(RxrGlobal()->sIdComDev); }

// The line has hung up: nothing more comes on it, and nothing written
// reaches the device, until it is opened again.
static void ComMarkDown(rxrcomline *prLine)
{
    if (prLine->rState.fDown)
        return;
    prLine->rState.fDown = true;
    // The device went away: a new one (or the same plugged in again) owes
    // nothing of what was asked before.
    prLine->rDebt.fOwed = false;
    prLine->rDebt.fDeaf = false;
    RxrTrace(szModule, __LINE__, "%s: the line hung up", prLine->acCommPort);
}

static void ComCheckLine(rxrcomline *prLine, int16_t fsErrors)
{
    if ((fsErrors & CE_IOE) != 0 && Win16CommHungUp(prLine->sIdComDev) > 0)
        ComMarkDown(prLine);
}

// A device that went away (an adapter pulled) comes back under the same
// path when it is plugged in again: the path the set-up resolved is opened
// anew with the same settings.  Only the tty that was set up is taken: one
// that someone else put behind the path (another user's pseudo-terminal
// under a freed name) would be handed the next passwords, so it counts as
// a device still away.  Nothing else is done: the device is sent no command
// that no caller asked for, and the process keeps its set-up, its time
// stamp and its session key, none of which lived on the line.
static void ComReopen(rxrcomline *prLine)
{
    if (prLine->sIdComDev > 0)
        ComClose(prLine->sIdComDev);
    prLine->sIdComDev = Win16ReopenComm(&prLine->rSetUpTty, RXR_COM_INQUEUE, RXR_COM_OUTQUEUE);
    if (prLine->sIdComDev < 0) {
        // Still away: the exchange fails at once, and the next one tries again.
        RxrTrace(szModule, __LINE__, "Error in OpenComm");
        ComTraceOpenFailure(true);
        prLine->rState.fDown = true;
        return;
    }
    prLine->rState.fQuiet       = false;
    prLine->rState.fLeftOver    = false;
    prLine->rState.fDown        = false;
    prLine->rState.fWriteFailed = false;
    ComTraceOpened(prLine);
    ComSetLine(prLine->acCommPort);
    RxrTrace(szModule, __LINE__, "%s: the line is open again", prLine->acCommPort);
}

static bool ComReady(rxrcomline *prLine);

// The first write after a flush that did not ask the line failed, nothing
// written: when the line hung up meanwhile (an adapter replugged between
// two calls), it is opened again and readied as the flush readies a line
// that hung up, and the command goes there.  Answers the write's code.
static int16_t ComWriteOnReopened(rxrcomline *prLine, const char *gpcData, int16_t sLen, int16_t sRc)
{
    if (Win16CommHungUp(prLine->sIdComDev) <= 0)
        return sRc;
    ComMarkDown(prLine);
    bool fReady = ComReady(prLine);
    if (prLine->rState.fDown) {
        RxrTrace(szModule, __LINE__, "%s: the line is down; %i bytes not written", prLine->acCommPort, sLen);
        return sRc;
    }
    if (!fReady) {
        RxrTrace(szModule, __LINE__, "Interrupted; %i bytes not written", sLen);
        return sRc;
    }
    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    return WriteComm(prLine->sIdComDev, gpcData, sLen);
}

// Writes sLen bytes, first pausing sPauseMs when it is not negative.
static void ComWrite(rxrcomline *prLine, const char *gpcData, int16_t sLen, int16_t sPauseMs)
{
    COMSTAT comStat;

    bool fUnasked = prLine->rState.fUnasked;
    prLine->rState.fUnasked = false;
    prLine->rState.fWriteFailed = true;
    prLine->rState.fQuiet = false; // until this command is answered
    // Nothing reaches a device that is not there; waiting first would only
    // hold up the caller.
    if (prLine->rState.fDown) {
        RxrTrace(szModule, __LINE__, "%s: the line is down; %i bytes not written", prLine->acCommPort, sLen);
        return;
    }

    // The device takes a file's blocks only with a pause before each one.
    // The goal test is wrap-safe, and the wait sleeps instead of spinning on
    // the tick count.  An interrupt ends the pause, and nothing more is
    // written in that turn.
    bool fInterrupted = Win16Interrupted();
    if (!fInterrupted && sPauseMs >= 0) {
        uint32_t ulGoal = GetTickCount() + static_cast<uint32_t>(static_cast<int32_t>(sPauseMs));
        fInterrupted = Win16CommWait(prLine->sIdComDev, ulGoal, 0) == WIN16_WAIT_INTERRUPTED;
    }
    if (fInterrupted) {
        RxrTrace(szModule, __LINE__, "Interrupted; %i bytes not written", sLen);
        return;
    }

    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    int16_t sRc = WriteComm(prLine->sIdComDev, gpcData, sLen);
    if (sRc == -1 && fUnasked)
        sRc = ComWriteOnReopened(prLine, gpcData, sLen, sRc);
    if (prLine->rState.fDown)
        return;
    if (sRc < 0) {
        RxrTrace(szModule, __LINE__, "WriteComm Error RC=%i", sRc);
        std::memset(&comStat, 0, sizeof comStat);
        ComCheckLine(prLine, GetCommError(prLine->sIdComDev, &comStat));
    } else {
        prLine->rState.fWriteFailed = false;
    }
}

void ComWrt(const char *gpcData, int16_t sLen)
{
    global *prGlobal = RxrGlobal();

    // Only the blocks of a file authentication are paced; a negative pause
    // means none.
    int16_t sPauseMs  = prGlobal->fAuthInProcess == 1 ? prGlobal->sBlockWait : -1;
    int16_t sIdBefore = rComLine.sIdComDev;
    ComWrite(&rComLine, gpcData, sLen, sPauseMs);
    // A reopen gave the line a new identifier: the process closes by it.
    if (rComLine.sIdComDev != sIdBefore)
        prGlobal->sIdComDev = rComLine.sIdComDev;
    prGlobal->sLength = 0;
}

static int16_t ComRead(rxrcomline *prLine, char *gpcData, int16_t sLen)
{
    COMSTAT comStat;
    int16_t sResult = 0;

    // A port that cannot report leaves the counters at 0: nothing is read.
    std::memset(&comStat, 0, sizeof comStat);
    int16_t fsErrors = GetCommError(prLine->sIdComDev, &comStat);
    RxrTrace(szModule, __LINE__, "In Q = %i; Out Q = %i", comStat.cbInQue, comStat.cbOutQue);
    // What came before the hang-up is still read: it may be the whole reply.
    ComCheckLine(prLine, fsErrors);

    // While the command is still leaving, whatever waits cannot be its reply.
    if (comStat.cbInQue > 0 && comStat.cbOutQue == 0) {
        int16_t sRead = ReadComm(prLine->sIdComDev, gpcData, sLen);
        if (sRead < 0) {
            RxrTrace(szModule, __LINE__, "ReadComm Error RC=%i", sRead);
        } else {
            RxrTrace(szModule, __LINE__, "ReadComm Length=%i", sRead);
            sResult = sRead;
        }
        prLine->rState.fLeftOver = sResult < comStat.cbInQue;
    }
    // The device answers something: a reply it misses again may be late, not
    // never coming.
    if (sResult > 0)
        prLine->rDebt.fDeaf = false;
    return sResult;
}

int16_t ReadComPort(char *gpcData, int16_t sLen) { return ComRead(&rComLine, gpcData, sLen); }

void ComReplyTaken()
{
    rComLine.rState.fQuiet      = !rComLine.rState.fLeftOver;
    rComLine.rState.ulQuietTick = GetTickCount();
}

void ComReplyWait(uint32_t ulGoal) { Win16CommInputGoal(rComLine.sIdComDev, ulGoal); }

void ComReplyWaitEnd() { Win16CommNoInputGoal(rComLine.sIdComDev); }

void ComReplyMissed(uint32_t ulGoal)
{
    rxrcomline *prLine = &rComLine;

    // Nothing owes a reply to a command that was not written whole, nor a
    // line that hung up; and a device that let a whole guard pass in
    // silence is off or away: waiting for it before every command would
    // only make each call take twice as long.
    if (prLine->rState.fDown || prLine->rState.fWriteFailed || prLine->rDebt.fDeaf)
        return;
    prLine->rDebt.fOwed       = true;
    prLine->rDebt.ulGuardGoal = ulGoal + RXR_GUARD_MS;
    std::memcpy(prLine->rDebt.acCommPort, prLine->acCommPort, sizeof prLine->rDebt.acCommPort);
}

bool ComLineDown() { return rComLine.rState.fDown; }

bool ComWriteFailed() { return rComLine.rState.fWriteFailed; }

void ComForget()
{
    rComLine.rDebt     = rxrdebt{false, 0, false, ""};
    rComLine.sIdComDev = 0;
}

// Reads and drops what waits in the input queue, at most until ulBound
// (a line that keeps talking must not hold the caller for ever): the count.
static uint32_t ComThrowWaiting(rxrcomline *prLine, uint32_t ulBound)
{
    char     acScrap[RXR_COM_INQUEUE];
    uint32_t ulThrown = 0;
    int16_t  sRead;

    while ((sRead = ReadComm(prLine->sIdComDev, acScrap, static_cast<int16_t>(sizeof acScrap))) > 0) {
        ulThrown += static_cast<uint32_t>(sRead);
        if (TickPassed(ulBound))
            break;
    }
    // A late reply carries codes and answers like any other.
    if (ulThrown > 0) {
        explicit_bzero(acScrap, sizeof acScrap);
        prLine->rDebt.fDeaf = false;
    }
    return ulThrown;
}

static void ComTraceThrown(uint32_t ulThrown)
{
    if (ulThrown > 0)
        RxrTrace(szModule, __LINE__, "%lu bytes thrown away before the command", ulThrown);
}

// The line owes a reply: waits for it until the guard's goal, then throws
// away what comes until the line has been quiet for a moment.  False when
// the turn was interrupted first: the command is not to be written, and
// the line still owes its reply.
static bool ComAwaitOwedReply(rxrcomline *prLine)
{
    rxrdebt *prDebt = &prLine->rDebt;

    RxrTrace(szModule, __LINE__, "A reply is owed: waiting for it until %l", prDebt->ulGuardGoal);
    int16_t sWoke = Win16CommWait(prLine->sIdComDev, prDebt->ulGuardGoal, WIN16_WAKE_INPUT);
    if (sWoke == WIN16_WAIT_INTERRUPTED) {
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    }
    prDebt->fOwed = false;
    if (sWoke == WIN16_WAIT_HUNGUP) {
        if (Win16CommHungUp(prLine->sIdComDev) > 0)
            ComMarkDown(prLine);
        return true;
    }
    if (sWoke == WIN16_WAIT_GOAL) {
        prDebt->fDeaf = true;
        RxrTrace(szModule, __LINE__, "No late reply came; none is waited for until the device answers again");
        // A byte may have come just as the guard ran out.
        ComTraceThrown(ComThrowWaiting(prLine, GetTickCount() + RXR_FLUSH_MS));
        return true;
    }

    // It comes: it goes, and whatever follows it until the line is quiet.
    uint32_t ulBound  = GetTickCount() + RXR_FLUSH_MS;
    uint32_t ulThrown = 0;
    for (;;) {
        ulThrown += ComThrowWaiting(prLine, ulBound);
        if (TickPassed(ulBound))
            break;
        uint32_t ulQuiet = GetTickCount() + RXR_QUIET_GAP_MS;
        if (static_cast<int32_t>(ulQuiet - ulBound) > 0)
            ulQuiet = ulBound;
        sWoke = Win16CommWait(prLine->sIdComDev, ulQuiet, WIN16_WAKE_INPUT);
        if (sWoke != WIN16_WAIT_INPUT)
            break;
    }
    ComTraceThrown(ulThrown);
    if (sWoke == WIN16_WAIT_INTERRUPTED) {
        // The rest of it may still come: the next command waits for quiet.
        prDebt->fOwed       = true;
        prDebt->ulGuardGoal = GetTickCount() + RXR_QUIET_GAP_MS;
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    }
    return !Win16Interrupted();
}

// Readies the line for the next command (see ComFlushIn).
static bool ComReady(rxrcomline *prLine)
{
    // A hang-up between two exchanges shows only when the line is asked.  A
    // line that answered a moment ago is asked by the command's write
    // instead, which fails on a line that hung up (ComWrite then opens it
    // again): one system call less on the way of a call.
    bool fRecent = prLine->rState.fQuiet && !TickPassed(prLine->rState.ulQuietTick + RXR_QUIET_MS);
    bool fJustAnswered = fRecent && !prLine->rDebt.fOwed;
    prLine->rState.fUnasked = fJustAnswered && !prLine->rState.fDown;
    if (!prLine->rState.fDown && !fJustAnswered && Win16CommHungUp(prLine->sIdComDev) > 0)
        ComMarkDown(prLine);
    if (prLine->rState.fDown)
        ComReopen(prLine);
    if (prLine->rState.fDown)
        return !Win16Interrupted();

    // What another port owed is nothing this one will bring.
    if (prLine->rDebt.fOwed && std::strcmp(prLine->rDebt.acCommPort, prLine->acCommPort) != 0)
        prLine->rDebt.fOwed = false;
    if (prLine->rDebt.fOwed) {
        prLine->rState.fQuiet = false;
        return ComAwaitOwedReply(prLine);
    }

    prLine->rState.fQuiet = false;
    if (!fRecent)
        ComTraceThrown(ComThrowWaiting(prLine, GetTickCount() + RXR_FLUSH_MS));
    return !Win16Interrupted();
}

bool ComFlushIn()
{
    int16_t sIdBefore = rComLine.sIdComDev;
    bool    fReady    = ComReady(&rComLine);
    // A reopen gave the line a new identifier: the process closes by it.
    if (rComLine.sIdComDev != sIdBefore)
        RxrGlobal()->sIdComDev = rComLine.sIdComDev;
    return fReady;
}
