// The interrupt: the signals that the interpreter turns into HALT end every
// wait of the library under way when they come.
//
// Regina catches SIGINT, SIGTERM and SIGHUP and raises HALT at the next
// clause; a call that sits in a wait of ours (a reply that does not come,
// the pause of a long transfer, the host lock) would keep it from getting
// there.  So the kernel puts its own handler in front of the interpreter's,
// and chains to it: the interpreter's handling is never replaced.  The
// handler counts the interrupt and rings the wake descriptor (an eventfd)
// of every thread that has one.  A wait polls its thread's descriptor, and
// a thread asks KzmHostInterrupted whether an interrupt came since its turn
// began: an interrupt ends the waits under way when it comes, once, and the
// next turn waits as ever.
//
// Invariant, for every waiting thread: while its turn is interrupted its
// descriptor is readable, and while its turn is not, the descriptor is
// readable only for a moment (a hand-over of the host lock, which the lock's
// own wait takes), so a wait that finds it readable and is not interrupted
// never spins on it for long.
//
// A turn that begins with no interrupt since the thread's descriptor was
// last emptied has nothing to empty, and asks the descriptor nothing: a
// call on which nothing happened makes no system call for it.  Apart from
// the handler, only the lock's hand-over (which the lock's own wait takes)
// and the host's stop (which ends the service) ring a descriptor, so the
// handler's two counts say whether anything can be there: it counts the
// interrupt before it rings, and counts its rings as done after.
#include "kzmhost.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kzm {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSlots = 32; // threads with a wake descriptor at once

std::atomic<uint64_t>            g_interrupts{0}; // interrupts so far
std::atomic<uint64_t>            g_rung{0};       // of them, those whose handler has rung every descriptor
// The descriptors the handler rings, each as its number plus one: 0 is a
// free slot, which is what a zero-initialised array holds before anything runs.
std::array<std::atomic<int>, kSlots> g_slots{};

struct SavedAction {
    int              sig;
    struct sigaction old; // the disposition ours stands in front of
    bool             installed;
};
SavedAction g_saved[std::size(kSignals)] = {{SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGHUP, {}, false}};

void RingFd(int fd) noexcept
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DrainFd(int fd) noexcept
{
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// A thread's descriptor and its turn.  Trivially destroyed: a thread-local
// destructor is registered on the heap of its thread, which the child of a
// fork could never reach again; a key of the threads library closes the
// descriptor when its thread ends instead.
// An interrupt count that no count reaches: a descriptor not yet known empty.
constexpr uint64_t kNotEmptied = UINT64_MAX;

struct ThreadWake {
    int      fd;
    size_t   slot;
    uint64_t epoch;         // interrupts counted when the turn began
    uint64_t emptied;       // interrupts counted when the descriptor was last left empty
    bool     stopped;
};
thread_local ThreadWake t_wake = {-1, kSlots, 0, kNotEmptied, false};

void Release(ThreadWake &w) noexcept
{
    if (w.slot < kSlots)
        g_slots[w.slot].store(0);
    w.slot = kSlots;
    if (w.fd >= 0)
        close(w.fd);
    w.fd = -1;
}

pthread_key_t g_wakeKey;
pthread_once_t g_wakeKeyOnce = PTHREAD_ONCE_INIT;
void AtThreadEnd(void *pv) { Release(*static_cast<ThreadWake *>(pv)); }
void MakeWakeKey() { pthread_key_create(&g_wakeKey, AtThreadEnd); }

std::atomic<bool> g_stop{false}; // the host stops: the service's waits end

void Register(ThreadWake &w) noexcept
{
    for (size_t i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (g_slots[i].compare_exchange_strong(expected, w.fd + 1)) {
            w.slot = i;
            break;
        }
    }
    w.epoch = g_interrupts.load();
    // A handler may be ringing the slot already: emptied at the first turn.
    w.emptied = kNotEmptied;
}

ThreadWake &Mine() noexcept
{
    ThreadWake &w = t_wake;
    if (w.fd >= 0)
        return w;
    w.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.fd >= 0) {
        Register(w);
        pthread_once(&g_wakeKeyOnce, MakeWakeKey);
        pthread_setspecific(g_wakeKey, &w);
    }
    return w;
}

SavedAction *SavedFor(int sig) noexcept
{
    for (SavedAction &s : g_saved)
        if (s.sig == sig)
            return &s;
    return nullptr;
}

void Chain(const struct sigaction &old, int sig, siginfo_t *info, void *context)
{
    if ((old.sa_flags & SA_SIGINFO) != 0) {
        if (old.sa_sigaction != nullptr)
            old.sa_sigaction(sig, info, context);
    } else if (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL && old.sa_handler != nullptr) {
        old.sa_handler(sig);
    }
}

