// rxrcom: the serial port driver.  Thin wrappers over the comm services;
// the port identifier and the write pacing live in the process's global
// record.  The driver itself keeps only what it knows of the line: whether
// it is quiet, whether it hung up, and the port it was opened on.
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

struct rxrline {
    bool     fQuiet;       // the last exchange took its whole reply, nothing was left
    bool     fLeftOver;    // the last read left bytes in the input queue
    uint32_t ulQuietTick;  // when the reply was taken
    bool     fDown;        // the line hung up, and has not been opened again since
    bool     fWriteFailed; // the last ComWrt did not hand all its bytes to the port
    char     acCommPort[RXR_COM_NAME_MAX + 1]; // the port the line was opened on
};

static rxrline rLine = {false, false, 0, false, false, ""};
// ComFlushIn did not ask the line whether it hung up: the next ComWrt's
// write does.
static bool fLineUnasked = false;

// The tty the line was set up on, kept while the line is down: a reopen
// goes to the same path, and takes only the same tty.
static COMMTTY rSetUpTty;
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

static rxrdebt rDebt = {false, 0, false, ""};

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
    RxrStatusTty(gpcCommPort, rSetUpTty.szPath);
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
    // The device went away: a new one (or the same plugged in again) owes
    // nothing of what was asked before.
    rDebt.fOwed = false;
    rDebt.fDeaf = false;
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

static uint32_t ComThrowWaiting(uint32_t ulBound);
static void     ComTraceThrown(uint32_t ulThrown);

// The first write after a flush that did not ask the line failed, nothing
// written: when the line hung up meanwhile (an adapter replugged between
// two calls), it is opened again, readied as the flush readies a fresh
// line, and the command goes there.  Answers the write's code.
static int16_t ComWriteOnReopened(const char *gpcData, int16_t sLen, int16_t sRc)
{
    if (Win16CommHungUp(RxrGlobal()->sIdComDev) <= 0)
        return sRc;
    ComMarkDown();
    ComReopen();
    if (rLine.fDown) {
        RxrTrace(szModule, __LINE__, "%s: the line is down; %i bytes not written", rLine.acCommPort, sLen);
        return sRc;
    }
    ComTraceThrown(ComThrowWaiting(GetTickCount() + RXR_FLUSH_MS));
    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    return WriteComm(RxrGlobal()->sIdComDev, gpcData, sLen);
}

void ComWrt(const char *gpcData, int16_t sLen)
{
    global *prGlobal = RxrGlobal();
    COMSTAT comStat;

    bool fUnasked = fLineUnasked;
    fLineUnasked  = false;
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
    // sleeps instead of spinning on the tick count.  An interrupt ends the
    // pause, and nothing more is written in that turn.
    bool fInterrupted = Win16Interrupted();
    if (!fInterrupted && prGlobal->fAuthInProcess == 1 && prGlobal->sBlockWait >= 0) {
        uint32_t ulGoal = GetTickCount() + static_cast<uint32_t>(static_cast<int32_t>(prGlobal->sBlockWait));
        fInterrupted = Win16CommWait(prGlobal->sIdComDev, ulGoal, 0) == WIN16_WAIT_INTERRUPTED;
    }
    if (fInterrupted) {
        RxrTrace(szModule, __LINE__, "Interrupted; %i bytes not written", sLen);
        prGlobal->sLength = 0;
        return;
    }

    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    int16_t sRc = WriteComm(prGlobal->sIdComDev, gpcData, sLen);
    if (sRc == -1 && fUnasked)
        sRc = ComWriteOnReopened(gpcData, sLen, sRc);
    if (rLine.fDown) {
        prGlobal->sLength = 0;
        return;
    }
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
    // The device answers something: a reply it misses again may be late, not
    // never coming.
    if (sResult > 0)
        rDebt.fDeaf = false;
    return sResult;
}

void ComReplyTaken()
{
    rLine.fQuiet      = !rLine.fLeftOver;
    rLine.ulQuietTick = GetTickCount();
}

void ComReplyWait(uint32_t ulGoal) { Win16CommInputGoal(RxrGlobal()->sIdComDev, ulGoal); }

void ComReplyWaitEnd() { Win16CommNoInputGoal(RxrGlobal()->sIdComDev); }

void ComReplyMissed(uint32_t ulGoal)
{
    // Nothing owes a reply to a command that was not written whole, nor a
    // line that hung up; and a device that let a whole guard pass in
    // silence is off or away: waiting for it before every command would
    // only make each call take twice as long.
    if (rLine.fDown || rLine.fWriteFailed || rDebt.fDeaf)
        return;
    rDebt.fOwed       = true;
    rDebt.ulGuardGoal = ulGoal + RXR_GUARD_MS;
    std::memcpy(rDebt.acCommPort, rLine.acCommPort, sizeof rDebt.acCommPort);
}

