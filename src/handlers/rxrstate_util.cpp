// Helpers of the message handlers.
#include "handlers/rxrstate_int.h"

#include <cstring>

#include "process/global.h"
#include "process/rxrcodes.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

// Handlers use these helpers to take bounded values out of a message or the global record, send a
// command, and record its outcome. A handler passes the count from RxrFieldAvail on to
// RxrCopyText, so a short payload limits the copy.
const char szRxrStateModule[] = "rxrstate";

size_t RxrFieldAvail(const msgheader *prMsg, const void *pvField, size_t cbField)
{
    // The offset counts from the end of the header, as ulLength does. With ulLength 12, a 16-byte
    // field at payload offset 8 yields 4.
    size_t cbOffset = static_cast<size_t>(static_cast<const char *>(pvField) -
                                          reinterpret_cast<const char *>(prMsg)) -
                      sizeof(msgheader);
    // Tested first because the unsigned subtraction below would wrap.
    if (prMsg->ulLength <= cbOffset)
        return 0;
    size_t cbCarried = prMsg->ulLength - cbOffset;
    return cbCarried < cbField ? cbCarried : cbField;
}

void RxrCopyText(char *pcDst, size_t cbDst, const char *pcSrc, size_t cbSrc)
{
    // cbDst must be at least 1, or this wraps.
    size_t cbMax = cbDst - 1;
    size_t cbLen = strnlen(pcSrc, cbSrc < cbMax ? cbSrc : cbMax);
    std::memset(pcDst, 0, cbDst);
    std::memcpy(pcDst, pcSrc, cbLen);
}

bool RxrSendCommand(const char *pcCmd, int16_t sLen)
{
    if (!ComFlushIn())
        return false;
    ComWrt(pcCmd, sLen);
    // A failed write without an interrupt still returns true, so the caller goes on to collect the
    // reply.
    return !(ComWriteFailed() && Win16Interrupted());
}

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

void RxrCopyKeys(rxrkeys *prKeys)
{
    const global *prGlobal = RxrGlobal();
    RxrCopyText(prKeys->acTimeStamp, sizeof prKeys->acTimeStamp, prGlobal->acTimeStamp,
                sizeof prGlobal->acTimeStamp);
    RxrCopyText(prKeys->acSessKey, sizeof prKeys->acSessKey, prGlobal->acSessKey, sizeof prGlobal->acSessKey);
}