void OnSignal(int sig, siginfo_t *info, void *context);

bool IsOurs(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == OnSignal;
}

void OnSignal(int sig, siginfo_t *info, void *context)
{
    int saved = errno;
    g_interrupts.fetch_add(1);
    for (auto &slot : g_slots) {
        int fd = slot.load() - 1;
        if (fd >= 0)
            RingFd(fd);
    }
    g_rung.fetch_add(1);
    SavedAction *s = SavedFor(sig);
    if (s != nullptr) {
        struct sigaction old = s->old;
        Chain(old, sig, info, context);
        // An interpreter that sets its handler again from inside it would
        // put ours out of the way: ours goes back in front of the new one.
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && !IsOurs(now)) {
            s->old = now;
            struct sigaction ours = now;
            ours.sa_sigaction = OnSignal;
            ours.sa_flags = (now.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
            sigaction(sig, &ours, nullptr);
        }
    }
    errno = saved;
}

} // namespace

void InterruptInstall() noexcept
{
    for (SavedAction &s : g_saved) {
        if (s.installed)
            continue;
        struct sigaction now;
        if (sigaction(s.sig, nullptr, &now) != 0)
            continue;
        // A signal that is ignored, or that ends the program, needs nothing
        // of ours: only a handler the program set turns it into HALT.
        bool handled = (now.sa_flags & SA_SIGINFO) != 0 ? now.sa_sigaction != nullptr
                                                         : now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL;
        if (!handled || IsOurs(now))
            continue;
        s.old = now;
        struct sigaction ours = now;
        ours.sa_sigaction = OnSignal;
        ours.sa_flags = (now.sa_flags | SA_SIGINFO | SA_RESTART) & ~SA_RESETHAND;
        if (sigaction(s.sig, &ours, nullptr) == 0)
            s.installed = true;
    }
}

void InterruptRestore() noexcept
{
    for (SavedAction &s : g_saved) {
        if (!s.installed)
            continue;
        struct sigaction now;
        if (sigaction(s.sig, nullptr, &now) == 0 && IsOurs(now))
            sigaction(s.sig, &s.old, nullptr);
        s.installed = false;
    }
}

int WakeFd() noexcept { return Mine().fd; }

int NewWakeFd() noexcept { return eventfd(0, EFD_CLOEXEC); }

void DropWakeFd() noexcept
{
    ThreadWake &w = t_wake;
    if (w.fd < 0)
        return;
    Release(w);
    pthread_setspecific(g_wakeKey, nullptr);
}


void BeginTurn() noexcept
{
    ThreadWake &w = Mine();
    if (w.fd < 0)
        return;
    // An interrupt that came between two turns belongs to neither: the
    // count is taken first and the descriptor emptied after it, so a ring
    // of one counted in the epoch is gone; one counted after it rings the
    // descriptor again.
    w.epoch = g_interrupts.load();
    if (w.epoch == w.emptied)
        return; // no interrupt since it was left empty: nothing rang it
    // The rings of the interrupts done ringing before the descriptor is
    // emptied are gone with it; one still ringing may ring it later.
    const uint64_t rung = g_rung.load();
    DrainFd(w.fd);
    if (g_interrupts.load() != w.epoch)
        RingFd(w.fd);
    else if (rung == w.epoch)
        w.emptied = w.epoch;
}

bool Interrupted() noexcept
{
    const ThreadWake &w = t_wake;
    if (w.fd < 0)
        return false; // never in a turn: nothing of it to end
    return g_interrupts.load() != w.epoch || (w.stopped && g_stop.load());
}

void Ring(int fd) noexcept
{
    if (fd >= 0)
        RingFd(fd);
}

void TakeRing(int fd) noexcept
{
    if (fd < 0)
        return;
    DrainFd(fd);
    // The interrupt of the turn keeps the descriptor readable.
    if (Interrupted())
        RingFd(fd);
}

void TakeWork(int fd) noexcept
{
    if (fd >= 0)
        DrainFd(fd);
}

void AwaitWork(int fd) noexcept
{
    // The descriptor blocks: one read sleeps until the ring and takes it.
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void MarkStoppable() noexcept { Mine().stopped = true; }

void SetStopping(bool stopping) noexcept { g_stop.store(stopping); }

void WaitForRing(int fd) noexcept
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace kzm

int KzmHostWakeFd() { return kzm::WakeFd(); }

bool KzmHostInterrupted() { return kzm::Interrupted(); }
