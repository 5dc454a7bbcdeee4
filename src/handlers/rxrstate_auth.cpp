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
};

static void RxrAuthSend(rxrauthxfer *prXfer)
{
    ComWrt(prXfer->acBlock, static_cast<int16_t>(prXfer->usFill));
    prXfer->usFill = 0;
    if (ComWriteFailed())
        prXfer->fWriteFailed = 1;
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

int16_t KzmgHndlAuth(msgheader *prMsg)
{
    global      *prGlobal = RxrGlobal();
    rxrauth     *prReq    = reinterpret_cast<rxrauth *>(prMsg);
    FILE        *fp       = nullptr;
    char         acCmd[RSD_CMD_BUFF_SIZE];
    char         acTimeStamp[sizeof prGlobal->acTimeStamp];
    char         acSessKey[sizeof prGlobal->acSessKey];
    char         acRead[RSD_AUTH_BLOCK_SIZE];
    rxrauthxfer  rXfer;
    rxrauthprogress rProgress;
    bool         fReadError = false;

    // Only the stream that "RSDAuth" handed over is taken: a pointer that
    // came in any other way names no stream of ours, and is left alone.
    if (RxrFieldAvail(prMsg, &prReq->fp, sizeof prReq->fp) == sizeof prReq->fp)
        fp = prReq->fp;
    if (fp == nullptr || fp != gfpAuthPending)
        return RXR_STATE_IDLE;
    gfpAuthPending = nullptr;

    // From here every write waits sBlockWait first: header, blocks, trailer.
    prGlobal->fAuthInProcess = 1;
    RxrCopyText(acTimeStamp, sizeof acTimeStamp, prGlobal->acTimeStamp, sizeof prGlobal->acTimeStamp);
    RxrCopyText(acSessKey, sizeof acSessKey, prGlobal->acSessKey, sizeof prGlobal->acSessKey);
    int iLen = wsprintf(acCmd, szRsdAuthHeader, acTimeStamp, acSessKey);
    bool fHeaderSent = RxrSendCommand(acCmd, static_cast<int16_t>(iLen));

    // An interrupt makes every later write fail: no further block goes, and
    // the transfer ends as one whose line took no more.
    std::memset(&rXfer, 0, sizeof rXfer);
    rXfer.fWriteFailed = !fHeaderSent || ComWriteFailed() ? 1 : 0;
    uint64_t ullLeft = RxrAuthSizeOf(fp);
    RxrAuthProgressStart(&rProgress, ullLeft);
    while (ullLeft > 0 && !rXfer.fWriteFailed) {
        size_t cbWant = ullLeft < sizeof acRead ? static_cast<size_t>(ullLeft) : sizeof acRead;
        size_t cbRead = std::fread(acRead, 1, cbWant, fp);
        ullLeft -= cbRead;
        if (!RxrAuthConvert(&rXfer, acRead, cbRead))
            break;
        RxrAuthProgressAdd(&rProgress, cbRead);
        if (cbRead < cbWant) {
            fReadError = std::ferror(fp) != 0;
            break;
        }
    }
    if (rXfer.fEscape) {
        RxrTrace(szRxrStateModule, __LINE__, "RSDAuth: an ESC byte in the file's text; the transfer is cut");
        rXfer.usFill     = 0;
        rXfer.fPendingCR = 0;
        fReadError       = true;
    }
    if (rXfer.fPendingCR && !rXfer.fWriteFailed)
        RxrAuthPut(&rXfer, RXR_CR);
    if (rXfer.usFill > 0 && !rXfer.fWriteFailed)
        RxrAuthSend(&rXfer);
    std::fclose(fp);
    bool fWriteFailed = rXfer.fWriteFailed != 0;
    explicit_bzero(acRead, sizeof acRead);
    explicit_bzero(&rXfer, sizeof rXfer);
    // The header carried the time stamp and the session key.
    explicit_bzero(acTimeStamp, sizeof acTimeStamp);
    explicit_bzero(acSessKey, sizeof acSessKey);

    // A line that takes no more bytes (gone, or stuck) ends the transfer at
    // once: a frame with a hole in it gets no code, and every further block
    // would only wait its pause before it failed too.
    if (fWriteFailed) {
        explicit_bzero(acCmd, sizeof acCmd);
        prGlobal->fAuthInProcess = 0;
        prGlobal->lReturn = RXR_RC_NO_REPLY;
        return RXR_STATE_IDLE;
    }

    // Even after a read error the frame is closed and its reply collected,
    // so that the device is ready for the next command and no reply is left
    // behind; but a code over a cut text is nobody's result.
    iLen = wsprintf(acCmd, szRsdAuthTrailer);
    ComWrt(acCmd, static_cast<int16_t>(iLen));
    int16_t r = ComWriteFailed() ? -1 : RxrGetRSDRet(RSD_KIND_AUTH);
    prGlobal->fAuthInProcess = 0;
    explicit_bzero(acCmd, sizeof acCmd);

    if (fReadError) {
        std::memset(prGlobal->acRsdMac, 0, sizeof prGlobal->acRsdMac);
        prGlobal->lReturn = RXR_RC_FILE;
    } else if (r < 0) {
        prGlobal->lReturn = RXR_RC_NO_REPLY;
    } else if (r > 0) {
        prGlobal->lReturn = r;
    } else {
        prGlobal->lReturn = RXR_RC_TEXT;
    }
    return RXR_STATE_IDLE;
}
