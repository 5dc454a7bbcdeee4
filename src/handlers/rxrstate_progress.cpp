// The progress lines of "RSDAuth": a 1 MB file at 9600 baud takes some 18
// minutes, and the trace is the only place that can say how far it has got.
#include "handlers/rxrstate_progress.h"

#include <cinttypes>
#include <cstdio>

#include "handlers/rxrstate_int.h"
#include "host/host.h"
#include "process/rxrstatus.h"
#include "process/rxrtrace.h"

enum : uint32_t { RXR_PROGRESS_EVERY_MS = 10000 };

static void RxrProgressLine(const char *pszText)
{
    RxrTrace(szRxrStateModule, __LINE__, "%s", pszText);
}

static uint64_t RxrNextMark(const rxrauthprogress *prProgress)
{
    if (prProgress->ullTotal == UINT64_MAX || prProgress->ullTotal == 0)
        return UINT64_MAX;
    // The next tenth above the count, as bytes: the total times k / 10.
    uint64_t ullTenth = prProgress->ullSent * 10 / prProgress->ullTotal + 1;
    if (ullTenth > 10)
        return UINT64_MAX;
    return prProgress->ullTotal / 10 * ullTenth + prProgress->ullTotal % 10 * ullTenth / 10;
}

void RxrAuthProgressStart(rxrauthprogress *prProgress, uint64_t ullTotal)
{
    prProgress->ullTotal = ullTotal;
    prProgress->ullSent = 0;
    prProgress->ullNextMark = RxrNextMark(prProgress);
    prProgress->ulNextTick = GetTickCount() + RXR_PROGRESS_EVERY_MS;
    RxrStatusProgress(0, ullTotal);
    char acText[80];
    if (ullTotal == UINT64_MAX)
        snprintf(acText, sizeof acText, "RSDAuth: a stream of unknown size to send");
    else
        snprintf(acText, sizeof acText, "RSDAuth: %" PRIu64 " bytes to send", ullTotal);
    RxrProgressLine(acText);
}

void RxrAuthProgressAdd(rxrauthprogress *prProgress, uint64_t cbSent)
{
    prProgress->ullSent += cbSent;
    // Other programs may ask how far it has got at any moment.
    RxrStatusProgress(prProgress->ullSent, prProgress->ullTotal);
    uint32_t ulNow = GetTickCount();
    bool fMark = prProgress->ullSent >= prProgress->ullNextMark;
    bool fLate = static_cast<int32_t>(ulNow - prProgress->ulNextTick) >= 0;
    if (!fMark && !fLate)
        return;
    prProgress->ullNextMark = RxrNextMark(prProgress);
    prProgress->ulNextTick = ulNow + RXR_PROGRESS_EVERY_MS;
    char acText[80];
    if (prProgress->ullTotal == UINT64_MAX)
        snprintf(acText, sizeof acText, "RSDAuth: %" PRIu64 " bytes sent", prProgress->ullSent);
    else
        snprintf(acText, sizeof acText, "RSDAuth: %" PRIu64 " of %" PRIu64 " bytes sent",
                 prProgress->ullSent, prProgress->ullTotal);
    RxrProgressLine(acText);
}
