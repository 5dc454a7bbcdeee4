// The RXR process's door to other programs: the types it takes from the
// bus and the check of each, which the kernel applies as a message arrives.
#pragma once

#include "host/host.h"

// Tells the kernel what process P takes from other programs: types 2000
// to 2003, each with its check.
void RxrOpenDoor(procnode *P);

// Whether the process takes messages of this type from other programs.
bool RxrTakesFromBus(uint32_t ulType);
