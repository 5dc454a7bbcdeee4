// What the message handlers share among themselves.
#pragma once

#include <cstddef>

#include <rxrcontract.h>

#include "host/host.h"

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