bool ComLineDown() { return rLine.fDown; }

bool ComWriteFailed() { return rLine.fWriteFailed; }

// Reads and drops what waits in the input queue, at most until ulBound
// (a line that keeps talking must not hold the caller for ever): the count.
static uint32_t ComThrowWaiting(uint32_t ulBound)
{
    global  *prGlobal = RxrGlobal();
    char     acScrap[RXR_COM_INQUEUE];
    uint32_t ulThrown = 0;
    int16_t  sRead;

    while ((sRead = ReadComm(prGlobal->sIdComDev, acScrap, static_cast<int16_t>(sizeof acScrap))) > 0) {
        ulThrown += static_cast<uint32_t>(sRead);
        if (TickPassed(ulBound))
            break;
    }
    // A late reply carries codes and answers like any other.
    if (ulThrown > 0) {
        explicit_bzero(acScrap, sizeof acScrap);
        rDebt.fDeaf = false;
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
static bool ComAwaitOwedReply()
{
    int16_t sIdComDev = RxrGlobal()->sIdComDev;

    RxrTrace(szModule, __LINE__, "A reply is owed: waiting for it until %l", rDebt.ulGuardGoal);
    int16_t sWoke = Win16CommWait(sIdComDev, rDebt.ulGuardGoal, WIN16_WAKE_INPUT);
    if (sWoke == WIN16_WAIT_INTERRUPTED) {
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    }
    rDebt.fOwed = false;
    if (sWoke == WIN16_WAIT_HUNGUP) {
        if (Win16CommHungUp(sIdComDev) > 0)
            ComMarkDown();
        return true;
    }
    if (sWoke == WIN16_WAIT_GOAL) {
        rDebt.fDeaf = true;
        RxrTrace(szModule, __LINE__, "No late reply came; none is waited for until the device answers again");
        // A byte may have come just as the guard ran out.
        ComTraceThrown(ComThrowWaiting(GetTickCount() + RXR_FLUSH_MS));
        return true;
    }

    // It comes: it goes, and whatever follows it until the line is quiet.
    uint32_t ulBound  = GetTickCount() + RXR_FLUSH_MS;
    uint32_t ulThrown = 0;
    for (;;) {
        ulThrown += ComThrowWaiting(ulBound);
        if (TickPassed(ulBound))
            break;
        uint32_t ulQuiet = GetTickCount() + RXR_QUIET_GAP_MS;
        if (static_cast<int32_t>(ulQuiet - ulBound) > 0)
            ulQuiet = ulBound;
        sWoke = Win16CommWait(sIdComDev, ulQuiet, WIN16_WAKE_INPUT);
        if (sWoke != WIN16_WAIT_INPUT)
            break;
    }
    ComTraceThrown(ulThrown);
    if (sWoke == WIN16_WAIT_INTERRUPTED) {
        // The rest of it may still come: the next command waits for quiet.
        rDebt.fOwed       = true;
        rDebt.ulGuardGoal = GetTickCount() + RXR_QUIET_GAP_MS;
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    }
    return !Win16Interrupted();
}

void ComForgetDebt() { rDebt = rxrdebt{false, 0, false, ""}; }

bool ComFlushIn()
{
    global *prGlobal = RxrGlobal();

    // A hang-up between two exchanges shows only when the line is asked.  A
    // line that answered a moment ago is asked by the command's write
    // instead, which fails on a line that hung up (ComWrt then opens it
    // again): one system call less on the way of a call.
    bool fJustAnswered = rLine.fQuiet && !rDebt.fOwed && !TickPassed(rLine.ulQuietTick + RXR_QUIET_MS);
    fLineUnasked       = fJustAnswered && !rLine.fDown;
    if (!rLine.fDown && !fJustAnswered && Win16CommHungUp(prGlobal->sIdComDev) > 0)
        ComMarkDown();
    if (rLine.fDown)
        ComReopen();
    if (rLine.fDown)
        return !Win16Interrupted();

    // What another port owed is nothing this one will bring.
    if (rDebt.fOwed && std::strcmp(rDebt.acCommPort, rLine.acCommPort) != 0)
        rDebt.fOwed = false;
    if (rDebt.fOwed) {
        rLine.fQuiet = false;
        return ComAwaitOwedReply();
    }

    bool fQuiet  = rLine.fQuiet && !TickPassed(rLine.ulQuietTick + RXR_QUIET_MS);
    rLine.fQuiet = false;
    if (!fQuiet)
        ComTraceThrown(ComThrowWaiting(GetTickCount() + RXR_FLUSH_MS));
    return !Win16Interrupted();
}
