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

// Collects, checks and decodes one reply: negative when no valid reply came,
// 0 on success, else a result code (1 to 13, 16).
int16_t RxrGetRSDRet(int16_t cmd);

struct rsdkind;

// What the bytes collected for one reply say.
struct rsdreply {
    int16_t        sResult; // as RxrGetRSDRet answers
    bool           fTaken;  // a whole reply frame came: the answer to the command
    const rsdkind *prKind;  // the kind whose fields the reply carries; null: none to store
    const char    *pcReply; // the reply's ESC, while prKind is set
};

// Decodes the cb bytes at pcBuff as the reply of kind cmd: only the bytes in
// front of the first CR count (none: no reply).  Reads nothing else and
// writes nothing.
rsdreply RsdDecodeReply(const char *pcBuff, uint16_t cb, int16_t cmd);
// Copies the fields of a decoded reply into the record, each with a NUL
// behind it; nothing for a reply that stores none.
void RsdStoreFields(const rsdreply &rReply, global *prGlobal);
