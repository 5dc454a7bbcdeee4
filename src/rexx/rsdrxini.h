// Registration of the library's REXX functions.
#pragma once

#include <cstdint>

#include "host/rexxhost.h"

enum : int16_t { RXR_API_FUNCTIONS = 10 };

// The REXX function names, in registration order.
extern const char *const aszApiFunctions[RXR_API_FUNCTIONS];

// The module name given to the interpreter with every function.
extern const char szRxrModule[];

RXR_REXX_EXPORT(INITIALIZERSDRXAPI);
