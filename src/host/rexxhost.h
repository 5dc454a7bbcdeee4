// The REXX SAA interface of the host interpreter, and the form of the
// library's REXX external functions.
#pragma once

#define INCL_RXFUNC
#define INCL_RXSHV
#include <rexxsaa.h>

#include "host/host.h"
#include "host/rxrexport.h"

// Declares a REXX external function of the library.
#define RXR_REXX_EXPORT(name)                                                                   \
    extern "C" RXR_EXPORT APIRET APIENTRY name(PCSZ lpszFunctionName, ULONG lArgc,              \
                                               PRXSTRING arsArgv, PCSZ lpszQueuename,           \
                                               PRXSTRING lprsReturn)

// A call that does not get its turn: interrupted while it waited for the
// host (the value "21", as for any wait the interrupt ends), or made in the
// child of a fork, whose copy of the process is its parent's ("24").  Its
// arguments are tested first, as every call's are (sArgs of them): an
// incorrect call returns 1, whatever kept it from its turn, and leaves the
// value alone (the interpreter does not use it).  Answers the value to
// return to the interpreter.
APIRET RxrHostRefused(int16_t sEntry, ULONG lArgc, const RXSTRING *arsArgv, int16_t sArgs,
                      PRXSTRING lprsReturn);
// Traces the end of a call: the function's name and its code, never an
// argument or a text (src/rexx/rxrcalltrace.cpp).
void RxrTraceCall(PCSZ pszCalled, const char *pszEntry, APIRET rc, const RXSTRING *prsReturn);
// A call begins: what the process says it is doing (kzmsend status).
void RxrCallBegins(PCSZ pszCalled, const char *pszEntry);

// Defines one; the body follows the macro.  The host runs one caller at a
// time, as Windows ran one task at a time: the body runs with the host's
// lock held from entry to return, so nothing else runs the process
// meanwhile, and what other programs sent before the call is queued before
// anything the body queues (KzmHostEnter).  usBefore says when that is
// handled: KZM_HOST_RUN_BEFORE before the body, whose checks read what it
// set (a time stamp, a key); KZM_HOST_QUEUE_BEFORE by the body's own run
// of the main routine, after what the body changed first.  sArgs is the
// number of arguments the function takes (fReqdArgs).
#define RXR_REXX_FUNCTION(name, sArgs, usBefore)                                                \
    static APIRET name##Body(PCSZ lpszFunctionName, ULONG lArgc, PRXSTRING arsArgv,            \
                             PCSZ lpszQueuename, PRXSTRING lprsReturn);                        \
    RXR_REXX_EXPORT(name)                                                                       \
    {                                                                                           \
        int16_t sEntry = KzmHostEnter(usBefore);                                                \
        if (sEntry != KZM_HOST_ENTERED)                                                         \
            return RxrHostRefused(sEntry, lArgc, arsArgv, sArgs, lprsReturn);                   \
        RxrCallBegins(lpszFunctionName, #name);                                                 \
        APIRET rc = name##Body(lpszFunctionName, lArgc, arsArgv, lpszQueuename, lprsReturn);   \
        RxrTraceCall(lpszFunctionName, #name, rc, lprsReturn);                                  \
        KzmHostLeave();                                                                         \
        return rc;                                                                              \
    }                                                                                           \
    static APIRET name##Body(PCSZ lpszFunctionName, ULONG lArgc, PRXSTRING arsArgv,            \
                             PCSZ lpszQueuename, PRXSTRING lprsReturn)
