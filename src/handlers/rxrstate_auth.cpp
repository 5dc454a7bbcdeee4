// The file authentication handler: sends a text file through the RSD in
// blocks and collects the code the device computes over it.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "handlers/rxrstate.h"
#include "handlers/rxrstate_int.h"
#include "handlers/rxrstate_progress.h"
#include "process/global.h"
#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrmsgs.h"
#include "process/rxrstates.h"
#include "process/rxrtrace.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

enum : char {
    RXR_CR   = 0x0d,
    RXR_LF   = 0x0a,
    RXR_EOFZ = 0x1a, // Ctrl-Z: the text ends here
};

// The text-mode reading the device's code is defined over, done by hand
// because this platform's streams have none: CR LF and every other LF
// become one blank, a lone CR stays, nothing from the first Ctrl-Z on
// counts.  The converted text leaves in blocks of exactly 512 bytes, the
// last one shorter.
struct rxrauthxfer {
    char     acBlock[RSD_AUTH_BLOCK_SIZE]; // converted text not yet sent
    uint16_t usFill;                       // bytes of acBlock in use
    uint8_t  fPendingCR;                   // a CR was read; its meaning waits on the next byte
    uint8_t  fEscape;                      // an ESC was met: the text cannot be sent
    uint8_t  fWriteFailed;                 // a write failed: the frame cannot be completed
    uint8_t  fReadError;                   // the text was not read whole: its code is nobody's
};

static void RxrAuthSend(rxrauthxfer *prXfer)
{
    ComWrt(prXfer->acBlock, static_cast<int16_t>(prXfer->usFill));
    prXfer->usFill = 0;
    if (ComWriteFailed() && !prXfer->fWriteFailed) {
        prXfer->fWriteFailed = 1;
        RxrWriteWhy(RxrCallWhy());
    }
}

static void RxrAuthPut(rxrauthxfer *prXfer, char c)
{
    prXfer->acBlock[prXfer->usFill++] = c;
    if (prXfer->usFill == RSD_AUTH_BLOCK_SIZE)
        RxrAuthSend(prXfer);
}

// Converts the bytes of one read; false once the Ctrl-Z is met, a write
// failed, or an ESC is met, which the block in hand never takes: "RSDAuth"
// refused a text that held one, so this one changed since, and an ESC would
// end the frame early.  A CR at the end of one read pairs with an LF at the
// start of the next.
static bool RxrAuthConvert(rxrauthxfer *prXfer, const char *pcRead, size_t cbRead)
{
    for (size_t i = 0; i < cbRead; ++i) {
        if (prXfer->fWriteFailed)
            return false;
        char c = pcRead[i];
        if (c == RSD_ESC_BYTE) {
            prXfer->fEscape = 1;
            return false;
        }
        if (prXfer->fPendingCR) {
            prXfer->fPendingCR = 0;
            if (c == RXR_LF) {
                RxrAuthPut(prXfer, ' ');
                continue;
            }
            RxrAuthPut(prXfer, RXR_CR);
        }
        if (c == RXR_EOFZ)
            return false;
        if (c == RXR_CR)
            prXfer->fPendingCR = 1;
        else if (c == RXR_LF)
            RxrAuthPut(prXfer, ' ');
        else
            RxrAuthPut(prXfer, c);
    }
    return true;
}

// How many bytes of the stream to read at most: the size of a regular file
// when it was handed over, so that a file that grows meanwhile cannot hold
// the transfer for ever (the stamp refuses a file that changed); no bound
// for a stream of another kind.
static uint64_t RxrAuthSizeOf(FILE *fp)
{
    struct stat rStat;
    int fd = fileno(fp);
    if (fd >= 0 && fstat(fd, &rStat) == 0 && S_ISREG(rStat.st_mode))
        return static_cast<uint64_t>(rStat.st_size);
    return UINT64_MAX;
}

// Takes the stream that "RSDAuth" handed over; null for a pointer that
// came in any other way, which names no stream of ours and is left alone.
static FILE *RxrAuthTakeStream(msgheader *prMsg)
{
    rxrauth *prReq = reinterpret_cast<rxrauth *>(prMsg);
    FILE    *fp    = nullptr;

    if (RxrFieldAvail(prMsg, &prReq->fp, sizeof prReq->fp) == sizeof prReq->fp)
        fp = prReq->fp;
    if (fp == nullptr || fp != gfpAuthPending)
        return nullptr;
    gfpAuthPending = nullptr;
    return fp;
}

// Opens the frame with the header, which carries the time stamp and the
// session key.  False when the line took no header: an interrupt makes
// every later write fail too, and no block goes.
static bool RxrAuthSendHeader()
{
    rxrkeys rKeys;
    char    acCmd[RSD_CMD_BUFF_SIZE];

    if (!ComFlushIn()) {
        RxrNotSentWhy(RxrCallWhy());
        return false;
    }
    RxrCopyKeys(&rKeys);
    int iLen = wsprintf(acCmd, szRsdAuthHeader, rKeys.acTimeStamp, rKeys.acSessKey);
    explicit_bzero(&rKeys, sizeof rKeys);
    ComFrameBegins();
    ComWrt(acCmd, static_cast<int16_t>(iLen));
    explicit_bzero(acCmd, sizeof acCmd);
    if (!ComWriteFailed())
        return true;
    RxrWriteWhy(RxrCallWhy());
    return false;
}

