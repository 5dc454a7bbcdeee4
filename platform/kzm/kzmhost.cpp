// The host lock and the service thread.
//
// The original host ran a process whenever a message waited for it, one
// process at a time, and nothing in the library yielded.  Here the callers
// of the kernel (the REXX functions at the library's boundary) hold the
// host lock from entry to return, and between their calls a thread of the
// kernel waits on the bus, queues what arrives and runs the process's entry
// point under the same lock.  So the kernel, and the system above it, are
// only ever run by one thread at a time and need no locks of their own.
//
// The thread sleeps in epoll_wait on the bus's sockets and an eventfd, so
// an idle process costs no processor time.  It blocks every signal: the
// interpreter's own handling of Ctrl-C and the like stays with its thread.
// Across fork the lock is taken first, so that a child never copies the
// kernel in the middle of a change, and the child forgets the thread.
#include "kzmhost.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "kzmcore.h"

namespace kzm {
namespace {

const char kModule[] = "kzmhost";

// Rounds in a row that find nothing to do before the service pauses: a
// descriptor that stays readable without anything to read (an accept that
// keeps failing) must not keep a processor busy.
constexpr unsigned kFruitlessRounds = 2;
constexpr long     kFruitlessPauseNs = 10 * 1000 * 1000;

// The host lock: held by one runner at a time.  The mutex guards only the
// flag; a runner holds the flag for as long as it runs, so that a request
// to stop the service reaches it even while it waits for a long call.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t  g_freed = PTHREAD_COND_INITIALIZER;
bool            g_busy = false;
thread_local unsigned t_depth = 0;       // how deep this thread holds the lock
thread_local bool     t_service = false; // this thread is the service
bool                  g_forkLocked = false;

struct Service {
    int       epfd = -1;       // what the thread waits on: the bus's sockets and evfd
    int       evfd = -1;       // wakes the thread: work left queued, or a stop
    bool      running = false; // a thread was started and not joined
    pthread_t thread{};
    bool      stop = false;    // the thread is to end: under g_mutex
    bool      ready = false;   // the thread has started: under g_mutex
};

// Never destroyed: the service is stopped from library destructors.
Service &TheService()
{
    static Service *s = new Service;
    return *s;
}

void Pause(long ns)
{
    timespec ts{0, ns};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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

bool AnyWork() noexcept
{
    for (const auto &[key, n] : K().nodes)
        if (HasWork(n.node))
            return true;
    return false;
}

void Wake(Service &s) noexcept
{
    uint64_t one = 1;
    if (s.evfd >= 0)
        while (write(s.evfd, &one, sizeof one) < 0 && errno == EINTR) {
        }
}

// Runs the entry point of every process with messages waiting.  An entry
// point may end its process, so each one is looked up again by its pid.
bool RunWaitingProcesses()
{
    constexpr size_t kMaxAtOnce = 64; // the rest are run in the next round
    pid    waiting[kMaxAtOnce];
    size_t count = 0;
    for (const auto &[key, n] : K().nodes)
        if (count < kMaxAtOnce && HasWork(n.node))
            waiting[count++] = n.id;
    for (size_t i = 0; i < count; ++i) {
        procnode *P = KzmFindProcNode(waiting[i]);
        if (P != nullptr && HasWork(P))
            P->nExt.rWinExt.gpEntryPoint(P);
    }
    if (count == kMaxAtOnce)
        Wake(TheService());
    return count > 0;
}

void Acquire()
{
    pthread_mutex_lock(&g_mutex);
    while (g_busy)
        pthread_cond_wait(&g_freed, &g_mutex);
    g_busy = true;
    pthread_mutex_unlock(&g_mutex);
}

// Takes the lock for the service; false when a stop was asked meanwhile.
bool AcquireForService(const Service &s)
{
    pthread_mutex_lock(&g_mutex);
    while (g_busy && !s.stop)
        pthread_cond_wait(&g_freed, &g_mutex);
    bool go = !s.stop;
    if (go)
        g_busy = true;
    pthread_mutex_unlock(&g_mutex);
    return go;
}

void Release()
{
    pthread_mutex_lock(&g_mutex);
    g_busy = false;
    pthread_cond_broadcast(&g_freed);
    pthread_mutex_unlock(&g_mutex);
}

void *Serve(void *)
{
    Service &s = TheService();
    t_service = true;
    pthread_mutex_lock(&g_mutex);
    s.ready = true;
    pthread_cond_broadcast(&g_freed);
    pthread_mutex_unlock(&g_mutex);
    unsigned fruitless = 0;
    epoll_event events[16];
    for (;;) {
        int n = epoll_wait(s.epfd, events, 16, -1);
        if (n < 0 && errno != EINTR) {
            Pause(kFruitlessPauseNs);
            continue;
        }
        bool woken = false;
        int  afdReady[16];
        size_t cReady = 0;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd != s.evfd) {
                afdReady[cReady++] = events[i].data.fd;
                continue;
            }
            uint64_t count;
            while (read(s.evfd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            woken = true;
        }
        if (!AcquireForService(s))
            return nullptr;
        t_depth = 1;
        bool pumped = cReady > 0 && TheTransport().serve(afdReady, cReady);
        bool ran = RunWaitingProcesses();
        t_depth = 0;
        Release();

        fruitless = pumped || ran || woken ? 0 : fruitless + 1;
        if (fruitless >= kFruitlessRounds)
            Pause(kFruitlessPauseNs);
    }
}

// ---- fork --------------------------------------------------------------------

void BeforeFork()
{
    // A thread that holds the lock forks with the kernel as it left it.
    if (t_depth == 0) {
        Acquire();
        g_forkLocked = true;
    }
}

void AfterForkInParent()
{
    if (g_forkLocked) {
        g_forkLocked = false;
        Release();
    }
}

void AfterForkInChild()
{
    // The service thread is not copied.  The epoll set is shared with the
    // parent, so the child must neither wait on it nor change it: it drops
    // its copies and makes its own should it ever start a bus.
    Service &s = TheService();
    if (s.epfd >= 0)
        close(s.epfd);
    if (s.evfd >= 0)
        close(s.evfd);
    s.epfd = s.evfd = -1;
    s.running = false;
    s.stop = false;
    s.ready = false;
    t_service = false;
    // Another thread may have held the mutex itself at the fork: the
    // child's only thread starts it afresh.
    pthread_mutex_init(&g_mutex, nullptr);
    pthread_cond_init(&g_freed, nullptr);
    AfterForkInParent();
}

struct ForkHandlers {
    ForkHandlers() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }
};
ForkHandlers g_forkHandlers;

bool MakeDescriptors(Service &s)
{
    if (s.epfd < 0)
        s.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (s.evfd < 0) {
        s.evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.evfd >= 0 && s.epfd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = s.evfd;
            if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.evfd, &ev) != 0) {
                close(s.evfd);
                s.evfd = -1;
            }
        }
    }
    return s.epfd >= 0 && s.evfd >= 0;
}

