// The host services the system is written against: the message kernel and
// the Windows services.  The rest of the system includes this header, never
// the platform's own.
#pragma once

#include <qvtkzm.h>
#include <win16.h>
