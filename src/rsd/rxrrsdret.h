// The RSD reply reader.
#pragma once

#include "host/host.h"
#include "process/global.h"

// Reply kinds: which command was just sent.
enum : int16_t {
    RSD_KIND_SIGNON       = 1,
    RSD_KIND_SETUP        = 2,
    RSD_KIND_LOCAL_SIGNON = 4,
    RSD_KIND_AUTH         = 5,
    RSD_KIND_LOGON_AS_SUP = 6,
    RSD_KIND_CHANGE_SP    = 7,
    RSD_KIND_CHANGE_UP    = 8,
    RSD_KIND_CHANGE_PSWD  = 9,
};

enum : uint32_t { RSD_REPLY_LIMIT_MS = 10000 };

// The reader's results.  A device status other than 0 gives 1 to 9, named
// by the status; a good reply of a kind with an answer of its own gives
// that answer, one of the result codes 10 to 13 and 16 (rxrcodes.h).
enum : int16_t {
    RSD_RET_NO_REPLY  = -1, // no valid reply
    RSD_RET_OK        = 0,  // status 0, and the kind's checks passed
    RSD_RET_STATUS_1  = 1,  // status 1 or one not listed here; or a kind the reader does not know
    RSD_RET_STATUS_2  = 2,
    RSD_RET_STATUS_3  = 3,
    RSD_RET_STATUS_10 = 4,
    RSD_RET_STATUS_13 = 5,
    RSD_RET_STATUS_16 = 6,
    RSD_RET_STATUS_20 = 7,
    RSD_RET_STATUS_80 = 8,
    RSD_RET_STATUS_81 = 9,
};

// Collects, checks and decodes one reply of kind sKind: RSD_RET_NO_REPLY,
// RSD_RET_OK, a status's result, or the kind's answer.
int16_t RxrGetRSDRet(int16_t sKind);

// The device status that a result of 1 to 9 stands for (for
// RSD_RET_STATUS_1: status 1, or any the reader does not list); 0 for
// any other result.
long RsdStatusOf(int16_t sResult);

struct rsdkind;

// Why the bytes in front of a CR are no reply.
enum : uint8_t {
    RSD_BAD_NONE,      // a reply frame, or no CR at all
    RSD_BAD_NO_ESC,    // no ESC among its first eleven bytes
    RSD_BAD_NO_STATUS, // it ends before its status
    RSD_BAD_NO_TILDES, // its ESC is not followed by "~~"
    RSD_BAD_SHORT,     // too short for the fields of its kind
};

// What the bytes collected for one reply say.
struct rsdreply {
    int16_t        sResult; // as RxrGetRSDRet answers
    bool           fTaken;  // a whole reply frame came: the answer to the command
    const rsdkind *prKind;  // the kind whose fields the reply carries; null: none to store
    const char    *pcReply; // the reply's ESC, while prKind is set
    uint8_t        eBad;    // RSD_RET_NO_REPLY after a CR: why it is none (RSD_BAD_*)
    long           lStatus; // the device's status as it was read; 0 for none
};

// How a reply wait ended, as the reader saw it: what the reason of a
// failure names, rather than a guess from how long the wait took.
enum : uint8_t {
    RSD_END_REPLY,       // a CR came in time; the bytes before it were decoded
    RSD_END_SILENT,      // the goal passed, and nothing came
    RSD_END_NO_CR,       // the goal passed: bytes came, but no CR
    RSD_END_LATE,        // the CR came only in the pass in which the goal passed
    RSD_END_INTERRUPTED, // the turn was interrupted first
    RSD_END_HUNG_UP,     // the line hung up before a CR came
};

// The reader's record of its last reply.
struct rsdoutcome {
    uint8_t  eEnd;    // RSD_END_*
    uint8_t  eBad;    // RSD_END_REPLY: why the bytes were no reply (RSD_BAD_*)
    uint16_t usBytes; // bytes collected
    long     lStatus; // the device's status as it was read; 0 for none
};

// How the last RxrGetRSDRet ended.
rsdoutcome RsdLastOutcome();

// Decodes the cb bytes at pcBuff as the reply of kind sKind: only the bytes
// in front of the first CR count (none: no reply).  Reads nothing else and
// writes nothing.
rsdreply RsdDecodeReply(const char *pcBuff, uint16_t cb, int16_t sKind);
// Copies the fields of a decoded reply into the record, each with a NUL
// behind it; nothing for a reply that stores none.
void RsdStoreFields(const rsdreply &rReply, global *prGlobal);
