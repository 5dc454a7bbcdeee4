// Messages and queues.
//
// A message is one zero-filled allocation: the header, then the payload.
// Payloads carry passwords and keys: they are wiped when a message is
// disposed of, and no trace ever shows them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kzmcore.h"

namespace kzm {

// The address is only looked up in the kernel's table and never read through, so a stale or
// foreign pointer can be asked about. An address counts as live again once a later message is
// allocated there.
bool IsLiveMessage(const void *pv) noexcept
{
    return pv != nullptr && K().messages.count(pv) != 0;
}

namespace {

// explicit_bzero, because a compiler may drop a plain memset of memory that is about to be freed.
// The size has to be that of the whole allocation, as the message's record keeps it, not ulLength.
void Free(const void *m, size_t size) noexcept
{
    void *pv = const_cast<void *>(m);
    explicit_bzero(pv, size);
    std::free(pv);
}

} // namespace

// Null, or a message already disposed of, is not in the table and is left alone. The message is
// not unlinked from a queue, so it must be off its list before it comes here.
void DisposeMessage(msgheader *m) noexcept
{
    Kernel &k = K();
    auto it = k.messages.find(m);
    if (it == k.messages.end())
        return;
    size_t size = it->second.size;
    // The bus gets the record itself, so this comes before the erase that destroys it.
    if (it->second.busPeer != 0)
        TheTransport().busGone(it->second);
    k.messages.erase(it);
    Free(m, size);
}

// Frees what P has in hand. A queued message has a null holder and so is passed over; for the same
// reason P must not be null, or the messages that nobody holds would go.
void DisposeHeldMessages(const procnode *P) noexcept
{
    Kernel &k = K();
    for (auto it = k.messages.begin(); it != k.messages.end();) {
        if (it->second.holder != P) {
            ++it;
            continue;
        }
        // Address and size are copied out first: the erase below ends the record they are read
        // from.
        const void *m = it->first;
        size_t size = it->second.size;
        if (it->second.busPeer != 0)
            TheTransport().busGone(it->second);
        it = k.messages.erase(it);
        Free(m, size);
    }
}

namespace {

// The node that has m in hand from now on; null while it is queued.
void Hold(const msgheader *m, const procnode *P) noexcept
{
    Kernel &k = K();
    auto it = k.messages.find(m);
    // A P that is not a node of this kernel is recorded as no holder.
    if (it != k.messages.end())
        it->second.holder = FindNode(P) != nullptr ? P : nullptr;
}

void AppendToList(msgheader *&top, msgheader *&bottom, msgheader *m) noexcept
{
    // The message may still carry a link from an earlier list, which would drag that list's rest
    // in behind it.
    m->gprmhNext = nullptr;
    if (top == nullptr) {
        top = m;
    } else {
        // The system relinks lists itself (the save set); should it leave
        // the last message unset, find it rather than trust a null.
        if (bottom == nullptr)
            for (bottom = top; bottom->gprmhNext != nullptr; bottom = bottom->gprmhNext) {
            }
        bottom->gprmhNext = m;
    }
    bottom = m;
}

msgheader *TakeFromList(msgheader *&top, msgheader *&bottom) noexcept
{
    msgheader *m = top;
    if (m == nullptr)
        return nullptr;
    top = m->gprmhNext;
    if (top == nullptr)
        bottom = nullptr;
    m->gprmhNext = nullptr;
    return m;
}

// Priority messages go first, and each list is first in, first out: normal A, priority B, normal C
// come out as B, A, C.
msgheader *TakeFromQueue(msgqueue *q) noexcept
{
    msgheader *m = TakeFromList(q->gprmhPriorityTop, q->gprmhPriorityBottom);
    return m != nullptr ? m : TakeFromList(q->gprmhNormalTop, q->gprmhNormalBottom);
}

// The table's insert can run out of memory and throw; that becomes false here, since nothing may
// leave a noexcept function.
bool AddMessage(void *m, size_t size, const procnode *P) noexcept
{
    try {
        K().messages.emplace(m, Message{size, FindNode(P) != nullptr ? P : nullptr});
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

msgheader *NewMessage(uint32_t ulType, uint32_t ulLength, const procnode *P) noexcept
{
    // Rounded up so that a record struct copied whole, padding included,
    // stays inside the allocation.
    size_t size = (sizeof(msgheader) + ulLength + 15) & ~size_t{15};
    // With the rounding above, a header and payload of 100 bytes together take 112, and 96 stay
    // 96.
    auto *m = static_cast<msgheader *>(std::calloc(1, size));
    // Either failure ends here: free accepts null, and a message that could not be entered in the
    // table is not handed out.
    if (m == nullptr || !AddMessage(m, size, P)) {
        std::free(m);
        return nullptr;
    }
    std::memcpy(m->szEyeCatcher, "KZMMSG", sizeof "KZMMSG");
    m->ulType = ulType;
    m->ulLength = ulLength;
    m->gpvHandle = m;
    return m;
}

// fPriority is read only at this moment, so it must be set before queuing; a later change does not
// move the message.
void AppendToQueue(msgqueue *q, msgheader *m) noexcept
{
    if (m->fPriority != 0)
        AppendToList(q->gprmhPriorityTop, q->gprmhPriorityBottom, m);
    else
        AppendToList(q->gprmhNormalTop, q->gprmhNormalBottom, m);
}

} // namespace kzm

using namespace kzm;

msgheader *GETMSG(uint32_t ulType, uint32_t ulLength, procnode *P, uint8_t fTrace,
                  const char *pszModule, uint16_t usLine)
{
    if (ulLength > KZM_MSG_MAX_LENGTH) {
        Complain(P, pszModule, usLine, "GETMSG type=%u length=%u: longer than the kernel serves",
                 ulType, ulLength);
        KzmRaise(KZM_RAISE_NOMEM);
    }
    msgheader *m = NewMessage(ulType, ulLength, P);
    if (m == nullptr) {
        Complain(P, pszModule, usLine, "GETMSG type=%u length=%u: no memory", ulType, ulLength);
        KzmRaise(KZM_RAISE_NOMEM);
    }
    if (ServiceTraceWanted(P, fTrace))
        MessageTrace(P, pszModule, usLine, "GETMSG", m, false, nullptr);
    return m;
}

void QUEUEMSG(msgheader *prMsg, msgqueue *prQueue, procnode *P, uint8_t fTrace,
              const char *pszModule, uint16_t usLine)
{
    if (prMsg == nullptr || prQueue == nullptr) {
        Complain(P, pszModule, usLine, "QUEUEMSG %p on queue %p: nothing to queue",
                 static_cast<void *>(prMsg), static_cast<void *>(prQueue));
        KzmRaise(KZM_RAISE_BADCALL);
    }
    AppendToQueue(prQueue, prMsg);
    // From here the queue has it: were P still the holder, DisposeHeldMessages for P would free a
    // message that is linked in a list.
    Hold(prMsg, nullptr);
    if (ServiceTraceWanted(P, fTrace)) {
        MessageTrace(P, pszModule, usLine, "QUEUEMSG", prMsg, true,
                     prMsg->fPriority ? " list=priority" : " list=normal");
    }
}

// An empty queue is an ordinary answer here, null; RECEIVENEXTMSG raises for it instead.
msgheader *DEQUEUEMSG(msgqueue *prQueue, procnode *P, uint8_t fTrace, const char *pszModule,
                      uint16_t usLine)
{
    if (prQueue == nullptr) {
        Complain(P, pszModule, usLine, "DEQUEUEMSG: no queue");
        KzmRaise(KZM_RAISE_BADCALL);
    }
    msgheader *m = TakeFromQueue(prQueue);
    if (m != nullptr)
        Hold(m, P);
    if (m != nullptr && ServiceTraceWanted(P, fTrace)) {
        MessageTrace(P, pszModule, usLine, "DEQUEUEMSG", m, true, nullptr);
    }
    return m;
}

msgheader *RECEIVENEXTMSG(msgqueue *prQueue, procnode *P, uint8_t fTrace,
                          const char *pszModule, uint16_t usLine)
{
    if (prQueue == nullptr) {
        Complain(P, pszModule, usLine, "RECEIVENEXTMSG: no queue");
        KzmRaise(KZM_RAISE_BADCALL);
    }
    msgheader *m = TakeFromQueue(prQueue);
    if (m == nullptr) {
        Complain(P, pszModule, usLine, "RECEIVENEXTMSG: the queue is empty");
        KzmRaise(KZM_RAISE_BADCALL);
    }
    Hold(m, P);
    if (ServiceTraceWanted(P, fTrace)) {
        MessageTrace(P, pszModule, usLine, "RECEIVENEXTMSG", m, true, nullptr);
    }
    return m;
}

void RETMSG(msgheader *prMsg, procnode *P, uint8_t fTrace, const char *pszModule,
            uint16_t usLine)
{
    if (!IsLiveMessage(prMsg)) {
        Complain(P, pszModule, usLine, "RETMSG %p: not a message of this kernel",
                 static_cast<void *>(prMsg));
        return;
    }
    // Traced before the disposal, which wipes the header the trace reads.
    if (ServiceTraceWanted(P, fTrace)) {
        MessageTrace(P, pszModule, usLine, "RETMSG", prMsg, true, nullptr);
    }
    DisposeMessage(prMsg);
}

// Except on KZM_SEND_BADMSG the caller gives the message up, whatever the result: it is queued for
// the receiver or disposed of. A local receiver is not run from here.
int16_t SENDBYPID(pid npReceiver, msgheader *prMsg, procnode *P, uint8_t fTrace,
                  const char *pszModule, uint16_t usLine)
{
    if (!IsLiveMessage(prMsg)) {
        Complain(P, pszModule, usLine, "SENDBYPID to %u: %p is not a message of this kernel",
                 npReceiver, static_cast<void *>(prMsg));
        return KZM_SEND_BADMSG;
    }
    const Node *sender = FindNode(P);
    // Stamped before the message is described or sent; a sender that is no node goes out as 0.
    prMsg->npSender = sender != nullptr ? sender->id : 0;
    prMsg->npReceiver = npReceiver;
    bool traced = ServiceTraceWanted(P, fTrace);
    char desc[160];
    if (traced)
        DescribeMessage(desc, sizeof desc, P, prMsg);

    procnode *R = KzmFindProcNode(npReceiver);
    const Transport &bus = TheTransport();
    // The bus is asked only when no process of this kernel has the pid, so a local one wins.
    if (R == nullptr && bus.isRemote(npReceiver)) {
        int16_t rc = bus.send(prMsg, P, fTrace, pszModule, usLine);
        // Disposed of even when the send failed, so a caller that wants to try again needs a new
        // message.
        DisposeMessage(prMsg);
        return rc;
    }
    if (R == nullptr) {
        if (traced)
            ServiceTrace(P, pszModule, usLine, "SENDBYPID %s: no such process", desc);
        DisposeMessage(prMsg);
        return KZM_SEND_NOPID;
    }
    winext &ext = R->nExt.rWinExt;
    AppendToQueue(ext.fSynchReceiver ? &ext.rmqSynchMsg : &R->rmqInternal, prMsg);
    Hold(prMsg, nullptr);
    if (traced)
        ServiceTrace(P, pszModule, usLine, "SENDBYPID %s", desc);
    return KZM_SEND_OK;
}

size_t KzmLiveMessageCount() { return K().messages.size(); }
