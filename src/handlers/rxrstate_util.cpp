// Helpers of the message handlers.
#include "handlers/rxrstate_int.h"

#include <cstring>

#include "process/global.h"
#include "process/rxrcodes.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

// Turns the bytes of a request message into bounded, NUL-terminated text, sends commands to the
// device, and translates each result into a code in global.lReturn plus a reason in a note. A
// handler copies its fields with RxrFieldAvail and RxrCopyText, then calls RxrSendCommand and
// RxrAwaitReply in that order, and RxrStoreResult last. The reason is drawn from state that the
// line driver, the platform and the reply reader keep about the latest exchange, so it has to be
// noted before another exchange begins.
const char szRxrStateModule[] = "rxrstate";

// ulLength counts the payload without the header, so the field's offset is taken from the header's
// end. For a 9-byte field at offset 0, a length of 5 gives 5, 20 gives 9 and 0 gives 0. The field
// must lie behind the header, or the unsigned offset wraps.
size_t RxrFieldAvail(const msgheader *prMsg, const void *pvField, size_t cbField)
{
    size_t cbOffset = static_cast<size_t>(static_cast<const char *>(pvField) -
                                          reinterpret_cast<const char *>(prMsg)) -
                      sizeof(msgheader);
    if (prMsg->ulLength <= cbOffset)
        return 0;
    size_t cbCarried = prMsg->ulLength - cbOffset;
    return cbCarried < cbField ? cbCarried : cbField;
}

// cbDst must be at least 1, since 0 would wrap cbMax. A 7-byte source without a NUL puts 6
// characters into a 7-byte destination; the zero fill supplies the terminator.
void RxrCopyText(char *pcDst, size_t cbDst, const char *pcSrc, size_t cbSrc)
{
    size_t cbMax = cbDst - 1;
    size_t cbLen = strnlen(pcSrc, cbSrc < cbMax ? cbSrc : cbMax);
    std::memset(pcDst, 0, cbDst);
    std::memcpy(pcDst, pcSrc, cbLen);
}

bool RxrSendCommand(const char *pcCmd, int16_t sLen)
{
    if (!ComFlushIn()) {
        RxrNotSentWhy(RxrCallWhy());
        return false;
    }
    ComWrt(pcCmd, sLen);
    // Only an interrupted write stops here. After another write failure the result is still true,
    // and RxrReplyWhy finds the failure through ComWriteFailed once the wait for a reply ends
    // without one.
    if (ComWriteFailed() && Win16Interrupted()) {
        RxrWhyPut(RxrCallWhy(), RXR_RC_NO_REPLY, RXR_WHY_INTERRUPTED);
        return false;
    }
    return true;
}

void RxrNotSentWhy(rxrwhynote *prNote)
{
    RxrWhyPut(prNote, RXR_RC_NO_REPLY, Win16Interrupted() ? RXR_WHY_INTERRUPTED : RXR_WHY_OWED);
}

// The line was down when the command was to go: the driver tried to open
// it again, and the platform says why that failed.
static void RxrLineDownWhy(rxrwhynote *prNote)
{
    char acOpen[RXR_WHY_MAX] = "";
    if (Win16CommOpenFailure(acOpen, sizeof acOpen) <= 0)
        std::strcpy(acOpen, "the device went away");
    RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_LINE_DOWN, acOpen);
}

void RxrWriteWhy(rxrwhynote *prNote)
{
    if (Win16Interrupted())
        RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_INTERRUPTED);
    else if (ComLineDown())
        RxrLineDownWhy(prNote);
    else
        RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_NOT_WRITTEN);
}

// The words of a frame that is no reply.
static const char *RxrBadFrameWhy(uint8_t eBad)
{
    switch (eBad) {
    case RSD_BAD_NO_ESC: return "no ESC among its first 11 bytes";
    case RSD_BAD_NO_STATUS: return "it ends before its status";
    case RSD_BAD_NO_TILDES: return "its ESC is not followed by \"~~\"";
    case RSD_BAD_SHORT: return "it is too short for the fields of its command";
    default: return "it is no reply frame";
    }
}

