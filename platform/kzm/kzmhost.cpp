// The host lock and the service thread.
//
// The original host ran a process whenever a message waited for it, one
// process at a time, and nothing in the library yielded.  Here the callers
// of the kernel (the REXX functions at the library's boundary) hold the
// host lock from entry to return, and a service thread of the kernel runs
// a process's entry point under the same lock for each message that the
// bus holds back for it.  So the kernel, and the system above it, are only
// ever run by one thread at a time and need no locks of their own.
//
// The lock is handed over in the order it was asked for: a runner that
// releases it gives it to the first in line, and wakes that one alone.  The
// service takes it for one message at a time, so a call that waits gets it
// once the message in hand is done.  A call's wait for it ends when the
// procedure is interrupted (Ctrl-C), as every wait of the library does.
//
// The service sleeps on its wake descriptor until the bus rings it, so an
// idle process costs no processor time.  Once it has served a message it
// goes back to sleep too: looking for the next one for a while saved a
// program that sends request after request the service's wake-up, but on
// a processor the service shares with the bus thread the look took a
// third more processor time per request than the wake-up it saved, and
// kept the bus thread from the processor meanwhile.  QVTKZM_SERVICE_SPIN_US
// still has it look, for the bench to show what it costs.  It blocks every
// signal: the interpreter's own handling of Ctrl-C and the like stays with
// its thread.
// A fork takes no lock and waits for nothing: the child is marked as
// having inherited a kernel it must not use, and every call of the
// library there fails at once.
#include "kzmhost.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "kzmcore.h"

