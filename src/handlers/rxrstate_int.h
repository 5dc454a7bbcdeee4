// What the message handlers share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rxrcontract.h>

#include "host/host.h"
#include "process/global.h"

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
// interrupted before the command was written: nothing was, and the
// exchange fails without a reply.
bool RxrSendCommand(const char *pcCmd, int16_t sLen);

// Stores what a reply reader's result means for a request in lReturn: no
// valid reply is 21, a status's result or a kind's answer stands as it is,
// and a good reply gives lGood (RXR_RC_OK leaves the 0 the function stored
// before it queued the request).  True for a good reply.
bool RxrStoreResult(int16_t sResult, int32_t lGood);

// The time stamp and the session key as the commands carry them, copied
// bounded out of the state record: a value without its NUL cannot overrun
// a command.  The copies are secrets, wiped once the command is formatted.
struct rxrkeys {
    char acTimeStamp[sizeof global::acTimeStamp]; // NUL-terminated
    char acSessKey[sizeof global::acSessKey];     // NUL-terminated
};

// Fills *prKeys from the state record.
void RxrCopyKeys(rxrkeys *prKeys);
