// The host message kernel QVTKZM: process nodes, messages and queues,
// named records, recovery levels, raise and traces.
//
// Every call that allocates, queues, sends, returns or traces takes the
// process node P and the trace arguments T: a trace flag, the caller's
// module name and the caller's source line.  A call that cannot be served
// raises (KZMRAISE) instead of returning null.
//
// libqvtkzm exports what is marked KZM_API, nothing else.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "kzmapi.h"

// The kernel's 4-byte process identifier.  Callers copy it whole and never
// interpret it.
typedef uint32_t pid;

// The header that begins every message record.  In memory the pointer
// fields are native; on the bus the header travels in its 38-byte
// little-endian form with the pointer fields carried as 0.
struct msgheader {
    char       szEyeCatcher[12]; // the kernel's marker "KZMMSG"
    msgheader *gprmhNext;        // next message of the same queue list
    pid        npSender;         // sending process; the reply address
    pid        npReceiver;       // receiving process
    uint8_t    fPriority;        // queued on the priority list when set
    uint8_t    fRequestAck;      // acknowledgement flag, not used here
    uint32_t   ulType;           // message type
    void      *gpvHandle;        // the kernel's handle of the message
    uint32_t   ulLength;         // payload length
};

enum : size_t { KZM_WIRE_HEADER_SIZE = 38 };

// Two singly linked lists, each with its first and last message.
struct msgqueue {
    msgheader *gprmhNormalTop;      // first message of the normal list
    msgheader *gprmhNormalBottom;   // last message of the normal list
    msgheader *gprmhPriorityTop;    // first message of the priority list
    msgheader *gprmhPriorityBottom; // last message of the priority list
};

struct traceinfo {
    uint8_t            fTraceEnabled;         // traces of the node are written
    uint8_t            fDataTrace;            // data events wanted
    uint8_t            fMsgTrace;             // message events wanted
    uint8_t            fServiceTrace;         // kernel service events wanted
    void              *gprInternalTop;        // internal trace chain; non-null forces tracing
    const char *const *gpagpcPrivateMsgNames; // names of types 2000.. in traces
};

struct procnode;

// One recovery level.  KZMRAISE resumes at xRecover of the innermost
// level; KZMRETRY at its xRetry.
struct recoverynode {
    jmp_buf       xRecover;    // armed by KZMSETJMP; resumed by KZMRAISE
    jmp_buf       xRetry;      // armed by KZMSETJMP; resumed by KZMRETRY
    recoverynode *gprOuter;    // the next outer level of the same node
    procnode     *gprOwner;    // node the level is pushed on; null while not pushed
};

typedef uint16_t (*kzmentrypoint)(procnode *);

struct winext {
    uint8_t       fSynchReceiver; // the node receives synchronously
    msgqueue      rmqSynchMsg;    // synchronous message queue
    kzmentrypoint gpEntryPoint;   // the process's main routine
    void        **gpgpvBTreeRoot; // designates the named-record tree root
};

struct procext {
    winext rWinExt;
};

struct procnode {
    char          szName[9];      // process name
    pid           nPid;           // process identifier
    void         *upvGlobal;      // the process's own state record
    int16_t       sState;         // state machine state; 0 when new
    msgqueue      rmqInternal;    // internal queue
    msgqueue      rmqSaveSet;     // messages put aside until the state changes
    traceinfo    *gprTraceInfo;   // trace settings
    procext       nExt;           // platform extension
    recoverynode *gprRecoveryTop; // innermost recovery level (kernel's)
};

// Trace events.
enum : uint16_t {
    CALLSMI_EVENT = 4,  // table name, state name, 32-bit input, far parameter
    CALLSMO_EVENT = 5,  // state name, 32-bit state
    GETUMEM_EVENT = 16, // 32-bit length, far address
    RETUMEM_EVENT = 26, // far address
    COMMNT_EVENT  = 33, // text
    KZMSVC_EVENT  = 40, // the kernel's own service events: text
};

// Codes the kernel raises itself.
enum : int16_t {
    KZM_RAISE_NOMEM   = 17, // memory, a message or a node could not be had
    KZM_RAISE_BADCALL = 18, // a call the kernel cannot serve (bad node, empty queue)
};

// The largest requests the kernel serves; larger ones raise KZM_RAISE_NOMEM.
enum : uint32_t {
    KZM_MSG_MAX_LENGTH  = 1u << 20, // payload of one message
    KZM_GMEM_MAX_LENGTH = 1u << 26, // one GETGMEM block
};