namespace kzm {
namespace {

const char kModule[] = "kzmhost";

// How long the service looks for the next message once it has served one,
// before it sleeps again: not at all (see above).  QVTKZM_SERVICE_SPIN_US
// sets it, for the bench to show what a look costs and gains.
constexpr unsigned kServiceSpinMicros = 0;
constexpr unsigned kMaxServiceSpinMicros = 10000;

// One runner waiting for the lock, on its own stack.
struct Waiter {
    int     fd;      // rung when the lock is handed to it
    bool    granted; // the lock is its
    Waiter *next;
};

// The host lock.  The mutex guards only these fields: a runner holds the
// lock (held) for as long as it runs.
struct HostLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool            held = false;
    Waiter         *first = nullptr; // in the order they asked
    Waiter         *last = nullptr;
};
HostLock g_lock;

thread_local unsigned t_depth = 0;       // how deep this thread holds the lock
thread_local bool     t_service = false; // this thread is the service
bool                  g_inherited = false;

struct Service {
    bool            running = false; // a thread was started and not joined
    pthread_t       thread{};
    // Rung when there is work: by the bus and by leavers, from any thread
    // at any time.  Apart from the thread's own wake descriptor, which an
    // exchange's waits poll: work that comes meanwhile must not end them.
    std::atomic<int> workFd{-1};
    int              ownFd = -1;     // the thread's wake descriptor: under g_startMutex
    bool            stop = false;    // the thread is to end: under g_startMutex
    bool            ready = false;   // the thread has started: under g_startMutex
    std::chrono::microseconds spin{kServiceSpinMicros}; // set before the thread starts
};
pthread_mutex_t g_startMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t  g_started = PTHREAD_COND_INITIALIZER;

// Never destroyed: the service is stopped from library destructors.
Service &TheService()
{
    static Service *s = new Service;
    return *s;
}

bool QueueHoldsAny(const msgqueue &q) noexcept
{
    return q.gprmhNormalTop != nullptr || q.gprmhPriorityTop != nullptr;
}

bool HasWork(const procnode *P) noexcept
{
    return P->nExt.rWinExt.gpEntryPoint != nullptr &&
           (QueueHoldsAny(P->rmqInternal) || QueueHoldsAny(P->nExt.rWinExt.rmqSynchMsg));
}

procnode *FirstWithWork() noexcept
{
    for (const auto &[key, n] : K().nodes)
        if (HasWork(n.node))
            return n.node;
    return nullptr;
}

// Takes the lock; false when the wait ended first: the procedure was
// interrupted (fInterruptible), or the host stops (the service).
bool Acquire(bool fInterruptible)
{
    pthread_mutex_lock(&g_lock.mutex);
    if (!g_lock.held && g_lock.first == nullptr) {
        g_lock.held = true;
        pthread_mutex_unlock(&g_lock.mutex);
        return true;
    }
    Waiter w{WakeFd(), false, nullptr};
    if (w.fd < 0) {
        // No descriptor to be woken on: a plain wait, and in line all the same.
        while (g_lock.held) {
            pthread_mutex_unlock(&g_lock.mutex);
            sched_yield();
            pthread_mutex_lock(&g_lock.mutex);
        }
        g_lock.held = true;
        pthread_mutex_unlock(&g_lock.mutex);
        return true;
    }
    (g_lock.last != nullptr ? g_lock.last->next : g_lock.first) = &w;
    g_lock.last = &w;
    pthread_mutex_unlock(&g_lock.mutex);
    for (;;) {
        WaitForRing(w.fd);
        TakeRing(w.fd);
        pthread_mutex_lock(&g_lock.mutex);
        if (w.granted) {
            pthread_mutex_unlock(&g_lock.mutex);
            TakeRing(w.fd); // the hand-over's ring, should it have come after a wake of another kind
            return true;
        }
        if ((fInterruptible || t_service) && Interrupted()) {
            Waiter **pp = &g_lock.first;
            Waiter  *prev = nullptr;
            while (*pp != &w) {
                prev = *pp;
                pp = &(*pp)->next;
            }
            *pp = w.next;
            if (g_lock.last == &w)
                g_lock.last = prev;
            pthread_mutex_unlock(&g_lock.mutex);
            return false;
        }
        pthread_mutex_unlock(&g_lock.mutex);
    }
}

void Release()
{
    pthread_mutex_lock(&g_lock.mutex);
    Waiter *next = g_lock.first;
    if (next == nullptr) {
        g_lock.held = false;
    } else {
        g_lock.first = next->next;
        if (g_lock.first == nullptr)
            g_lock.last = nullptr;
        next->granted = true; // the lock stays held: it is the waiter's now
        Ring(next->fd);
    }
    pthread_mutex_unlock(&g_lock.mutex);
}

// One message's worth of work under the lock: a process that has messages
// queued (left by a call, or sent by another process of this kernel) runs;
// else the oldest message the bus holds back goes to its process, which
// runs.  False when there was nothing to do.
bool RunOne()
{
    procnode *P = FirstWithWork();
    if (P == nullptr && TheTransport().release(UINT64_MAX, 1) > 0)
        P = FirstWithWork();
    if (P == nullptr)
        return false;
    BeginTurn();
    P->nExt.rWinExt.gpEntryPoint(P);
    return true;
}

// What the bus held back for the processes before a call came, run before
// the call's body: its checks read what those messages set (a time stamp, a
// key), so a message whose sender was told it was queued before the call is
// one the call sees.  Each process with work runs once, in the order found;
// one may end (and its node go) while another runs, so each is looked up
// again before it runs.  A kernel has a process or two: beyond kMaxRunners,
// the rest are the service's.
void RunWhatCameBefore()
{
    constexpr size_t kMaxRunners = 16;
    const void *keys[kMaxRunners];
    size_t      count = 0;
    for (const auto &[key, n] : K().nodes)
        if (count < kMaxRunners && HasWork(n.node))
            keys[count++] = key;
    for (size_t i = 0; i < count; ++i) {
        auto it = K().nodes.find(keys[i]);
        if (it != K().nodes.end() && HasWork(it->second.node))
            it->second.node->nExt.rWinExt.gpEntryPoint(it->second.node);
    }
}

// Whether the work descriptor fd has been rung; a ring seen is taken, so
// that the next look does not find it again.
bool Rung(int fd) noexcept
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    TakeWork(fd);
    return true;
}

