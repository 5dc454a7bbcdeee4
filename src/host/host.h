// The host services the system is written against: the message kernel,
// the Windows services, and the walk of a name from outside that every
// opener of one uses.  The rest of the system includes this header, never
// the platform's own.
#pragma once

#include <namewalk.h>
#include <qvtkzm.h>
#include <win16.h>
