// The RSD reply reader: a poll loop collects one reply into the process's
// reply buffer; a decoder that does no I/O checks its frame, maps the
// device status and finds the data fields of the reply kind, which a table
// lists; they are then stored in the global record.
#include "rsd/rxrrsdret.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "process/global.h"
#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrtrace.h"
#include "rsd/rxrcom.h"

// The reader's traces name the module of the process routines, as they
// always have.
static const char szModule[] = "rxrsrv";

enum : char { RSD_CR_CHAR = 0x0d }; // ends every reply

enum : int16_t {
    RSD_ESC_LAST  = 10, // the ESC may be preceded by at most this many bytes
    RSD_STATUS_AT = 3,  // device status: three digits from here
    RSD_STATUS_END = 6, // the status field is cut here before it is read
};

// Device status and the result it stands for; any other status gives
// RSD_RET_STATUS_1.
struct rsdstatusmap {
    long    lStatus; // status as the device sends it
    int16_t sResult; // result of the reader
};

static const rsdstatusmap arStatusMap[] = {
    {1, RSD_RET_STATUS_1},   {2, RSD_RET_STATUS_2},   {3, RSD_RET_STATUS_3},
    {10, RSD_RET_STATUS_10}, {13, RSD_RET_STATUS_13}, {16, RSD_RET_STATUS_16},
    {20, RSD_RET_STATUS_20}, {80, RSD_RET_STATUS_80}, {81, RSD_RET_STATUS_81},
};

// One data field of a reply: copied into the global record, with a NUL
// stored behind it.
struct rsdfield {
    uint8_t  ucAt;     // offset from the ESC
    uint8_t  ucLength; // bytes copied
    uint16_t usDest;   // where in global they go: a field's offset and the place in it
};

// What a reply of one kind carries.  Only the positions listed are read.
struct rsdkind {
    int16_t  sKind;       // the reply kind the handler names
    rsdfield arField[3];  // copied in this order; ucLength 0 ends the list
    int16_t  sAnswerZero; // the byte at RSD_ANSWER_AT is "0": this result (0: not looked at)
    int16_t  sAnswerX;    // ... "X": this result
    int16_t  sNotZeroZero; // the first field does not begin "00": this result (0: not looked at)
};

enum : uint8_t { RSD_ANSWER_AT = 7 }; // the one-byte answer of the password kinds

#define RSD_TO(field, at) static_cast<uint16_t>(offsetof(global, field) + (at))

static constexpr rsdkind arKinds[] = {
    {RSD_KIND_SIGNON,
     {{8, 6, RSD_TO(acRsdId, 0)}, {8, 6, RSD_TO(acRetStr, 0)}, {17, 32, RSD_TO(acRetStr, 6)}},
     0, 0, 0},
    {RSD_KIND_SETUP, {{7, 8, RSD_TO(acRetStr, 0)}, {16, 6, RSD_TO(acRsdId, 0)}}, 0, 0,
     RXR_RC_SETUP_DATA},
    {RSD_KIND_LOCAL_SIGNON, {}, RXR_RC_LOCAL_ZERO, RXR_RC_LOCAL_X, 0},
    {RSD_KIND_AUTH, {{8, 6, RSD_TO(acRsdId, 0)}, {18, 16, RSD_TO(acRsdMac, 0)}}, 0, 0, 0},
    {RSD_KIND_LOGON_AS_SUP, {}, RXR_RC_SUP_ZERO, RXR_RC_SUP_X, 0},
    {RSD_KIND_CHANGE_SP, {}, RXR_RC_SUP_ZERO, RXR_RC_SUP_X, 0},
    {RSD_KIND_CHANGE_UP, {}, RXR_RC_LOCAL_ZERO, RXR_RC_LOCAL_X, 0},
    {RSD_KIND_CHANGE_PSWD, {{8, 6, RSD_TO(acRsdId, 0)}, {17, 32, RSD_TO(acRetStr, 0)}}, 0, 0, 0},
};

#undef RSD_TO

// Whether a field and its NUL fit inside the one array of global it names.
static constexpr bool RsdFieldFits(const rsdfield &rField)
{
    struct span { size_t uAt, uSize; };
    const span arArrays[] = {{offsetof(global, acRsdId), sizeof global::acRsdId},
                             {offsetof(global, acRsdMac), sizeof global::acRsdMac},
                             {offsetof(global, acRetStr), sizeof global::acRetStr}};
    for (const span &rArray : arArrays)
        if (rField.usDest >= rArray.uAt && rField.usDest + rField.ucLength + 1u <= rArray.uAt + rArray.uSize)
            return true;
    return false;
}

