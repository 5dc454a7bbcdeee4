// The host's side of the kernel: the lock that lets one runner at a time
// into the kernel, the service thread that runs a process whenever a
// message waits for it, and the interrupt that ends the waits (qvtkzm.h
// says what callers see of them).
#pragma once

#include <cstdint>

#include "qvtkzm.h"

namespace kzm {

// ---- the service (kzmhost.cpp) ----------------------------------------------

// Starts the service thread unless one runs: the bus has started
// listening.  P, module and line go into the trace of a start that fails.
void ServiceStart(const procnode *P, const char *module, uint16_t line) noexcept;
// Something waits for the service: a message the bus holds back.  Any
// thread, any lock.
void ServiceRing() noexcept;
// Whether a service thread runs in this process (for tests).
bool ServiceRunning() noexcept;
// This process is a child of a fork: its kernel is the parent's copy, in
// whatever state the parent's threads left it, and must not be used.
bool Inherited() noexcept;

// ---- the interrupt (kzmintr.cpp) ---------------------------------------------

// Puts the kernel's handler in front of the program's own for SIGINT,
// SIGTERM and SIGHUP, where the program handles them; the program's
// handler still runs, after ours.  Harmless when done already.
void InterruptInstall() noexcept;
// Gives the program its handlers back (at unload).
void InterruptRestore() noexcept;
// This thread's wake descriptor (made on first use; -1 when none can be had).
int  WakeFd() noexcept;
// A descriptor to ring that belongs to no thread (the service's work); a
// read of it waits for a ring.
int  NewWakeFd() noexcept;
// Closes this thread's own wake descriptor (at unload); made anew on use.
void DropWakeFd() noexcept;
// A turn of this thread begins: interrupts from before it do not count.
void BeginTurn() noexcept;
// An interrupt came since this thread's turn began, or the host stops and
// this is the service.
bool Interrupted() noexcept;
// Rings a wake descriptor; takes this thread's ring (keeping the
// descriptor readable while the turn is interrupted).
void Ring(int fd) noexcept;
void TakeRing(int fd) noexcept;
// Empties a descriptor that belongs to no thread (the service's work): no
// interrupt keeps it readable.
void TakeWork(int fd) noexcept;
// Sleeps until a descriptor from NewWakeFd is rung, and takes the ring.
void AwaitWork(int fd) noexcept;
// Sleeps until fd is readable.
void WaitForRing(int fd) noexcept;
// This thread's waits end when the host stops (the service's).
void MarkStoppable() noexcept;
void SetStopping(bool stopping) noexcept;

} // namespace kzm