// After a message, the service looks for the next one for s.spin, without
// the host lock: what waits in the bus's sockets is taken in on this
// thread, and a ring from a leaver counts as well.  True when there is
// work; false when the time is up, or at once when the turn is
// interrupted or the host stops.
bool LookForWork(const Service &s) noexcept
{
    const auto until = std::chrono::steady_clock::now() + s.spin;
    const int  work = s.workFd.load();
    do {
        if (Interrupted())
            return false;
        if (TheTransport().holding() || Rung(work))
            return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool Stopping(Service &s)
{
    pthread_mutex_lock(&g_startMutex);
    bool stop = s.stop;
    pthread_mutex_unlock(&g_startMutex);
    return stop;
}

void *Serve(void *)
{
    Service &s = TheService();
    t_service = true;
    MarkStoppable();
    pthread_mutex_lock(&g_startMutex);
    s.ownFd = WakeFd();
    s.ready = true;
    pthread_cond_broadcast(&g_started);
    pthread_mutex_unlock(&g_startMutex);
    for (;;) {
        // Each wake is a turn of its own: an interrupt that came while the
        // service slept ended nothing of it, and must not end its wait for
        // the lock, or its look for more.
        BeginTurn();
        // Between two messages the service looks for a stop first, so that
        // nothing queued is run through the device once the host stops.
        bool served = false;
        while (!Stopping(s)) {
            if (!Acquire(false))
                break;
            t_depth = 1;
            bool ran = RunOne();
            t_depth = 0;
            Release();
            if (ran)
                served = true;
            else if (!served || s.spin.count() == 0 || !LookForWork(s))
                break;
        }
        if (Stopping(s)) {
            pthread_mutex_lock(&g_startMutex);
            s.ownFd = -1; // goes with the thread
            pthread_mutex_unlock(&g_startMutex);
            return nullptr;
        }
        AwaitWork(s.workFd.load());
    }
}

// kServiceSpinMicros, or QVTKZM_SERVICE_SPIN_US when it is a number of
// microseconds up to kMaxServiceSpinMicros; another value is refused with
// a complaint, and the default holds.
std::chrono::microseconds SpinSetting(const procnode *P, const char *module,
                                      uint16_t line) noexcept
{
    const char *text = std::getenv("QVTKZM_SERVICE_SPIN_US");
    if (text == nullptr)
        return std::chrono::microseconds(kServiceSpinMicros);
    char *end = nullptr;
    errno = 0;
    unsigned long us = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || us > kMaxServiceSpinMicros) {
        Complain(P, module, line,
                 "SERVICE QVTKZM_SERVICE_SPIN_US=%.40s is not a number of microseconds from 0 "
                 "to %u; %u is used",
                 text, kMaxServiceSpinMicros, kServiceSpinMicros);
        return std::chrono::microseconds(kServiceSpinMicros);
    }
    return std::chrono::microseconds(us);
}

// ---- fork --------------------------------------------------------------------

void AfterForkInChild()
{
    // The child has no service and no bus thread, and its copy of the
    // kernel may be in the middle of a change one of them was making.  It
    // touches none of it: every entry refuses at once.
    g_inherited = true;
    t_service = false;
    t_depth = 0;
    TheService().running = false;
    pthread_mutex_init(&g_lock.mutex, nullptr);
    pthread_mutex_init(&g_startMutex, nullptr);
    pthread_cond_init(&g_started, nullptr);
}

struct ForkHandlers {
    ForkHandlers() { pthread_atfork(nullptr, nullptr, AfterForkInChild); }
};
ForkHandlers g_forkHandlers;

// At exit or unload of the kernel itself (a host without the system's
// library stops it here).
__attribute__((destructor)) void StopAtExit()
{
    KzmHostShutdown();
    if (!g_inherited)
        InterruptRestore();
}

} // namespace

void ServiceRing() noexcept
{
    // Under the start lock: the descriptor is closed at shutdown, and a ring
    // must never reach a number that a new file has taken since.
    pthread_mutex_lock(&g_startMutex);
    Ring(TheService().workFd.load());
    pthread_mutex_unlock(&g_startMutex);
}