// The highest offset from the ESC that a kind's decoding reads.
static constexpr int16_t RsdLastOffset(const rsdkind &rKind)
{
    int16_t sLast = rKind.sAnswerZero != 0 ? RSD_ANSWER_AT : 0;
    for (const rsdfield &rField : rKind.arField)
        if (rField.ucLength != 0 && rField.ucAt + rField.ucLength - 1 > sLast)
            sLast = static_cast<int16_t>(rField.ucAt + rField.ucLength - 1);
    return sLast;
}

static constexpr bool RsdKindsAreSound()
{
    for (const rsdkind &rKind : arKinds)
        for (const rsdfield &rField : rKind.arField)
            if (rField.ucLength != 0 && !RsdFieldFits(rField))
                return false;
    return true;
}
static_assert(RsdKindsAreSound(), "a reply field runs past the array of global it goes to");

static const rsdkind *RsdFindKind(int16_t sKind)
{
    for (const rsdkind &rKind : arKinds)
        if (rKind.sKind == sKind)
            return &rKind;
    return nullptr;
}

static int16_t RsdMapStatus(long lStatus)
{
    for (const rsdstatusmap &rMap : arStatusMap)
        if (rMap.lStatus == lStatus)
            return rMap.sResult;
    return RSD_RET_STATUS_1;
}

long RsdStatusOf(int16_t sResult)
{
    for (const rsdstatusmap &rMap : arStatusMap)
        if (rMap.sResult == sResult)
            return rMap.lStatus;
    return 0;
}

rsdreply RsdDecodeReply(const char *pcBuff, uint16_t cb, int16_t sKind)
{
    rsdreply rReply = {RSD_RET_NO_REPLY, false, nullptr, nullptr, RSD_BAD_NONE, 0};

    // Only the bytes in front of the first CR are this reply; whatever
    // stands at or behind it is not read as this one's.
    const char *pcCR = static_cast<const char *>(std::memchr(pcBuff, RSD_CR_CHAR, cb));
    if (pcCR == nullptr)
        return rReply;
    int16_t sEnd = static_cast<int16_t>(pcCR - pcBuff);

    int16_t sEsc = -1;
    for (int16_t i = 0; i <= RSD_ESC_LAST && i < sEnd; ++i) {
        if (pcBuff[i] == RSD_ESC_BYTE) {
            sEsc = i;
            break;
        }
    }
    rReply.eBad = RSD_BAD_NO_ESC;
    if (sEsc < 0)
        return rReply;
    rReply.eBad = RSD_BAD_NO_STATUS;
    if (sEsc + RSD_STATUS_END - 1 >= sEnd)
        return rReply;
    const char *pcReply = pcBuff + sEsc;
    rReply.eBad = RSD_BAD_NO_TILDES;
    if (pcReply[1] != '~' || pcReply[2] != '~')
        return rReply;
    rReply.eBad = RSD_BAD_NONE;

    // The status is read as a decimal number that ends at its third digit.
    char acStatus[RSD_STATUS_END - RSD_STATUS_AT + 1] = {};
    std::memcpy(acStatus, pcReply + RSD_STATUS_AT, RSD_STATUS_END - RSD_STATUS_AT);
    long lStatus = std::strtol(acStatus, nullptr, 10);
    rReply.lStatus = lStatus;
    if (lStatus != 0) {
        rReply.sResult = RsdMapStatus(lStatus);
        rReply.fTaken  = true;
        return rReply;
    }

    const rsdkind *prKind = RsdFindKind(sKind);
    if (prKind == nullptr) {
        rReply.sResult = RSD_RET_STATUS_1;
        return rReply;
    }
    if (sEsc + RsdLastOffset(*prKind) >= sEnd) {
        rReply.eBad = RSD_BAD_SHORT;
        return rReply;
    }

    rReply.sResult = RSD_RET_OK;
    rReply.fTaken  = true;
    rReply.prKind  = prKind;
    rReply.pcReply = pcReply;
    const char cAnswer = pcReply[RSD_ANSWER_AT];
    if (prKind->sAnswerZero != 0 && cAnswer == '0')
        rReply.sResult = prKind->sAnswerZero;
    else if (prKind->sAnswerX != 0 && cAnswer == 'X')
        rReply.sResult = prKind->sAnswerX;
    const rsdfield &rFirst = prKind->arField[0];
    if (prKind->sNotZeroZero != 0 &&
        (pcReply[rFirst.ucAt] != '0' || pcReply[rFirst.ucAt + 1] != '0'))
        rReply.sResult = prKind->sNotZeroZero;
    return rReply;
}

void RsdStoreFields(const rsdreply &rReply, global *prGlobal)
{
    if (rReply.prKind == nullptr)
        return;
    char *pcRecord = reinterpret_cast<char *>(prGlobal);
    for (const rsdfield &rField : rReply.prKind->arField) {
        if (rField.ucLength == 0)
            break;
        std::memcpy(pcRecord + rField.usDest, rReply.pcReply + rField.ucAt, rField.ucLength);
        pcRecord[rField.usDest + rField.ucLength] = '\0';
    }
}

