// The host's side of the kernel: the lock that lets one runner at a time
// into the kernel, and the service thread that runs a process whenever a
// message waits for it (qvtkzm.h says what callers see of both).
#pragma once

#include <cstdint>

#include "qvtkzm.h"

namespace kzm {

// The service wakes when fd has input (the bus's sockets).  Called under
// the host lock; harmless while no service runs.
void ServiceWatch(int fd) noexcept;
void ServiceUnwatch(int fd) noexcept;

// Starts the service thread unless one runs: the bus has started
// listening.  P, module and line go into the trace of a start that fails.
void ServiceStart(const procnode *P, const char *module, uint16_t line) noexcept;

// Whether a service thread runs in this process (for tests).
bool ServiceRunning() noexcept;

} // namespace kzm
