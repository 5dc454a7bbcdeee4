// Recovery levels, raise and retry.
//
// The kernel keeps its own list of pushed levels, innermost last, over all
// nodes; the fields of recoverynode and procnode.gprRecoveryTop mirror it
// for the program to read.  A raise resumes the innermost level without
// popping it: the code that lands there decides what to pop.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "kzmcore.h"

namespace kzm {
namespace {

// P's innermost level still pushed, for gprRecoveryTop.
recoverynode *InnermostOf(const procnode *P) noexcept
{
    const Kernel &k = K();
    for (auto it = k.pushed.rbegin(); it != k.pushed.rend(); ++it)
        if (it->owner == P)
            return it->level;
    return nullptr;
}

// Takes P's innermost level off and gives it back; false when P has none.
bool PopOne(procnode *P) noexcept
{
    Kernel &k = K();
    for (size_t i = k.pushed.size(); i-- > 0;) {
        if (k.pushed[i].owner != P)
            continue;
        recoverynode *level = k.pushed[i].level;
        k.pushed.erase(k.pushed.begin() + static_cast<std::ptrdiff_t>(i));
        P->gprRecoveryTop = InnermostOf(P);
        // A level the program made itself is unlinked and left to it.
        if (k.levels.erase(level) != 0) {
            delete level;
        } else {
            level->gprOuter = nullptr;
            level->gprOwner = nullptr;
        }
        return true;
    }
    return false;
}

bool IsPushed(const recoverynode *level) noexcept
{
    for (const PushedLevel &p : K().pushed)
        if (p.level == level)
            return true;
    return false;
}

bool AddLevel(recoverynode *level) noexcept
{
    try {
        K().levels.insert(level);
        return true;
    } catch (...) {
        return false;
    }
}

bool PushLevel(recoverynode *level, procnode *P) noexcept
{
    try {
        K().pushed.push_back(PushedLevel{level, P});
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void NoLevel(const char *what, int code) noexcept
{
    char text[96];
    int n = std::snprintf(text, sizeof text, "%s %d: no recovery level is pushed; aborting", what,
                          code);
    WriteRecord(nullptr, KZMSVC_EVENT, "qvtkzm", 0, text, static_cast<size_t>(n));
    FlushTraceFile();
    std::fprintf(stderr, "qvtkzm: %s\n", text);
    std::abort();
}

// The record of a raise, under the trace settings of the level's node.
void TraceResume(const PushedLevel &p, const char *what, int code) noexcept
{
    if (ServiceTraceWanted(p.owner, 1))
        ServiceTrace(p.owner, "qvtkzm", 0, "%s %d: resuming the level of pid=%u", what, code,
                     FindNode(p.owner) != nullptr ? FindNode(p.owner)->id : 0);
}

} // namespace
} // namespace kzm

using namespace kzm;

recoverynode *GETRECOVERYNODE()
{
    auto *level = new (std::nothrow) recoverynode{};
    if (level == nullptr || !AddLevel(level)) {
        delete level;
        Complain(nullptr, "qvtkzm", __LINE__, "GETRECOVERYNODE: no memory");
        KzmRaise(KZM_RAISE_NOMEM);
    }
    return level;
}

void PUSHRECOVERY(recoverynode *prLevel, procnode *P)
{
    if (prLevel == nullptr || FindNode(P) == nullptr || IsPushed(prLevel)) {
        Complain(nullptr, "qvtkzm", __LINE__,
                 "PUSHRECOVERY level %p on node %p: no level, a level already pushed, or "
                 "not a live node",
                 static_cast<void *>(prLevel), static_cast<void *>(P));
        KzmRaise(KZM_RAISE_BADCALL);
    }
    if (!PushLevel(prLevel, P)) {
        Complain(P, "qvtkzm", __LINE__, "PUSHRECOVERY: no memory");
        KzmRaise(KZM_RAISE_NOMEM);
    }
    prLevel->gprOuter = P->gprRecoveryTop;
    prLevel->gprOwner = P;
    P->gprRecoveryTop = prLevel;
}

void POPRECOVERY(procnode *P)
{
    // A node already given back has no levels left: the kernel dropped them
    // with it, and P must not be touched.
    if (FindNode(P) != nullptr)
        PopOne(P);
}

void POPALLRECOVERY(procnode *P)
{
    if (FindNode(P) != nullptr)
        while (PopOne(P)) {
        }
}

void KzmRaise(int16_t sCode)
{
    Kernel &k = K();
    if (k.pushed.empty())
        NoLevel("KZMRAISE", sCode);
    const PushedLevel p = k.pushed.back();
    TraceResume(p, "KZMRAISE", sCode);
    std::longjmp(p.level->xRecover, sCode);
}

void KzmRetry()
{
    Kernel &k = K();
    if (k.pushed.empty())
        NoLevel("KZMRETRY", 0);
    const PushedLevel p = k.pushed.back();
    TraceResume(p, "KZMRETRY", 0);
    std::longjmp(p.level->xRetry, 1);
}

size_t KzmLiveRecoveryCount() { return K().levels.size(); }