// At exit or unload of the kernel itself (a host without the system's
// library stops it here).
__attribute__((destructor)) void StopAtExit() { KzmHostShutdown(); }

} // namespace

void ServiceWatch(int fd) noexcept
{
    Service &s = TheService();
    if (s.epfd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev);
}

void ServiceUnwatch(int fd) noexcept
{
    Service &s = TheService();
    if (s.epfd >= 0)
        epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void ServiceStart(const procnode *P, const char *module, uint16_t line) noexcept
{
    Service &s = TheService();
    if (s.running)
        return;
    if (!MakeDescriptors(s)) {
        Complain(P, module, line, "SERVICE cannot wait on the bus (%s); messages are handled "
                                  "during the process's own calls only", std::strerror(errno));
        return;
    }
    s.stop = false;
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
    pthread_mutex_lock(&g_mutex);
    while (!s.ready)
        pthread_cond_wait(&g_freed, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    if (ServiceTraceWanted(P, 1))
        ServiceTrace(P, kModule, __LINE__, "SERVICE started");
}

bool ServiceRunning() noexcept { return TheService().running; }

} // namespace kzm

using namespace kzm;

void KzmHostEnter()
{
    if (t_depth++ > 0)
        return;
    Acquire();
    // What peers handed to the bus before this caller came is queued before
    // anything the caller queues.
    TheTransport().serve(nullptr, 0);
}

void KzmHostLeave()
{
    if (t_depth == 0)
        return;
    if (--t_depth > 0)
        return;
    // Messages still queued (the caller queued none of its own, or stopped
    // before its process ran) are the service's to run now.
    Service &s = TheService();
    if (s.running && !t_service && AnyWork())
        Wake(s);
    Release();
}

void KzmHostShutdown()
{
    Service &s = TheService();
    if (!s.running || t_service)
        return;
    pthread_mutex_lock(&g_mutex);
    s.stop = true;
    pthread_cond_broadcast(&g_freed);
    pthread_mutex_unlock(&g_mutex);
    Wake(s);
    pthread_join(s.thread, nullptr);
    s.running = false;
    s.stop = false;
    s.ready = false;
    // Made again when a bus starts again.
    close(s.epfd);
    close(s.evfd);
    s.epfd = s.evfd = -1;
}
