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
#include "process/rsdcmds.h"
#include "process/rxrstatus.h"
#include "process/rxrtrace.h"
#include "rsd/rxrrsdret.h"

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

// How long after its command has left the line a reply that did not come
// is still waited for before the next command, whoever's that is (a call of
// the procedure, or another program's request): a device that is merely
// slow, not dead, may answer late, and its answer must not be read as the
// reply to the next command.  Twice what the device is given for any
// answer; an answer later than that can still land behind the next command
// and be misread.
enum : uint32_t { RXR_OWED_MS = 20000 };

// A late reply is over once the line has been quiet this long: at 9600 baud
// the bytes of one reply follow each other within a millisecond or two, and
// a USB adapter holds them back for some 16 ms at most.
enum : uint32_t { RXR_QUIET_GAP_MS = 50 };

// The longest reason of a failed open that is traced: the path, a link on
// its way, whose it is and what to do.
enum : uint16_t { RXR_COM_WHY_MAX = 400 };

// Where the line stands, one state at a time.  The device speaks only when
// spoken to and answers each command once, so the state says whose an
// answer on the line can be.
enum rxrlinestate : uint8_t {
    RXR_LINE_SHUT,  // no port: before the first set-up, and once the process is gone
    RXR_LINE_CLEAR, // nothing is owed: a command may go once what waits is thrown away
    RXR_LINE_FRAME, // a frame is being written: its trailer must reach the device
                    // before any other command, or that command lands inside the frame
    RXR_LINE_SENT,  // a command went; its reply belongs to its own reader alone
    RXR_LINE_OWED,  // its reader gave up: the reply may still come, until ulOwedUntil
    RXR_LINE_DOWN,  // the line hung up: nothing comes on it, and it is opened again
                    // before the next command
};

// How the last exchange left the line.
struct rxrline {
    uint8_t  eState;       // rxrlinestate
    bool     fFrameBegun;  // RXR_LINE_FRAME: some of the frame reached the line
    bool     fWriteFailed; // the last ComWrt did not hand all its bytes to the port
    uint32_t ulLeftTick;   // when the last command has left the line, or will have: the
                           // tick by which its last byte is sent (RXR_LINE_SENT, RXR_LINE_OWED)
    uint32_t ulOwedUntil;  // RXR_LINE_OWED: the reply is waited for no later than this
};

