// Comment traces of the system's own texts.
#pragma once

#include "host/host.h"

// Formats the text with wsprintf into a local buffer and sends it as a
// comment event of the process gprProcNode, under the trace test.
void RxrTrace(const char *pszModule, uint16_t usLine, const char *pszFormat, ...);
