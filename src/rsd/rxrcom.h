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
// The writes that follow, until ComFrameEnds, are one frame: the device is
// inside it from its first byte on, and takes no other command before its
// trailer.
void    ComFrameBegins();
// Writes the frame's trailer, paced as its blocks are, but also when the
// turn was interrupted (the pause is cut short, the trailer still goes):
// true once it went whole, and the frame's reply is then the one the line
// waits for.  A frame of which nothing went needs no trailer (false); one
// whose trailer the line did not take stays open, and the next command
// closes it first.  A line that hung up starts afresh, inside no frame.
bool    ComFrameEnds();
// Readies the line for the next command, and says whether it may go.  A
// line that has hung up is opened again first, on the same port with the
// same settings, and only onto the same device (while the device is away
// this fails, and the line stays down).  A frame the last command left
// open is closed.  Then, so that the reply read after the next command is
// that command's own and no other's:
//   - while the line owes a reply (see ComReplyMissed), it waits for that
//     reply, no longer than this call's own ten seconds; when it comes it
//     is thrown away with whatever follows until the line is quiet, and
//     the command may go; when it does not, the command may not go (the
//     call gives no reply), and the reply stays owed until twenty seconds
//     after its command left the line;
//   - what waits in the input queue is thrown away.
// False when the command is not to be written: the running turn was
// interrupted, or the owed reply did not come.
bool    ComFlushIn();
// The reply reader took a reply frame (a CR came): the answer to its
// command, whatever it says.
void    ComReplyTaken();
// When the command written last has left the line: the tick count by which
// its last byte is sent, now once it has.  The reply is due ten seconds
// after that, however long the line takes to carry the command.
uint32_t ComCommandLeft();
// The reader waits for a reply due by ulGoal: ReadComPort sleeps until a
// byte comes, the goal passes, the line hangs up or the turn is
// interrupted, until ComReplyWaitEnd.
void    ComReplyWait(uint32_t ulGoal);
void    ComReplyWaitEnd();
// The reply due by ulGoal did not come (the reader gave up at the goal, or
// was interrupted): the line owes it, and the next command waits for it
// first, until ten seconds after ulGoal, twenty after its command left.
// Nothing is owed for a command of which nothing was written, nor on a
// line that hung up.
void    ComReplyMissed(uint32_t ulGoal);
// The process that drove the line is gone: nothing is owed any more, and
// the line has no port until the next process opens one.
void    ComForget();
// The line has hung up (the device went away) and is not open again: no
// reply can come, and ComWrt writes nothing, until ComFlushIn reopens it.
bool    ComLineDown();
// The last ComWrt did not hand all of its bytes to the port.
bool    ComWriteFailed();