// The driver's line: the one COM port on which the RSD hangs.
struct rxrcomline {
    int16_t  sIdComDev;  // what the last open gave: the port, or its error code; 0 before any
    char     acCommPort[RXR_COM_NAME_MAX + 1]; // the port the line was opened on
    COMMTTY  rSetUpTty;  // the tty the set-up found, kept while the line is down: a
                         // reopen goes to the same path, and takes only the same device
    rxrline  rLine;      // where the line stands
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
    // A set-up that failed closed the port, and the next opens it again
    // while the same device may still be answering: what that port owes
    // stays owed.  Anything else starts afresh.
    bool fOwedHere = prLine->rLine.eState == RXR_LINE_OWED && std::strcmp(prLine->acCommPort, gpcCommPort) == 0;
    if (!fOwedHere)
        prLine->rLine = rxrline{RXR_LINE_CLEAR, false, false, 0, 0};
    prLine->rLine.fWriteFailed = false;
    std::strcpy(prLine->acCommPort, gpcCommPort);
    // What the tty is, as the set-up found it: the path is resolved now,
    // once, and a reopen goes by this record alone.
    if (Win16CommTty(prLine->sIdComDev, &prLine->rSetUpTty) < 0)
        std::memset(&prLine->rSetUpTty, 0, sizeof prLine->rSetUpTty);
    RxrStatusTty(gpcCommPort, prLine->rSetUpTty.szPath);
    RxrStatusLineUp();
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

void CloseCom()
{
    ComClose(RxrGlobal()->sIdComDev);
    RxrStatusLineGone();
}

// The line has hung up: nothing more comes on it, and nothing written
// reaches the device, until it is opened again.  The device went away: a
// new one (or the same plugged in again) owes nothing of what was asked
// before, and is inside no frame.
static void ComMarkDown(rxrcomline *prLine)
{
    if (prLine->rLine.eState == RXR_LINE_DOWN)
        return;
    prLine->rLine.eState = RXR_LINE_DOWN;
    RxrTrace(szModule, __LINE__, "%s: the line hung up", prLine->acCommPort);
    RxrStatusLineDown("the line hung up");
}

static void ComCheckLine(rxrcomline *prLine, int16_t fsErrors)
{
    if ((fsErrors & CE_IOE) != 0 && Win16CommHungUp(prLine->sIdComDev) > 0)
        ComMarkDown(prLine);
}

// A device that went away (an adapter pulled) comes back under the same
// path when it is plugged in again: the path the set-up resolved is opened
// anew with the same settings.  Only the device that was set up is taken
// (the platform tells it by its identity); any other behind the path
// (another user's pseudo-terminal under a freed name) would be handed the
// next passwords, so it counts as a device still away.  Nothing else is
// done: the device is sent no command that no caller asked for, and the
// process keeps its set-up, its time stamp and its session key, none of
// which lived on the line.
static void ComReopen(rxrcomline *prLine)
{
    if (prLine->sIdComDev > 0)
        ComClose(prLine->sIdComDev);
    prLine->sIdComDev = Win16ReopenComm(&prLine->rSetUpTty, RXR_COM_INQUEUE, RXR_COM_OUTQUEUE);
    if (prLine->sIdComDev < 0) {
        // Still away: the exchange fails at once, and the next one tries again.
        RxrTrace(szModule, __LINE__, "Error in OpenComm");
        ComTraceOpenFailure(true);
        // The status says why the device is away, as the trace does.
        char acWhy[RXR_COM_WHY_MAX];
        if (Win16CommOpenFailure(acWhy, sizeof acWhy) > 0)
            RxrStatusLineDown(acWhy);
        return;
    }
    prLine->rLine = rxrline{RXR_LINE_CLEAR, false, false, 0, 0};
    RxrStatusLineUp();
    ComTraceOpened(prLine);
    ComSetLine(prLine->acCommPort);
    RxrTrace(szModule, __LINE__, "%s: the line is open again", prLine->acCommPort);
}

// The pacing pause before a write, when sPauseMs is not negative: false
// when the turn was interrupted, before it or during it.  The goal test is
// wrap-safe, and the wait sleeps instead of spinning on the tick count.
static bool ComPause(rxrcomline *prLine, int16_t sPauseMs)
{
    if (Win16Interrupted())
        return false;
    if (sPauseMs < 0)
        return true;
    uint32_t ulGoal = GetTickCount() + static_cast<uint32_t>(static_cast<int32_t>(sPauseMs));
    return Win16CommWait(prLine->sIdComDev, ulGoal, 0) != WIN16_WAIT_INTERRUPTED;
}

// When what was written to the line has left it: the tick count by which
// its last byte is sent.  The tty may hold a lot (a pseudo-terminal some
// 20 KB, 21 s at 9600 baud) when a write returns.
static uint32_t ComLeavesBy(const rxrcomline *prLine)
{
    uint32_t ulTick = GetTickCount();
    Win16CommSentBy(prLine->sIdComDev, &ulTick);
    return ulTick;
}

// Writes sLen bytes, first pausing sPauseMs when it is not negative.  An
// interrupt ends the pause, and nothing more is written in that turn, but
// for the trailer of a frame (fClosing): that goes at once, so that the
// device is not left inside the frame.
static void ComWrite(rxrcomline *prLine, const char *gpcData, int16_t sLen, int16_t sPauseMs, bool fClosing)
{
    COMSTAT comStat;

    prLine->rLine.fWriteFailed = true;
    // Nothing reaches a device that is not there; waiting first would only
    // hold up the caller.
    if (prLine->rLine.eState == RXR_LINE_DOWN) {
        RxrTrace(szModule, __LINE__, "%s: the line is down; %i bytes not written", prLine->acCommPort, sLen);
        return;
    }
    if (!ComPause(prLine, sPauseMs) && !fClosing) {
        RxrTrace(szModule, __LINE__, "Interrupted; %i bytes not written", sLen);
        return;
    }

    RxrTrace(szModule, __LINE__, "WriteComm Length=%i", sLen);
    int16_t sRc = WriteComm(prLine->sIdComDev, gpcData, sLen);
    // Some of it went (-n: n bytes before the failure; -1: none): the
    // device may answer it.
    if (sRc > 0 || sRc < -1) {
        prLine->rLine.ulLeftTick = ComLeavesBy(prLine);
        if (prLine->rLine.eState == RXR_LINE_FRAME)
            prLine->rLine.fFrameBegun = true;
        else
            prLine->rLine.eState = RXR_LINE_SENT;
    }
    if (sRc < 0) {
        RxrTrace(szModule, __LINE__, "WriteComm Error RC=%i", sRc);
        std::memset(&comStat, 0, sizeof comStat);
        ComCheckLine(prLine, GetCommError(prLine->sIdComDev, &comStat));
    } else {
        prLine->rLine.fWriteFailed = false;
    }
}

// Only the blocks of a file authentication are paced; a negative pause
// means none.
static int16_t ComPauseMs(const global *prGlobal)
{
    return prGlobal->fAuthInProcess == 1 ? prGlobal->sBlockWait : -1;
}

void ComWrt(const char *gpcData, int16_t sLen)
{
    global *prGlobal = RxrGlobal();

    ComWrite(&rComLine, gpcData, sLen, ComPauseMs(prGlobal), false);
    prGlobal->sLength = 0;
}

void ComFrameBegins()
{
    if (rComLine.rLine.eState != RXR_LINE_DOWN)
        rComLine.rLine = rxrline{RXR_LINE_FRAME, false, rComLine.rLine.fWriteFailed, 0, 0};
}

// Writes the trailer of the frame the line is inside: true once it went
// whole, and the frame's reply is then the one the line waits for.  A
// frame of which nothing went needs none; one the line took no trailer for
// stays open, and the next command closes it first.
static bool ComCloseFrame(rxrcomline *prLine, int16_t sPauseMs)
{
    if (prLine->rLine.eState != RXR_LINE_FRAME)
        return false;
    if (!prLine->rLine.fFrameBegun) {
        prLine->rLine.eState = RXR_LINE_CLEAR;
        return false;
    }
    ComWrite(prLine, szRsdAuthTrailer, static_cast<int16_t>(sizeof szRsdAuthTrailer - 1), sPauseMs, true);
    if (prLine->rLine.fWriteFailed)
        return false;
    prLine->rLine.eState = RXR_LINE_SENT;
    return true;
}

bool ComFrameEnds() { return ComCloseFrame(&rComLine, ComPauseMs(RxrGlobal())); }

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
    }
    return sResult;
}

