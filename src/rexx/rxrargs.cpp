// The argument test and the result writers shared by the REXX functions.
#include "rexx/rxrargs.h"

#include <charconv>
#include <cstring>

#include "process/global.h"

char szTmp[128];

int16_t fReqdArgs(int32_t lArgc, const RXSTRING *arsArgv, int16_t sArgs)
{
    if (lArgc != static_cast<int32_t>(sArgs))
        return 0;
    for (int16_t i = 0; i < sArgs; ++i)
        if (static_cast<int32_t>(arsArgv[i].strlength) <= 0)
            return 0;
    return 1;
}

void RxrSetResultText(PRXSTRING lprxReturn, const char *pszText)
{
    size_t cbText = strlen(pszText);
    // The interpreter supplies a buffer; should it be missing or too small
    // the value gets one of its own rather than overrunning the caller's.
    if (lprxReturn->strptr == nullptr || lprxReturn->strlength < cbText + 1) {
        char *pcNew = static_cast<char *>(RexxAllocateMemory(cbText + 1));
        if (pcNew == nullptr) {
            lprxReturn->strlength = 0;
            return;
        }
        lprxReturn->strptr = pcNew;
    }
    memcpy(lprxReturn->strptr, pszText, cbText + 1);
    lprxReturn->strlength = cbText;
}

void SetReturnValue(PRXSTRING lprxReturn)
{
    // Every call ends here: to_chars, not the format machinery of snprintf.
    auto rConv = std::to_chars(szTmp, szTmp + sizeof szTmp - 1, static_cast<long>(RxrGlobal()->lReturn));
    *rConv.ptr = '\0';
    RxrSetResultText(lprxReturn, szTmp);
}

void SetReturnString(PRXSTRING lprxReturn)
{
    global *prGlobal = RxrGlobal();
    char acText[sizeof prGlobal->acRetStr + 1];
    memcpy(acText, prGlobal->acRetStr, sizeof prGlobal->acRetStr);
    acText[sizeof prGlobal->acRetStr] = '\0';
    RxrSetResultText(lprxReturn, acText);
}
