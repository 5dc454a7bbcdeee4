// What the library exports: the package's entry points, each marked
// RXR_EXPORT where it is declared.  The library is built with hidden
// visibility, so nothing else of it is seen by the programs that load it.
#pragma once

#define RXR_EXPORT __attribute__((visibility("default")))