int16_t ReadComPort(char *gpcData, int16_t sLen) { return ComRead(&rComLine, gpcData, sLen); }

void ComReplyTaken()
{
    // The device answers a command once it has all of it: nothing written
    // is on its way any more.
    Win16CommOutputArrived(rComLine.sIdComDev);
    if (rComLine.rLine.eState == RXR_LINE_SENT || rComLine.rLine.eState == RXR_LINE_OWED)
        rComLine.rLine.eState = RXR_LINE_CLEAR;
}

uint32_t ComCommandLeft() { return ComLeavesBy(&rComLine); }

void ComReplyWait(uint32_t ulGoal) { Win16CommInputGoal(rComLine.sIdComDev, ulGoal); }

void ComReplyWaitEnd() { Win16CommNoInputGoal(rComLine.sIdComDev); }

// The reply of the command that went is owed until ulOwedUntil.
static void ComOwe(rxrcomline *prLine, uint32_t ulOwedUntil)
{
    prLine->rLine.eState     = RXR_LINE_OWED;
    prLine->rLine.ulOwedUntil = ulOwedUntil;
}

void ComReplyMissed(uint32_t ulGoal)
{
    // Nothing is owed for a command of which nothing went, nor by a line
    // that hung up.  The reply was due by ulGoal, ten seconds after its
    // command had left; it is waited for as long again.
    if (rComLine.rLine.eState == RXR_LINE_SENT)
        ComOwe(&rComLine, ulGoal + (uint32_t{RXR_OWED_MS} - uint32_t{RSD_REPLY_LIMIT_MS}));
}

bool ComLineDown() { return rComLine.rLine.eState == RXR_LINE_DOWN; }

bool ComWriteFailed() { return rComLine.rLine.fWriteFailed; }

void ComForget()
{
    rComLine.rLine     = rxrline{RXR_LINE_SHUT, false, false, 0, 0};
    rComLine.sIdComDev = 0;
    RxrStatusLineGone();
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
    if (ulThrown > 0)
        explicit_bzero(acScrap, sizeof acScrap);
    return ulThrown;
}

static void ComTraceThrown(uint32_t ulThrown)
{
    if (ulThrown > 0)
        RxrTrace(szModule, __LINE__, "%lu bytes thrown away before the command", ulThrown);
}

