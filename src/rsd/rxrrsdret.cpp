// The RSD reply reader: collects one reply into the process's reply buffer,
// checks its frame, maps the device status and decodes the data fields of
// the reply kind into the global record.
#include "rsd/rxrrsdret.h"

#include <cstdlib>
#include <cstring>

#include "host/rxrtrace.h"
#include "process/global.h"
#include "rexx/rxrcodes.h"
#include "rsd/rxrcom.h"

// The reader's traces name the module of the process routines, as they
// always have.
static const char szModule[] = "rxrsrv";

enum : char {
    RSD_ESC_CHAR = 0x1b,
    RSD_CR_CHAR  = 0x0d,
};

enum : int16_t {
    RSD_NO_REPLY  = -1, // no valid reply
    RSD_ESC_LAST  = 10, // the ESC may be preceded by at most this many bytes
    RSD_STATUS_AT = 3,  // device status: three digits from here
    RSD_STATUS_END = 6, // the status field is cut here before it is read
};

// Device status and the result it stands for; any other status gives 1.
struct rsdstatusmap {
    long    lStatus; // status as the device sends it
    int16_t sResult; // result of the reader
};

static const rsdstatusmap arStatusMap[] = {
    {1, 1}, {2, 2}, {3, 3}, {10, 4}, {13, 5}, {16, 6}, {20, 7}, {80, 8}, {81, 9},
};

// The highest offset from the ESC that a kind's decoding reads, or -1 for
// a kind that is not known.
static int16_t RsdLastOffset(int16_t cmd)
{
    switch (cmd) {
    case RSD_KIND_SIGNON:       return 48;
    case RSD_KIND_SETUP:        return 21;
    case RSD_KIND_LOCAL_SIGNON:
    case RSD_KIND_CHANGE_UP:    return 7;
    case RSD_KIND_AUTH:         return 33;
    case RSD_KIND_LOGON_AS_SUP:
    case RSD_KIND_CHANGE_SP:    return 7;
    case RSD_KIND_CHANGE_PSWD:  return 48;
    default:                    return -1;
    }
}

// Copies usLen reply bytes into a field and ends them with a NUL.
static void RsdCopyField(char *pcField, const char *pcReply, uint16_t usLen)
{
    std::memcpy(pcField, pcReply, usLen);
    pcField[usLen] = '\0';
}

static int16_t RsdReadReply(int16_t cmd)
{
    global *prGlobal = RxrGlobal();
    char   *pcBuff   = prGlobal->gpcCommBuff;
    uint16_t total   = 0;
    int16_t  sResult = 0;

    RxrTrace(szModule, __LINE__, "Time is %l", GetTickCount());
    uint32_t Goal = GetTickCount() + RSD_REPLY_LIMIT_MS;
    RxrTrace(szModule, __LINE__, "Goal is %l", Goal);

    // One byte of the buffer stays free for the NUL put behind the reply.
    while (std::memchr(pcBuff, RSD_CR_CHAR, total) == nullptr && sResult == 0) {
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
        if (TickPassed(Goal))
            sResult = RSD_NO_REPLY;
        // A line that has hung up brings nothing more: what came before is
        // all there is, and without its CR it is no reply.
        else if (ComLineDown() && std::memchr(pcBuff, RSD_CR_CHAR, total) == nullptr)
            sResult = RSD_NO_REPLY;
    }
    if (sResult != 0)
        return sResult;

    // The buffer is not cleared between replies, so only the bytes in
    // front of the first CR are this reply; a position at or behind the CR
    // holds an earlier reply's leftovers and is never read as this one's.
    const char *pcCR = static_cast<const char *>(std::memchr(pcBuff, RSD_CR_CHAR, total));
    int16_t     sEnd = static_cast<int16_t>(pcCR - pcBuff);

    int16_t sEsc = -1;
    for (int16_t i = 0; i <= RSD_ESC_LAST && i < sEnd; ++i) {
        if (pcBuff[i] == RSD_ESC_CHAR) {
            sEsc = i;
            break;
        }
    }
    if (sEsc < 0 || sEsc + RSD_STATUS_END - 1 >= sEnd)
        return RSD_NO_REPLY;
    const char *pcReply = pcBuff + sEsc;
    if (pcReply[1] != '~' || pcReply[2] != '~')
        return RSD_NO_REPLY;

    // The ESC sits at offset 10 at the latest, so the status cut and every
    // field read (offset 48 at most) stay far inside the 256-byte buffer.
    pcBuff[sEsc + RSD_STATUS_END] = '\0';
    long lStatus = std::strtol(pcReply + RSD_STATUS_AT, nullptr, 10);
    if (lStatus != 0) {
        ComReplyTaken();
        sResult = 1;
        for (const rsdstatusmap &rMap : arStatusMap) {
            if (rMap.lStatus == lStatus) {
                sResult = rMap.sResult;
                break;
            }
        }
        return sResult;
    }

    int16_t sLast = RsdLastOffset(cmd);
    if (sLast < 0)
        return 1;
    if (sEsc + sLast >= sEnd)
        return RSD_NO_REPLY; // too short for the fields of its kind
    ComReplyTaken();

    pcBuff[total] = '\0';
    switch (cmd) {
    case RSD_KIND_SIGNON:
        RsdCopyField(prGlobal->acRsdId, pcReply + 8, 6);
        std::memcpy(prGlobal->acRetStr, pcReply + 8, 6);
        RsdCopyField(prGlobal->acRetStr + 6, pcReply + 17, 32);
        break;
    case RSD_KIND_SETUP:
        RsdCopyField(prGlobal->acRetStr, pcReply + 7, 8);
        RsdCopyField(prGlobal->acRsdId, pcReply + 16, 6);
        if (prGlobal->acRetStr[0] != '0' || prGlobal->acRetStr[1] != '0')
            sResult = RXR_RC_SETUP_DATA;
        break;
    case RSD_KIND_LOCAL_SIGNON:
    case RSD_KIND_CHANGE_UP:
        if (pcReply[7] == '0')
            sResult = RXR_RC_LOCAL_ZERO;
        else if (pcReply[7] == 'X')
            sResult = RXR_RC_LOCAL_X;
        break;
    case RSD_KIND_AUTH:
        RsdCopyField(prGlobal->acRsdId, pcReply + 8, 6);
        RsdCopyField(prGlobal->acRsdMac, pcReply + 18, 16);
        break;
    case RSD_KIND_LOGON_AS_SUP:
    case RSD_KIND_CHANGE_SP:
        if (pcReply[7] == '0')
            sResult = RXR_RC_SUP_ZERO;
        else if (pcReply[7] == 'X')
            sResult = RXR_RC_SUP_X;
        break;
    case RSD_KIND_CHANGE_PSWD:
        RsdCopyField(prGlobal->acRsdId, pcReply + 8, 6);
        RsdCopyField(prGlobal->acRetStr, pcReply + 17, 32);
        break;
    }
    return sResult;
}

// A reply carries codes and answers.  Once its fields are in global the
// buffer is wiped, whatever the outcome: every reply is collected from the
// buffer's first byte and nothing reads what an earlier one left, so a
// copy there would only linger for a core dump to find.
int16_t RxrGetRSDRet(int16_t cmd)
{
    int16_t sResult = RsdReadReply(cmd);
    explicit_bzero(RxrGlobal()->gpcCommBuff, RXR_COMM_BUFF_SIZE);
    return sResult;
}