// Results of CREATERECORD, DELETERECORD and KzmLookupRecord.
enum : int16_t {
    KZM_RECORD_OK       = 0,
    KZM_RECORD_BADROOT  = 1, // the tree root is not the kernel's
    KZM_RECORD_BADARGS  = 2, // no name, or data length without data
    KZM_RECORD_NOTFOUND = 3, // no record of that name
    KZM_RECORD_NOMEM    = 4, // the copy could not be stored
};

// Results of SENDBYPID.
enum : int16_t {
    KZM_SEND_OK     = 0,
    KZM_SEND_NOPID  = 1, // no process has that identifier; the message is disposed of
    KZM_SEND_BADMSG = 2, // not a message of this kernel; left as it is
};

// ---- process nodes -------------------------------------------------------
// A new node: a fresh non-zero pid (never handed out again), empty name and
// queues, state 0, trace settings all 0, gpgpvBTreeRoot designating the
// kernel's record tree root.
KZM_API procnode *GETEXTPROCNODE();
// Disposes of P, its GETGMEM memory, the messages still in its queues
// (internal, synchronous, save set), the messages it holds (obtained with P
// or taken from a queue with P, and not queued, sent or given back since:
// what a raise left in a handler's hands) and its recovery levels.  A
// pointer that is not a live node is left alone (and traced).
KZM_API void      RETPROCNODE(procnode *P);

// ---- named records -------------------------------------------------------
// The name is usNameLen bytes compared as they stand (a trailing NUL counts
// when it is included).  CREATERECORD stores a copy of the data, replacing a
// record of the same name.  Both answer a KZM_RECORD_* code.
KZM_API int16_t CREATERECORD(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName,
                     uint16_t usDataLen, const void *pvData,
                     procnode *P, uint8_t fTrace, const char *pszModule, uint16_t usLine);
KZM_API int16_t DELETERECORD(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName,
                     procnode *P, uint8_t fTrace, const char *pszModule, uint16_t usLine);

// ---- memory that goes with a node ----------------------------------------
// Zero-filled; freed by RETPROCNODE of P.  P must be a live node.
KZM_API void *GETGMEM(uint32_t ulLength, procnode *P, uint8_t fTrace, const char *pszModule,
              uint16_t usLine);

// ---- messages and queues -------------------------------------------------
// GETMSG: one zero-filled record, the header followed by ulLength payload
// bytes.  QUEUEMSG appends to the priority list when fPriority is set, else
// to the normal list.  DEQUEUEMSG takes the priority list first and answers
// null for an empty queue; RECEIVENEXTMSG is the same for a queue known to
// hold a message and raises KZM_RAISE_BADCALL when it does not.  RETMSG
// ignores (and traces) a pointer the kernel did not hand out.
KZM_API msgheader *GETMSG(uint32_t ulType, uint32_t ulLength, procnode *P, uint8_t fTrace,
                  const char *pszModule, uint16_t usLine);
KZM_API void       QUEUEMSG(msgheader *prMsg, msgqueue *prQueue, procnode *P, uint8_t fTrace,
                    const char *pszModule, uint16_t usLine);
KZM_API msgheader *DEQUEUEMSG(msgqueue *prQueue, procnode *P, uint8_t fTrace,
                      const char *pszModule, uint16_t usLine);
KZM_API msgheader *RECEIVENEXTMSG(msgqueue *prQueue, procnode *P, uint8_t fTrace,
                          const char *pszModule, uint16_t usLine);
KZM_API void       RETMSG(msgheader *prMsg, procnode *P, uint8_t fTrace, const char *pszModule,
                  uint16_t usLine);
// Sets npSender to P's pid and npReceiver, then appends the message to the
// receiver's rmqInternal (rmqSynchMsg when it is a synchronous receiver).
// Answers a KZM_SEND_* code; a message of this kernel is given up either
// way: without a receiver it is disposed of.
KZM_API int16_t    SENDBYPID(pid npReceiver, msgheader *prMsg, procnode *P, uint8_t fTrace,
                     const char *pszModule, uint16_t usLine);

// ---- recovery --------------------------------------------------------------
// A level is pushed once; popping it gives it back to the kernel, so the
// next push takes a new one.  Levels still pushed go with their node.
KZM_API recoverynode *GETRECOVERYNODE();
// Raises KZM_RAISE_BADCALL for a null level, a level already pushed, or a
// node that is not live.
KZM_API void          PUSHRECOVERY(recoverynode *prLevel, procnode *P);
// Both are harmless on a node that has been given back.
KZM_API void          POPRECOVERY(procnode *P);
KZM_API void          POPALLRECOVERY(procnode *P);

