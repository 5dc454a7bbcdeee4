// Catching what the kernel raises, for tests.
#pragma once

#include <type_traits>

#include <qvtkzm.h>

namespace qvt::test {

// Runs fn under a recovery level of P and returns the raised code, or 0 when
// nothing was raised.  fn must hold nothing with a destructor: a raise jumps
// over its frame.
inline int16_t CatchRaiseC(procnode *P, void (*fn)(void *), void *ctx)
{
    recoverynode *prLevel = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel, P);
    volatile int16_t sCode = 0;
    int rc = KZMSETJMP(&prLevel->xRecover);
    if (rc == 0)
        fn(ctx);
    else
        sCode = static_cast<int16_t>(rc);
    POPRECOVERY(P);
    return sCode;
}

template <typename F> int16_t CatchRaise(procnode *P, F &&f)
{
    return CatchRaiseC(P, [](void *c) { (*static_cast<std::remove_reference_t<F> *>(c))(); }, &f);
}

} // namespace qvt::test
