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

// What the bytes collected for one reply say.
struct rsdreply {
    int16_t        sResult; // as RxrGetRSDRet answers
    bool           fTaken;  // a whole reply frame came: the answer to the command
    const rsdkind *prKind;  // the kind whose fields the reply carries; null: none to store
    const char    *pcReply; // the reply's ESC, while prKind is set
};

// Decodes the cb bytes at pcBuff as the reply of kind sKind: only the bytes
// in front of the first CR count (none: no reply).  Reads nothing else and
// writes nothing.
rsdreply RsdDecodeReply(const char *pcBuff, uint16_t cb, int16_t sKind);
// Copies the fields of a decoded reply into the record, each with a NUL
// behind it; nothing for a reply that stores none.
void RsdStoreFields(const rsdreply &rReply, global *prGlobal);
