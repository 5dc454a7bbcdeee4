// Process nodes and the memory that goes with them.
//
// Every call that can raise does so before it owns anything, and holds no
// object with a destructor in its frame when it does: a raise is a longjmp.
#include <cstdlib>
#include <new>

#include "kzmcore.h"

namespace kzm {

namespace {

// Unlinks and disposes of every kernel message of one list.  The walk stops
// at anything the kernel did not hand out: its links cannot be trusted, and
// a message already freed (a list that loops) is no longer live.
void DisposeList(msgheader *&top, msgheader *&bottom) noexcept
{
    msgheader *m = top;
    while (m != nullptr && IsLiveMessage(m)) {
        msgheader *next = m->gprmhNext;
        DisposeMessage(m);
        m = next;
    }
    top = nullptr;
    bottom = nullptr;
}

void DisposeQueue(msgqueue &q) noexcept
{
    DisposeList(q.gprmhNormalTop, q.gprmhNormalBottom);
    DisposeList(q.gprmhPriorityTop, q.gprmhPriorityBottom);
}

bool AddNode(procnode *node, traceinfo *trace, pid id) noexcept
{
    Kernel &k = K();
    try {
        k.byPid.emplace(id, node);
        try {
            k.nodes.emplace(node, Node{node, trace, id, {}});
        } catch (...) {
            k.byPid.erase(id);
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool AddBlock(Node &n, void *block) noexcept
{
    try {
        n.gmem.push_back(block);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

} // namespace kzm

using namespace kzm;

procnode *GETEXTPROCNODE()
{
    Kernel &k = K();
    if (k.nextPid.load() > UINT32_MAX) {
        Complain(nullptr, "qvtkzm", __LINE__, "GETEXTPROCNODE: no process identifiers left");
        KzmRaise(KZM_RAISE_NOMEM);
    }
    auto *node = new (std::nothrow) procnode{};
    auto *trace = new (std::nothrow) traceinfo{};
    pid id = static_cast<pid>(k.nextPid++);
    if (node == nullptr || trace == nullptr || !AddNode(node, trace, id)) {
        delete node;
        delete trace;
        Complain(nullptr, "qvtkzm", __LINE__, "GETEXTPROCNODE: no memory for a node");
        KzmRaise(KZM_RAISE_NOMEM);
    }
    node->nPid = id;
    node->gprTraceInfo = trace;
    node->nExt.rWinExt.gpgpvBTreeRoot = &k.treeRoot;
    TheTransport().recordsChanged(node, "qvtkzm", __LINE__);
    return node;
}

void RETPROCNODE(procnode *P)
{
    if (P == nullptr)
        return;
    Kernel &k = K();
    auto it = k.nodes.find(P);
    if (it == k.nodes.end()) {
        Complain(nullptr, "qvtkzm", __LINE__, "RETPROCNODE %p: not a live process node",
                 static_cast<void *>(P));
        return;
    }
    if (KzmTraceTest(P, 1) && (P->gprTraceInfo->fServiceTrace || P->gprTraceInfo->fMsgTrace))
        ServiceTrace(P, "qvtkzm", __LINE__, "RETPROCNODE pid=%u", it->second.id);

    DisposeQueue(P->rmqInternal);
    DisposeQueue(P->rmqSaveSet);
    DisposeQueue(P->nExt.rWinExt.rmqSynchMsg);
    DisposeHeldMessages(P);
    POPALLRECOVERY(P);

    Node &n = it->second;
    for (void *block : n.gmem)
        std::free(block);
    k.gmemBlocks -= n.gmem.size();
    k.byPid.erase(n.id);
    delete n.trace;
    delete n.node;
    if (k.lastFoundKey == it->first)
        k.lastFoundKey = nullptr;
    k.nodes.erase(it);
    TheTransport().recordsChanged(nullptr, "qvtkzm", __LINE__);
    // A process that ends is where someone reading the file wants to look.
    FlushTraceFile();
}

void *GETGMEM(uint32_t ulLength, procnode *P, uint8_t fTrace, const char *pszModule,
              uint16_t usLine)
{
    Node *n = FindNode(P);
    if (n == nullptr) {
        Complain(nullptr, pszModule, usLine, "GETGMEM length=%u: %p is not a live process node",
                 ulLength, static_cast<void *>(P));
        KzmRaise(KZM_RAISE_BADCALL);
    }
    if (ulLength > KZM_GMEM_MAX_LENGTH) {
        Complain(P, pszModule, usLine, "GETGMEM length=%u: more than the kernel serves", ulLength);
        KzmRaise(KZM_RAISE_NOMEM);
    }
    void *block = std::calloc(1, ulLength == 0 ? 1 : ulLength);
    if (block == nullptr || !AddBlock(*n, block)) {
        std::free(block);
        Complain(P, pszModule, usLine, "GETGMEM length=%u: no memory", ulLength);
        KzmRaise(KZM_RAISE_NOMEM);
    }
    ++K().gmemBlocks;
    if (ServiceTraceWanted(P, fTrace))
        ServiceTrace(P, pszModule, usLine, "GETGMEM length=%u address=%p", ulLength, block);
    return block;
}

size_t KzmLiveGmemCount() { return K().gmemBlocks; }
