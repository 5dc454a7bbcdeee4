// Holding the host lock from a test, as a caller of the kernel does: while
// a bus is open the kernel's service thread runs processes between callers,
// and a test that touches the kernel itself must be a caller too.
#pragma once

#include <qvtkzm.h>

namespace qvt::test {

class HostLock {
public:
    HostLock() { KzmHostEnter(); }
    ~HostLock() { KzmHostLeave(); }
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;
};

} // namespace qvt::test
