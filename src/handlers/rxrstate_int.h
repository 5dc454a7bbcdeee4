// What the message handlers share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rxrcontract.h>

#include "host/host.h"
#include "process/global.h"
#include "process/rxrreasons.h"

// The handlers' kernel calls name this module.
extern const char szRxrStateModule[];

// Bytes of a payload field that the message really carries: a sender may
// give a shorter payload than the record declares.
size_t RxrFieldAvail(const msgheader *prMsg, const void *pvField, size_t cbField);

// Copies a text of at most cbSrc bytes into a field of cbDst bytes:
// at most cbDst - 1 characters, up to the first NUL, always
// NUL-terminated, the rest of the field cleared.
void RxrCopyText(char *pcDst, size_t cbDst, const char *pcSrc, size_t cbSrc);

// Starts an exchange with the device: what an earlier, late reply left in
// the input queue is thrown away (a reply the line owes is waited for
// first), then the command is written.  False when the turn was
// interrupted before the command was written, or the reply owed did not
// come: nothing was written, the exchange fails without a reply, and the
// call's reason says which.
bool RxrSendCommand(const char *pcCmd, int16_t sLen);

// The reasons of an exchange that gave no good reply, put into *prNote
// (the call's, or a served request's):
//   - the command did not go (ComFlushIn said no): interrupted, or the
//     reply owed did not come;
void RxrNotSentWhy(rxrwhynote *prNote);
//   - a write of it failed: interrupted, the line down (and why it cannot
//     be opened), or the line did not take it;
void RxrWriteWhy(rxrwhynote *prNote);
//   - the reply reader's result sResult, other than RSD_RET_OK, after it
//     ran: the device's status or answer, or how its wait ended as its
//     record says (silence, no CR, a frame that is no reply), a line that
//     went down or did not take the command.
void RxrReplyWhy(rxrwhynote *prNote, int16_t sResult);

// Stores what a reply reader's result means for a request in lReturn: no
// valid reply is 21, a status's result or a kind's answer stands as it is,
// and a good reply gives lGood (RXR_RC_OK leaves the 0 the function stored
// before it queued the request).  True for a good reply.
bool RxrStoreResult(int16_t sResult, int32_t lGood);

// Collects the reply of kind sKind (RxrGetRSDRet); the reason of a
// failure goes into the call's note.
int16_t RxrAwaitReply(int16_t sKind);

// The time stamp and the session key as the commands carry them, copied
// bounded out of the state record: a value without its NUL cannot overrun
// a command.  The copies are secrets, wiped once the command is formatted.
struct rxrkeys {
    char acTimeStamp[sizeof global::acTimeStamp]; // NUL-terminated
    char acSessKey[sizeof global::acSessKey];     // NUL-terminated
};

// Fills *prKeys from the state record.
void RxrCopyKeys(rxrkeys *prKeys);
