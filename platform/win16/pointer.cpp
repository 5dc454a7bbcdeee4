// IsBadWritePtr: the one pointer the system checks is its process node, so
// the answer comes from the kernel, which knows which nodes are live.

#include "win16.h"

#include <qvtkzm.h>

int IsBadWritePtr(const void *lp, uint32_t cb)
{
    return KzmIsLiveProcNode(lp) && cb <= sizeof(procnode) ? 0 : 1;
}