// The owed reply came: it goes, and whatever follows it until the line has
// been quiet for a moment.  False when the turn was interrupted first: the
// rest of it may still come, and the next command waits for quiet.
static bool ComThrowOwedReply(rxrcomline *prLine)
{
    uint32_t ulBound  = GetTickCount() + RXR_FLUSH_MS;
    uint32_t ulThrown = 0;
    int16_t  sWoke    = WIN16_WAIT_INPUT;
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
        ComOwe(prLine, GetTickCount() + RXR_QUIET_GAP_MS);
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    }
    prLine->rLine.eState = RXR_LINE_CLEAR;
    return !Win16Interrupted();
}

// The line owes a reply: the next command goes only once it has come (and
// was thrown away), or once it is no longer waited for.  The wait comes out
// of the call's own ten seconds (ulCallGoal): a call that spends them
// waiting for another command's reply writes nothing, so that a dead device
// costs each call its ten seconds and no more.  A wait that the reply did
// not end writes nothing either, so that every command written has its
// full ten seconds for its own reply.  False when the command is not to be
// written.
static bool ComAwaitOwedReply(rxrcomline *prLine, uint32_t ulCallGoal)
{
    rxrline *prState = &prLine->rLine;

    if (TickPassed(prState->ulOwedUntil)) {
        prState->eState = RXR_LINE_CLEAR;
        RxrTrace(szModule, __LINE__, "The reply owed is no longer waited for");
        ComTraceThrown(ComThrowWaiting(prLine, GetTickCount() + RXR_FLUSH_MS));
        return !Win16Interrupted();
    }
    bool     fCallFirst = static_cast<int32_t>(ulCallGoal - prState->ulOwedUntil) < 0;
    uint32_t ulGoal     = fCallFirst ? ulCallGoal : prState->ulOwedUntil;
    RxrTrace(szModule, __LINE__, "A reply is owed: waiting for it until %l", ulGoal);
    int16_t sWoke = Win16CommWait(prLine->sIdComDev, ulGoal, WIN16_WAKE_INPUT);
    switch (sWoke) {
    case WIN16_WAIT_INTERRUPTED:
        RxrTrace(szModule, __LINE__, "Interrupted; the command is not written");
        return false;
    case WIN16_WAIT_HUNGUP:
        if (Win16CommHungUp(prLine->sIdComDev) > 0)
            ComMarkDown(prLine);
        else
            prState->eState = RXR_LINE_CLEAR;
        return !Win16Interrupted();
    case WIN16_WAIT_GOAL:
        if (fCallFirst) {
            RxrTrace(szModule, __LINE__, "The reply owed did not come in this call's time; the command is not written");
            return false;
        }
        prState->eState = RXR_LINE_CLEAR;
        RxrTrace(szModule, __LINE__, "The reply owed did not come; it is no longer waited for, and the command "
                                     "is not written");
        // A byte may have come just as the wait ran out.
        ComTraceThrown(ComThrowWaiting(prLine, GetTickCount() + RXR_FLUSH_MS));
        return false;
    default:
        return ComThrowOwedReply(prLine);
    }
}

// Readies the line for the next command (see ComFlushIn).
static bool ComReady(rxrcomline *prLine)
{
    uint32_t ulCallGoal = GetTickCount() + RSD_REPLY_LIMIT_MS;
    rxrline *prState    = &prLine->rLine;

    // A hang-up between two exchanges shows only when the line is asked.
    if (prState->eState != RXR_LINE_DOWN && Win16CommHungUp(prLine->sIdComDev) > 0)
        ComMarkDown(prLine);
    if (prState->eState == RXR_LINE_DOWN)
        ComReopen(prLine);
    if (prState->eState == RXR_LINE_DOWN)
        return !Win16Interrupted();

    // The last call left the device inside a frame: the frame is closed
    // first, and its reply is owed like any other.
    if (prState->eState == RXR_LINE_FRAME) {
        RxrTrace(szModule, __LINE__, "A frame was left open: its trailer goes first");
        if (!ComCloseFrame(prLine, -1))
            return false;
    }
    // A command went, and nobody read its reply.
    if (prState->eState == RXR_LINE_SENT)
        ComOwe(prLine, prState->ulLeftTick + RXR_OWED_MS);
    if (prState->eState == RXR_LINE_OWED)
        return ComAwaitOwedReply(prLine, ulCallGoal);

    prState->eState = RXR_LINE_CLEAR;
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