// What the last reply wait came to.
static rsdoutcome rRsdLast = {RSD_END_SILENT, RSD_BAD_NONE, 0, 0};

rsdoutcome RsdLastOutcome() { return rRsdLast; }

// Collects bytes until the buffer holds a CR: RSD_RET_NO_REPLY when the
// goal passes first, the turn is interrupted, or the line hangs up without
// one; else RSD_RET_OK and *pusTotal the count collected.  A pass sleeps in
// ReadComPort until something comes or the goal passes, so that the passes
// (and their traces) are as many as the pieces the reply comes in.  Which
// of these it was goes into rRsdLast.
static int16_t RsdCollect(char *pcBuff, uint16_t *pusTotal)
{
    uint16_t total   = 0;
    int16_t  sResult = RSD_RET_OK;
    bool     fDown   = false;

    RxrTrace(szModule, __LINE__, "Time is %l", GetTickCount());
    // The device's ten seconds start once it has the whole command: on a
    // slow line the tty may still hold much of it when its write returns.
    uint32_t Goal = ComCommandLeft() + RSD_REPLY_LIMIT_MS;
    RxrTrace(szModule, __LINE__, "Goal is %l", Goal);
    ComReplyWait(Goal);

    // The buffer's last byte is never filled: 255 bytes is the longest reply.
    while (std::memchr(pcBuff, RSD_CR_CHAR, total) == nullptr && sResult == RSD_RET_OK) {
        uint16_t usRoom = static_cast<uint16_t>(RXR_COMM_BUFF_SIZE - 1 - total);
        if (usRoom > 0) {
            int16_t sRead = ReadComPort(pcBuff + total, static_cast<int16_t>(usRoom));
            if (sRead > 0)
                total = static_cast<uint16_t>(total + (sRead < usRoom ? sRead : usRoom));
        } else {
            // A full buffer without a CR can no longer become a reply; it
            // fails at the goal like silence, without spinning until then.
            TickWaitPast(Goal);
        }
        RxrTrace(szModule, __LINE__, "Total is %i", total);
        bool fCR = std::memchr(pcBuff, RSD_CR_CHAR, total) != nullptr;
        if (TickPassed(Goal)) {
            sResult       = RSD_RET_NO_REPLY;
            rRsdLast.eEnd = fCR ? RSD_END_LATE : total > 0 ? RSD_END_NO_CR : RSD_END_SILENT;
        // The user wants the call to end now: the reply is not waited for.
        } else if (Win16Interrupted() && !fCR) {
            RxrTrace(szModule, __LINE__, "Interrupted");
            sResult       = RSD_RET_NO_REPLY;
            rRsdLast.eEnd = RSD_END_INTERRUPTED;
        // A line that has hung up brings nothing more: what came before is
        // all there is, and without its CR it is no reply.
        } else if (ComLineDown() && !fCR) {
            sResult       = RSD_RET_NO_REPLY;
            fDown         = true;
            rRsdLast.eEnd = RSD_END_HUNG_UP;
        }
    }
    ComReplyWaitEnd();
    // Without its reply the exchange is over, but the device may still
    // answer: the line owes that answer to nobody.
    if (sResult != RSD_RET_OK && !fDown)
        ComReplyMissed(Goal);
    *pusTotal = total;
    return sResult;
}

// A reply carries codes and answers.  Once its fields are in global the
// buffer is wiped, whatever the outcome: every reply is collected from the
// buffer's first byte and nothing reads what an earlier one left, so a
// copy there would only linger for a core dump to find.
int16_t RxrGetRSDRet(int16_t sKind)
{
    global  *prGlobal = RxrGlobal();
    uint16_t total    = 0;
    rRsdLast          = rsdoutcome{RSD_END_REPLY, RSD_BAD_NONE, 0, 0};
    int16_t  sResult  = RsdCollect(prGlobal->gpcCommBuff, &total);
    rRsdLast.usBytes  = total;
    if (sResult == RSD_RET_OK) {
        // The device answered, whether or not the reply reads well.
        ComReplyTaken();
        rsdreply rReply = RsdDecodeReply(prGlobal->gpcCommBuff, total, sKind);
        RsdStoreFields(rReply, prGlobal);
        sResult = rReply.sResult;
        rRsdLast.eBad    = rReply.eBad;
        rRsdLast.lStatus = rReply.lStatus;
    }
    explicit_bzero(prGlobal->gpcCommBuff, RXR_COMM_BUFF_SIZE);
    return sResult;
}