void ServiceStart(const procnode *P, const char *module, uint16_t line) noexcept
{
    Service &s = TheService();
    if (s.running || g_inherited)
        return;
    s.stop = false;
    s.ready = false;
    s.spin = SpinSetting(P, module, line);
    SetStopping(false);
    pthread_mutex_lock(&g_startMutex);
    if (s.workFd.load() < 0)
        s.workFd.store(NewWakeFd());
    pthread_mutex_unlock(&g_startMutex);
    if (s.workFd.load() < 0) {
        Complain(P, module, line, "SERVICE cannot wait (%s); messages are handled during the "
                                  "process's own calls only", std::strerror(errno));
        return;
    }
    // Every signal blocked in the new thread; the caller's mask is restored.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&s.thread, nullptr, Serve, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        Complain(P, module, line, "SERVICE no thread (%s); messages are handled during the "
                                  "process's own calls only", std::strerror(rc));
        return;
    }
    s.running = true;
    // A thread that is still starting may hold locks of the C library (its
    // allocator among them), and a fork then would copy them held; once it
    // has started it holds none outside the host lock.
    pthread_mutex_lock(&g_startMutex);
    while (!s.ready)
        pthread_cond_wait(&g_started, &g_startMutex);
    pthread_mutex_unlock(&g_startMutex);
    if (ServiceTraceWanted(P, 1))
        ServiceTrace(P, kModule, __LINE__, "SERVICE started");
}

bool ServiceRunning() noexcept { return TheService().running; }

bool Inherited() noexcept { return g_inherited; }

} // namespace kzm

using namespace kzm;

int16_t KzmHostEnter() { return KzmHostEnter(KZM_HOST_RUN_BEFORE); }

int16_t KzmHostEnter(uint16_t usBefore)
{
    if (g_inherited)
        return KZM_HOST_INHERITED;
    if (t_depth > 0) {
        ++t_depth;
        return KZM_HOST_ENTERED;
    }
    // What peers handed to the bus before this caller came is queued before
    // anything the caller queues; what comes while it waits for its turn,
    // or while it runs, is the service's after it.
    uint64_t upTo = TheTransport().catchUp();
    if (!t_service) {
        InterruptInstall();
        BeginTurn();
    }
    if (!Acquire(!t_service))
        return KZM_HOST_INTERRUPTED;
    t_depth = 1;
    if (TheTransport().release(upTo, SIZE_MAX) > 0 && !t_service && usBefore == KZM_HOST_RUN_BEFORE)
        RunWhatCameBefore();
    return KZM_HOST_ENTERED;
}

void KzmHostLeave()
{
    if (t_depth == 0 || g_inherited)
        return;
    if (--t_depth > 0)
        return;
    // Messages still queued (the caller queued none of its own, or stopped
    // before its process ran) are the service's to run now.
    Service &s = TheService();
    bool wake = s.running && !t_service && FirstWithWork() != nullptr;
    Release();
    if (wake)
        ServiceRing();
}

bool KzmHostInherited() { return g_inherited; }

void KzmHostShutdown()
{
    Service &s = TheService();
    if (!s.running || t_service || g_inherited)
        return;
    // The service's exchange under way ends at once, and nothing queued
    // is run after it.
    pthread_mutex_lock(&g_startMutex);
    s.stop = true;
    SetStopping(true);
    Ring(s.workFd.load()); // an idle service
    Ring(s.ownFd);         // a service in an exchange, or waiting for the lock
    pthread_mutex_unlock(&g_startMutex);
    // A service that waits for the lock this thread holds gives up.
    pthread_join(s.thread, nullptr);
    s.running = false;
    s.stop = false;
    s.ready = false;
    SetStopping(false);
    // What the host took of the process goes back: the program's signal
    // handlers, and the descriptors; a later start makes them anew.
    pthread_mutex_lock(&g_startMutex);
    close(s.workFd.exchange(-1));
    pthread_mutex_unlock(&g_startMutex);
    DropWakeFd();
    InterruptRestore();
}