// KZMSETJMP must be a macro: the frame that arms a level has to stay alive.
#define KZMSETJMP(gpxJmp) setjmp(*(gpxJmp))
// Both resume the most recently pushed level still pushed, over all nodes;
// the level stays pushed.  KZMSETJMP then answers the code (1 for a code of
// 0) at xRecover, 1 at xRetry.  With no level pushed the raise is traced,
// reported on stderr, and the program aborts.
[[noreturn]] KZM_API void KzmRaise(int16_t sCode);
[[noreturn]] KZM_API void KzmRetry();
#define KZMRAISE(sCode) KzmRaise(sCode)
#define KZMRETRY() KzmRetry()

// ---- traces ------------------------------------------------------------------
// The values after usLine depend on the event (see the event list above);
// kzmtrace.h gives the text each event's values are rendered into.  The
// line is a 16-bit value; it is declared unsigned because the parameter in
// front of the values must be one that is not promoted.
KZM_API void _SendTrace(procnode *P, uint16_t usEvent, const char *pszModule, unsigned usLine, ...);

// The record that ends a call of the program into a process (a REXX
// function, and what came of it): written as a comment (event 33) with
// pszText, as _SendTrace writes one, and, when the process logs to the
// journal, sent there at info (at warning when fFailed is not 0) with the
// call's name and its code as the fields QVTKZM_CALL and QVTKZM_CODE
// (pszCode null: the call gave no code).  A failure's reason in words
// (pszReason, may be null) goes to the journal too, after the text and as
// the field QVTKZM_REASON, so that a journal kept at info still says why;
// the trace has it in the records before.  P may be null: a call made
// while there is no process.  The caller makes the trace test first.
KZM_API void KzmTraceCallEnd(procnode *P, const char *pszModule, unsigned usLine,
                             const char *pszText, const char *pszCall, const char *pszCode,
                             const char *pszReason, int fFailed);

// The trace test of every traced call: flag set, trace settings present,
// and tracing enabled or an internal trace chain present.
inline bool KzmTraceTest(const procnode *P, uint8_t fTrace)
{
    return fTrace != 0 && P != nullptr && P->gprTraceInfo != nullptr &&
           (P->gprTraceInfo->fTraceEnabled != 0 || P->gprTraceInfo->gprInternalTop != nullptr);
}

// ---- the host: one runner at a time -----------------------------------------------
// As the original host did, the kernel runs a process whenever a message
// waits for it, and only one runner at a time is in the kernel.  A caller
// from outside (the REXX functions at the library's boundary) holds the host
// lock from entry to return; a service thread of the kernel, started with
// the bus, runs the entry point (gpEntryPoint) of a process for each
// message that the bus holds back for it, under the same lock.  The
// processes themselves need no locks.  The lock is handed over in the order
// it was asked for.
//
// KzmHostEnter takes the lock; a thread that holds it may take it again,
// and only its outermost Enter and Leave count.  The outermost Enter queues
// what the bus took in before the caller came, so that it is queued before
// anything the caller queues; what arrives later is held back until the
// lock is released.  It answers KZM_HOST_ENTERED; KZM_HOST_INTERRUPTED when
// the program was interrupted (SIGINT, SIGTERM, SIGHUP, which the program
// handles) while the caller waited for its turn; KZM_HOST_INHERITED in the
// child of a fork, whose copy of the kernel belongs to its parent.  Only
// after KZM_HOST_ENTERED does the caller hold the lock and call Leave.
enum : int16_t {
    KZM_HOST_ENTERED     = 0,
    KZM_HOST_INTERRUPTED = 1,
    KZM_HOST_INHERITED   = 2,
};
KZM_API int16_t KzmHostEnter();
// The same, saying what the outermost Enter does with what came before
// the caller: KZM_HOST_RUN_BEFORE (KzmHostEnter()) runs each process it
// was queued for before the caller goes on, so that the caller's checks
// see it; KZM_HOST_QUEUE_BEFORE only queues it, for a caller whose own
// work must come first and that then runs the process itself (or leaves
// it to the service, which runs it once the caller has left).
enum : uint16_t {
    KZM_HOST_RUN_BEFORE   = 0,
    KZM_HOST_QUEUE_BEFORE = 1,
};
KZM_API int16_t KzmHostEnter(uint16_t usBefore);
// The outermost Leave has the service run the processes that still have
// messages waiting, and releases the lock.
KZM_API void KzmHostLeave();
// Stops the service thread and waits for it, at unload, before the
// processes are torn down: its device exchange under way ends at once, and
// nothing queued is run; a later start of the bus starts a new one.
KZM_API void KzmHostShutdown();
// This process is the child of a fork (see KzmHostEnter).
KZM_API bool KzmHostInherited();

