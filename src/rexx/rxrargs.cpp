// The argument test, the argument readers and the result writers shared
// by the REXX functions.
#include "rexx/rxrargs.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "process/global.h"

int16_t fReqdArgs(int32_t lArgc, const RXSTRING *arsArgv, int16_t sArgs)
{
    if (lArgc != static_cast<int32_t>(sArgs))
        return 0;
    for (int16_t i = 0; i < sArgs; ++i)
        if (static_cast<int32_t>(arsArgv[i].strlength) <= 0)
            return 0;
    return 1;
}

int32_t RxrReadDecimal(const char *pcText, size_t cchText)
{
    size_t i = 0;
    while (i < cchText && isspace(static_cast<unsigned char>(pcText[i])))
        ++i;
    bool fNegative = false;
    if (i < cchText && (pcText[i] == '+' || pcText[i] == '-'))
        fNegative = pcText[i++] == '-';
    int64_t llValue = 0;
    for (; i < cchText && isdigit(static_cast<unsigned char>(pcText[i])); ++i) {
        llValue = llValue * 10 + (pcText[i] - '0');
        if (llValue > INT32_MAX)
            llValue = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (fNegative)
        llValue = -llValue;
    if (llValue > INT32_MAX)
        return INT32_MAX;
    if (llValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(llValue);
}

namespace {

// What the call in progress made its value.  The call knows whether that
// is a code or a text; the closing trace and the status ask it here rather
// than guess from the characters.  Written and read under the host lock.
struct rxrresult {
    uint8_t fCode; // the value is a code
    int32_t lCode; // which
};

rxrresult rResult = {0, 0};

void PutResult(PRXSTRING lprxReturn, const char *pszText)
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

} // namespace

void RxrSetResultText(PRXSTRING lprxReturn, const char *pszText)
{
    PutResult(lprxReturn, pszText);
    rResult.fCode = 0;
}

void RxrSetRefusedCode(PRXSTRING lprxReturn, int32_t lCode)
{
    // Every call ends here: to_chars, not the format machinery of snprintf.
    char szTmp[128];
    auto rConv = std::to_chars(szTmp, szTmp + sizeof szTmp - 1, static_cast<long>(lCode));
    *rConv.ptr = '\0';
    PutResult(lprxReturn, szTmp);
}

void RxrSetResultCode(PRXSTRING lprxReturn, int32_t lCode)
{
    RxrSetRefusedCode(lprxReturn, lCode);
    rResult.fCode = 1;
    rResult.lCode = lCode;
}

void RxrResultForget()
{
    rResult.fCode = 0;
    rResult.lCode = 0;
}

bool RxrResultIsCode(int32_t *plCode)
{
    *plCode = rResult.fCode != 0 ? rResult.lCode : 0;
    return rResult.fCode != 0;
}

void SetReturnValue(PRXSTRING lprxReturn)
{
    RxrSetResultCode(lprxReturn, RxrGlobal()->lReturn);
}

void SetReturnString(PRXSTRING lprxReturn)
{
    global *prGlobal = RxrGlobal();
    char acText[sizeof prGlobal->acRetStr + 1];
    memcpy(acText, prGlobal->acRetStr, sizeof prGlobal->acRetStr);
    acText[sizeof prGlobal->acRetStr] = '\0';
    RxrSetResultText(lprxReturn, acText);
}
