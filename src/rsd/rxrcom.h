// The serial port driver: the one COM port on which the RSD hangs.
#pragma once

#include "host/host.h"

enum : uint16_t {
    RXR_COM_INQUEUE  = 256,  // input queue size given to OpenComm
    RXR_COM_OUTQUEUE = 2048, // output queue size given to OpenComm
    RXR_COM_NAME_MAX = 5,    // longest port name the control string has room for
};

// Opens the line on the port (at most RXR_COM_NAME_MAX characters) and
// stores the identifier in the process's global record: the identifier, or
// the platform's error code.
int16_t OpenCom(const char *gpcCommPort);
// Closes the port the process's global record holds (ComClose).
void    CloseCom();
// Closes the port sIdComDev; a failure is traced, nothing else changes.
// The tear-down closes by the identifier of the process it takes down.
void    ComClose(int16_t sIdComDev);
void    ComWrt(const char *gpcData, int16_t sLen);
int16_t ReadComPort(char *gpcData, int16_t sLen);
// Readies the line for the next exchange.  A line that has hung up is
// opened again first, on the same port with the same settings (while the
// device is away this fails, and the line stays down).  Then what waits in
// the input queue is thrown away, so that the reply read after the next
// command belongs to that command and not to an earlier one that was
// answered too late.  Right after a reply that was taken whole nothing can
// be waiting, and nothing is read.  While the line owes a reply (see
// ComReplyMissed) it first waits for that reply, until a guard time after
// the goal it was due by, and throws it away with whatever follows until
// the line is quiet.  False when the running turn was interrupted: the next
// command is not to be written.
bool    ComFlushIn();
// The reply reader took a whole reply frame, the answer to its command.
void    ComReplyTaken();
// The reader waits for a reply due by ulGoal: ReadComPort sleeps until a
// byte comes, the goal passes, the line hangs up or the turn is
// interrupted, until ComReplyWaitEnd.
void    ComReplyWait(uint32_t ulGoal);
void    ComReplyWaitEnd();
// The reply due by ulGoal did not come (the reader gave up at the goal, or
// was interrupted): the line owes it, and the next command waits for it
// first.  Nothing is owed for a command that was not written, on a line
// that hung up, or by a device that let the last guard pass in silence
// and has sent nothing since.
void    ComReplyMissed(uint32_t ulGoal);
// The process that drove the line is gone: nothing is owed any more, and
// the line has no port until the next process opens one.
void    ComForget();
// The line has hung up (the device went away) and is not open again: no
// reply can come, and ComWrt writes nothing, until ComFlushIn reopens it.
bool    ComLineDown();
// The last ComWrt did not hand all of its bytes to the port.
bool    ComWriteFailed();
