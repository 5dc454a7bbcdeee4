// The REXX SAA interface of the host interpreter.
#pragma once

#define INCL_RXFUNC
#define INCL_RXSHV
#include <rexxsaa.h>

#include "host/rxrexport.h"

// Every REXX external function of the library has this form.
#define RXR_REXX_FUNCTION(name)                                                     \
    extern "C" RXR_EXPORT APIRET APIENTRY name(PCSZ lpszFunctionName, ULONG lArgc,     \
                                               PRXSTRING arsArgv, PCSZ lpszQueuename,  \
                                               PRXSTRING lprsReturn)