// Reads the stream and sends its converted text, block by block, until its
// end, its size when it was handed over, a Ctrl-Z, an ESC or a read error,
// or until the line takes no more.
static void RxrAuthSendText(FILE *fp, rxrauthxfer *prXfer)
{
    char            acRead[RSD_AUTH_BLOCK_SIZE];
    rxrauthprogress rProgress;
    uint64_t        ullLeft = RxrAuthSizeOf(fp);

    RxrAuthProgressStart(&rProgress, ullLeft);
    while (ullLeft > 0 && !prXfer->fWriteFailed) {
        size_t cbWant = ullLeft < sizeof acRead ? static_cast<size_t>(ullLeft) : sizeof acRead;
        size_t cbRead = std::fread(acRead, 1, cbWant, fp);
        ullLeft -= cbRead;
        if (!RxrAuthConvert(prXfer, acRead, cbRead))
            break;
        RxrAuthProgressAdd(&rProgress, cbRead);
        if (cbRead < cbWant) {
            prXfer->fReadError = std::ferror(fp) != 0 ? 1 : 0;
            break;
        }
    }
    explicit_bzero(acRead, sizeof acRead);
}

// Sends what the text still holds back: a CR that waited on the next byte,
// and the last, shorter block.  A text that an ESC cut sends nothing more,
// and counts as one not read whole.
static void RxrAuthEndText(rxrauthxfer *prXfer)
{
    if (prXfer->fEscape) {
        RxrTrace(szRxrStateModule, __LINE__, "RSDAuth: an ESC byte in the file's text; the transfer is cut");
        prXfer->usFill     = 0;
        prXfer->fPendingCR = 0;
        prXfer->fReadError = 1;
    }
    if (prXfer->fPendingCR && !prXfer->fWriteFailed)
        RxrAuthPut(prXfer, RXR_CR);
    if (prXfer->usFill > 0 && !prXfer->fWriteFailed)
        RxrAuthSend(prXfer);
}

// Closes the frame and collects the device's reply: the reply reader's
// result, RSD_RET_NO_REPLY when the line took no trailer.
static int16_t RxrAuthSendTrailer()
{
    if (!ComFrameEnds()) {
        RxrWriteWhy(RxrCallWhy());
        return RSD_RET_NO_REPLY;
    }
    return RxrAwaitReply(RSD_KIND_AUTH);
}

int16_t KzmgHndlAuth(msgheader *prMsg)
{
    global     *prGlobal = RxrGlobal();
    rxrauthxfer rXfer;

    FILE *fp = RxrAuthTakeStream(prMsg);
    if (fp == nullptr)
        return RXR_STATE_IDLE;

    // From here every write waits sBlockWait first: header, blocks, trailer.
    prGlobal->fAuthInProcess = 1;
    std::memset(&rXfer, 0, sizeof rXfer);
    rXfer.fWriteFailed = RxrAuthSendHeader() ? 0 : 1;
    RxrAuthSendText(fp, &rXfer);
    RxrAuthEndText(&rXfer);
    std::fclose(fp);
    bool fWriteFailed = rXfer.fWriteFailed != 0;
    bool fReadError   = rXfer.fReadError != 0;
    bool fEscape      = rXfer.fEscape != 0;
    explicit_bzero(&rXfer, sizeof rXfer);

    // A line that takes no more bytes (gone, or stuck), or a turn that was
    // interrupted, ends the transfer at once: a frame with a hole in it gets
    // no code, and every further block would only wait its pause before it
    // failed too.  The frame is still closed, where the line takes its
    // trailer, so that the device is not left inside it; its reply is owed
    // like any other that nobody waits for, and the next command waits for
    // it first.  A line that is gone starts afresh when it is opened again.
    if (fWriteFailed) {
        ComFrameEnds();
        prGlobal->fAuthInProcess = 0;
        prGlobal->lReturn = RXR_RC_NO_REPLY;
        return RXR_STATE_IDLE;
    }

    // Even after a read error the frame is closed and its reply collected,
    // so that the device is ready for the next command and no reply is left
    // behind; but a code over a cut text is nobody's result.
    int16_t r = RxrAuthSendTrailer();
    prGlobal->fAuthInProcess = 0;
    if (fReadError) {
        std::memset(prGlobal->acRsdMac, 0, sizeof prGlobal->acRsdMac);
        prGlobal->lReturn = RXR_RC_FILE;
        RxrWhyPut(RxrCallWhy(), RXR_RC_FILE, RXR_WHY_FILE,
                  fEscape ? "the file changed during the transfer: its text now holds an ESC byte; nothing stamped"
                          : "the file could not be read whole during the transfer; nothing stamped");
    } else {
        RxrStoreResult(r, RXR_RC_TEXT);
    }
    return RXR_STATE_IDLE;
}
