// Calling one of the library's REXX functions from C++ as the interpreter
// calls it: the arguments as RXSTRINGs, a 256-byte buffer for the value.
#pragma once

#include <string>
#include <vector>

#include "host/rexxhost.h"

namespace qvt::test {

using RexxFunction = APIRET (*)(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING);

// The function's value; its return code goes to *prc when prc is given.
inline std::string CallRexx(RexxFunction fn, std::vector<std::string> args, APIRET *prc = nullptr)
{
    std::vector<RXSTRING> argv;
    for (auto &a : args)
        argv.push_back(RXSTRING{a.size(), a.data()});
    char    acBuf[256];
    RXSTRING r{sizeof acBuf, acBuf};
    APIRET  rc = fn("F", argv.size(), argv.data(), "SESSION", &r);
    if (prc != nullptr)
        *prc = rc;
    return std::string(r.strptr, r.strlength);
}

} // namespace qvt::test