// A positive result: the device's status, or its answer to the command.
static void RxrAnswerWhy(rxrwhynote *prNote, int16_t sResult, long lStatus)
{
    switch (sResult) {
    case RXR_RC_LOCAL_ZERO: RxrWhyPut(prNote, sResult, RXR_WHY_LOCAL_ZERO); return;
    case RXR_RC_LOCAL_X: RxrWhyPut(prNote, sResult, RXR_WHY_LOCAL_X); return;
    case RXR_RC_SUP_ZERO: RxrWhyPut(prNote, sResult, RXR_WHY_SUP_ZERO); return;
    case RXR_RC_SUP_X: RxrWhyPut(prNote, sResult, RXR_WHY_SUP_X); return;
    case RXR_RC_SETUP_DATA: RxrWhyPut(prNote, sResult, RXR_WHY_SETUP_DATA); return;
    default: break;
    }
    // The codes above come from the answer's text; the rest should map back to the device's
    // status. One that does not is reported with the raw status as unlisted.
    if (lStatus == 0)
        RxrWhyPut(prNote, sResult, RXR_WHY_KIND_UNKNOWN);
    else if (RsdStatusOf(sResult) == lStatus)
        RxrWhyPut(prNote, sResult, RXR_WHY_STATUS, lStatus);
    else
        RxrWhyPut(prNote, sResult, RXR_WHY_STATUS_UNLISTED, lStatus);
}

void RxrReplyWhy(rxrwhynote *prNote, int16_t sResult)
{
    const rsdoutcome rOutcome = RsdLastOutcome();
    if (sResult > 0) {
        RxrAnswerWhy(prNote, sResult, rOutcome.lStatus);
        return;
    }
    // The order matters, as several conditions can hold at once: a line that is down counts as
    // down before the command if the write failed too, otherwise as a hang-up after it.
    if (rOutcome.eEnd == RSD_END_INTERRUPTED || Win16Interrupted()) {
        RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_INTERRUPTED);
    } else if (ComLineDown() && ComWriteFailed()) {
        RxrLineDownWhy(prNote);
    } else if (rOutcome.eEnd == RSD_END_HUNG_UP || ComLineDown()) {
        RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_HUNG_UP);
    } else if (ComWriteFailed()) {
        RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_NOT_WRITTEN);
    } else {
        switch (rOutcome.eEnd) {
        case RSD_END_NO_CR:
            RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_INCOMPLETE, static_cast<unsigned>(rOutcome.usBytes));
            break;
        case RSD_END_LATE: RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_LATE); break;
        // A frame did arrive, but the result is negative, so eBad tells what was wrong with it.
        case RSD_END_REPLY:
            RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_NOT_A_REPLY, RxrBadFrameWhy(rOutcome.eBad));
            break;
        default: RxrWhyPut(prNote, RXR_RC_NO_REPLY, RXR_WHY_SILENT); break;
        }
    }
}

int16_t RxrAwaitReply(int16_t sKind)
{
    int16_t sResult = RxrGetRSDRet(sKind);
    if (sResult != RSD_RET_OK)
        RxrReplyWhy(RxrCallWhy(), sResult);
    return sResult;
}

// With lGood 0 a good reply leaves lReturn untouched, so the caller relies on a 0 stored earlier;
// with 9999 it is overwritten. Any negative result becomes 21.
bool RxrStoreResult(int16_t sResult, int32_t lGood)
{
    global *prGlobal = RxrGlobal();
    if (sResult < 0)
        prGlobal->lReturn = RXR_RC_NO_REPLY;
    else if (sResult > 0)
        prGlobal->lReturn = sResult;
    else if (lGood != RXR_RC_OK)
        prGlobal->lReturn = lGood;
    return sResult == RSD_RET_OK;
}

// The copy holds the session key, so the caller has to wipe it after use, as RxrSignonRequest
// does.
void RxrCopyKeys(rxrkeys *prKeys)
{
    const global *prGlobal = RxrGlobal();
    RxrCopyText(prKeys->acTimeStamp, sizeof prKeys->acTimeStamp, prGlobal->acTimeStamp,
                sizeof prGlobal->acTimeStamp);
    RxrCopyText(prKeys->acSessKey, sizeof prKeys->acSessKey, prGlobal->acSessKey, sizeof prGlobal->acSessKey);
}