// The interrupt.  The kernel puts a handler of its own in front of the
// program's for SIGINT, SIGTERM and SIGHUP (where the program handles them;
// its handler still runs), and counts every such signal.  A turn is a
// caller's outermost Enter to its Leave, or one message of the service.
// KzmHostWakeFd: this thread's wake descriptor, which every wait of the
// library polls too: it is readable while the thread's turn is
// interrupted.  KzmHostInterrupted: a signal came since this thread's turn
// began (or the host stops, on the service thread).
KZM_API int  KzmHostWakeFd();
KZM_API bool KzmHostInterrupted();

// ---- the bus -------------------------------------------------------------------------
// The door of a process to other programs.  A check answers null when the
// process takes a message of its type with that payload, else why not, in
// a few words (a text that lives as long as the program).  The bus runs it
// on arrival, before anything is queued, possibly on a thread other than
// the process's and while the process runs: it must depend on its
// arguments alone.
typedef const char *(*KzmBusCheck)(const void *pvPayload, uint32_t ulLength);
// Process P takes messages of type ulType from other programs, when
// pfnCheck (null: none) takes their payload.  A process that names no type
// takes every type from the bus; once it names one, every type it has not
// named is refused at the door, and the sender is told.  A later call for
// the same type replaces the check.
KZM_API void KzmAcceptFromBus(const procnode *P, uint32_t ulType, KzmBusCheck pfnCheck);

// At most usPerProgram messages of type ulType from any one program on the
// bus (its process id, as the socket's credentials give it, whatever
// connections it uses), and usInAll from all together, may wait in the queues of this kernel's
// processes or be in the hands of one; a program that sends one more is told
// at once that the kernel is busy, and the message is not queued.  For a
// process whose every message of a type can hold it for long (the RXR
// process's authentication requests, each a device exchange of up to ten
// seconds), so that waiting work stays bounded.  A later call for the same
// type replaces the bound.
KZM_API void KzmLimitFromBus(uint32_t ulType, uint16_t usPerProgram, uint16_t usInAll);

// The message m, which P has in hand and which another program sent over
// the bus, will get no answer: the kernel tells its sender so at once, in a
// STATUS UNANSWERED under the id and op of the request that carried it,
// with pszReason (one short sentence in words; the sender reads it, so
// never a secret), and the request no longer counts against the sender's
// bound.  The report counts it (requests_failed) and names the last one.
// Nothing happens for a message that did not come from the bus, or whose
// sender was told already; m stays P's.
KZM_API void KzmBusUnanswered(const procnode *P, const msgheader *m, const char *pszReason);

// What this kernel's processes say they are doing, as lines "key=value",
// which the bus answers at once to a peer's QUERY (kzmsend status),
// whatever the processes are doing.  Each value is printable ASCII, any
// other byte of its escaped ("\\", "\xHH"; qvtkzm-bus(7)), so that it
// holds no newline and reaches no reader raw.  Replaces what was said
// before.  Never a secret: any program of the user may ask.
KZM_API void KzmBusSetStatus(const char *pszText);

// ---- the service manager ------------------------------------------------------------
// The process is ready to do its work (the RXR process: its device is set
// up): when the program was started by a service manager that waits to be
// told (NOTIFY_SOCKET, a systemd unit of Type=notify), it is told once,
// READY=1 with the bus's path as the status.  Later calls, and calls in a
// program that no service manager started, do nothing.
KZM_API void KzmNotifyReady();

// ---- what the platform and tests ask of the kernel ---------------------------
KZM_API bool      KzmIsLiveProcNode(const void *pv);  // pv is a node not yet given back
KZM_API procnode *KzmFindProcNode(pid npPid);          // null when no such node
// The kernel's counts, for tests: not exported, reached by linking the
// kernel's static library.
size_t    KzmLiveMessageCount();               // messages handed out, not yet given back
size_t    KzmLiveGmemCount();                  // GETGMEM blocks not yet freed with their node
size_t    KzmLiveRecoveryCount();              // recovery nodes handed out, not yet given back
// Copies the record of that name (usNameLen bytes, as CREATERECORD compares
// them) into pvData, at most *pusLength bytes, and sets *pusLength to the
// record's length.  Either pointer may be null.  KZM_RECORD_OK when found,
// else KZM_RECORD_NOTFOUND.
KZM_API int16_t   KzmLookupRecord(const char *pcName, uint16_t usNameLen, void *pvData,
                          uint16_t *pusLength);
