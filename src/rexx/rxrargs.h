// The argument test, the argument readers and the result writers of the
// REXX functions.
#pragma once

#include "host/rexxhost.h"
#include "host/host.h"

// 1 when lArgc equals sArgs and each of the first sArgs arguments has a
// length above 0 (read as a signed 32-bit count), else 0.
int16_t fReqdArgs(int32_t lArgc, const RXSTRING *arsArgv, int16_t sArgs);
// Reads decimal text as the C library's atoi does (leading white space, an
// optional sign, digits up to the first other character; none give 0),
// held to the range of a signed 32-bit number, over at most cchText bytes.
int32_t RxrReadDecimal(const char *pcText, size_t cchText);
// Makes the decimal text of global.lReturn the function's value, a code.
void SetReturnValue(PRXSTRING lprxReturn);
// Makes global.acRetStr the function's value, a text.
void SetReturnString(PRXSTRING lprxReturn);
// Makes the decimal text of lCode the function's value, a code.
void RxrSetResultCode(PRXSTRING lprxReturn, int32_t lCode);
// The same for a call that never got its turn: it holds no host lock and
// ends with no trace, so nothing is noted.
void RxrSetRefusedCode(PRXSTRING lprxReturn, int32_t lCode);
// Makes the given text the function's value, a text: whatever it looks
// like, it is no code (the time stamp of "RSDAuth" may be all digits).
void RxrSetResultText(PRXSTRING lprxReturn, const char *pszText);
// A call begins: it has made no value yet.
void RxrResultForget();
// Whether the value the call made last is a code, and which (*plCode);
// false for a text, or when it made none.
bool RxrResultIsCode(int32_t *plCode);
