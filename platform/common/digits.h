// The one digit writer of the platform layers, header-only so that the
// Windows services and the kernel both use it without either depending on
// the other.  snprintf does the same at several times the cost, and the
// reply reader's poll loop formats and traces numbers on every pass.
#pragma once

#include <cstdint>

namespace qvt {

// Writes the digits of v backwards, ending just before pcEnd, and answers
// where they begin; at least one digit.  The base is a constant, so that
// the divisions become multiplications.  pcEnd needs room behind it for
// 64 binary digits at the most (24 decimal or hexadecimal ones suffice).
template <unsigned Base>
char *DigitsBackward(char *pcEnd, uint64_t v, bool fUpper = false)
{
    static_assert(Base >= 2 && Base <= 16);
    const char *pszDigits = fUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    char       *pc = pcEnd;
    do {
        *--pc = pszDigits[v % Base];
        v /= Base;
    } while (v != 0);
    return pc;
}

} // namespace qvt
