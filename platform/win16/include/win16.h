// The Windows 3.x services that the system calls, over POSIX.
//
// Communications: "COM1" to "COM4" name the ttys given by the environment
// variables QVTRXR_COM1 .. QVTRXR_COM4, else /dev/ttyS0 .. /dev/ttyS3.
// Results follow Windows 3.x: a non-negative identifier or count, or a
// negative IE_* / error code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

// ---- communications ---------------------------------------------------------

// Error codes of OpenComm.
enum : int16_t {
    IE_BADID    = -1,  // not a device name this platform knows
    IE_OPEN     = -2,  // already open, here or by another program
    IE_NOPEN    = -3,  // not open
    IE_MEMORY   = -4,  // no identifier or queue could be had
    IE_DEFAULT  = -5,  // the device could not be opened for another reason
    IE_HARDWARE = -10, // the device is not present or is not a serial line
    IE_BYTESIZE = -11, // unsupported byte size
    IE_BAUDRATE = -12, // unsupported baud rate
};

// Parity values of the DCB.
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
// Stop-bit values of the DCB.
enum : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

// Error bits that GetCommError returns.
enum : uint16_t {
    CE_RXOVER   = 0x0001, // input queue overflow
    CE_OVERRUN  = 0x0002, // character lost
    CE_RXPARITY = 0x0004, // parity error
    CE_FRAME    = 0x0008, // framing error
    CE_BREAK    = 0x0010, // break detected
    CE_TXFULL   = 0x0100, // output queue full
    CE_IOE      = 0x0400, // the line failed (read or write error, hang-up)
    CE_MODE     = 0x8000, // bad identifier
};

// The device control block: the line settings of one port.
struct DCB {
    int16_t  Id;           // identifier of the port: BuildCommDCB puts in that of the
                           // named port when it is open here, else 0
    uint16_t BaudRate;     // bits per second
    uint8_t  ByteSize;     // data bits, 5 to 8
    uint8_t  Parity;       // NOPARITY ...
    uint8_t  StopBits;     // ONESTOPBIT ...
    uint8_t  fOutX;        // XON/XOFF flow control of what is sent
    uint8_t  fInX;         // XON/XOFF flow control of what is received
    uint8_t  fOutxCtsFlow; // CTS flow control of what is sent
    uint8_t  fRtsflow;     // RTS flow control of what is received
    char     XonChar;      // XON character
    char     XoffChar;     // XOFF character
};

// The queue counters of one port.
struct COMSTAT {
    uint8_t  status;   // not used on this platform: 0
    uint16_t cbInQue;  // bytes waiting to be read
    uint16_t cbOutQue; // bytes still to be sent
};

// How long WriteComm waits for room in the tty's buffer without any byte
// leaving before it gives up.
constexpr int WIN16_WRITE_STALL_MS = 2000;

// "COM1" .. "COM4" (the letters in either case): an identifier above 0,
// not handed out again before the 16-bit count has gone round (skipping the
// ports still open), or IE_BADID (another name),
// IE_HARDWARE (no such device, or not a tty), IE_OPEN (open already, here
// or by another program), IE_DEFAULT.  The path is walked as every name
// from outside is (namewalk.h): a symbolic link is followed only when it
// belongs to this user or to root, and the tty at the end is taken only
// when it does; anything else is refused (IE_DEFAULT) before it is opened.
// Only a character device is opened.  The line is raw at open, its input
// emptied.  The port keeps a receive queue of cbInQueue bytes (at least one)
// in front of the tty's own; the tty's output queue is the output queue.
// Why an open failed is kept for Win16CommOpenFailure.
int16_t OpenComm(const char *lpszDevControl, uint16_t cbInQueue, uint16_t cbOutQueue);
// "COMn:baud,parity,data,stop[,x|p]", as MODE takes it: parity n/e/o/m/s,
// data bits 5 to 8, stop bits 1, 1.5 or 2; "x" asks for XON/XOFF, "p" for
// RTS/CTS flow control, no fifth field for none; a baud rate may be given by
// its first two digits ("96").  0, or -1 for a string it cannot read.
int16_t BuildCommDCB(const char *lpszDef, DCB *lpdcb);
// Applies the DCB to the port lpdcb->Id: 0, or IE_BADID, IE_NOPEN,
// IE_BAUDRATE, IE_BYTESIZE, IE_DEFAULT (settings the line cannot take),
// IE_HARDWARE.
int16_t SetCommState(const DCB *lpdcb);
// Queues all bytes (waiting, bounded, for room) and returns that count.  On
// failure -(bytes queued), or -1 when none were, and CE_IOE is set.  A line
// that has hung up takes nothing.
int16_t WriteComm(int16_t idComDev, const void *lpvBuf, int16_t cbWrite);
// Reads what is waiting, never blocks: the count, 0 when nothing waits,
// negative on failure (CE_IOE is set).  What the receive queue holds comes
// first, also after a hang-up; the tty is read only when the queue is
// empty.  Bytes read out of the queue are wiped there.
int16_t ReadComm(int16_t idComDev, void *lpvBuf, int16_t cbRead);
// Fills the queue counters (lpStat may be null) and returns and clears the
// error bits (CE_MODE for a port that is not open).  While the port has an
// input goal (Win16CommInputGoal) and no byte is waiting, it first sleeps
// with Win16CommWait until one comes, the goal passes, the line hangs up or
// the running turn is interrupted; without a goal it does not wait.  What
// came is moved into the receive queue, and cbInQue counts the queue.  Once
// the line has hung up every call answers CE_IOE.
int16_t GetCommError(int16_t idComDev, COMSTAT *lpStat);
// 0, or IE_BADID / IE_NOPEN for an identifier that is not open.  The
// receive queue is wiped.  The tty gets back the settings that OpenComm
// found on it.
int16_t CloseComm(int16_t idComDev);

// Not of Windows 3.x: what this platform can say about a line.

// Why the last OpenComm of this process failed, for a person to act on:
// the port, the device path and where it came from, and the system's
// reason, such as "COM1 = /dev/ttyUSB0 (QVTRXR_COM1): no such file"; the
// reasons are no such file; permission denied, with the tty's group when
// the user is not in it; not a tty, with what the path is instead; in use,
// with the pid that holds the lock where the lock shows it.  Copied
// NUL-terminated, cut to cbText - 1 characters; the length copied, 0 when
// the last OpenComm succeeded or none was made.
int16_t Win16CommOpenFailure(char *lpszText, uint16_t cbText);
// 1 once the line has hung up: the device went away (a USB adapter
// pulled, the far end of a pseudo-terminal closed).  The port stays open,
// but nothing passes on it again: it must be closed and opened anew, and
// the same path may then lead to the device again.  0 while the line is
// up; IE_BADID / IE_NOPEN for an identifier that is not open.  Never waits.
int16_t Win16CommHungUp(int16_t idComDev);

// What identifies the tty behind a port, recorded when OpenComm opened it:
// where the path came from, the path (resolved then, once), and the device
// found there.  A plain record: the system keeps it across a hang-up to
// open the same line again.
enum : uint16_t { WIN16_COMM_PATH_MAX = 4096, WIN16_COMM_USBID_MAX = 128 };
struct COMMTTY {
    int16_t  nPort;                        // 1 to 4: which COMn; 0 in a record never filled
    uint8_t  fFromEnv;                     // the path came from QVTRXR_COMn, not the default
    char     szPath[WIN16_COMM_PATH_MAX];  // the path, as given (a link stays a link)
    uid_t    uid;                          // the tty's owner
    gid_t    gid;                          // its group
    mode_t   mode;                         // its permission bits
    uint32_t ulKind;                       // the kind of device: its major number, one
                                           // for all pseudo-terminal slaves
    uint8_t  fPty;                         // a pseudo-terminal slave
    uint64_t ullRdev;                      // its device number
    char     szUsbId[WIN16_COMM_USBID_MAX]; // the USB adapter and port sysfs names for it,
                                           // "" where sysfs names none
    uint8_t  fViaLink;                     // the path led through a symbolic link
    uint64_t ullLinkDev;                   // the last link it led through: its file
    uint64_t ullLinkIno;                   // system, inode and change time (ns)
    int64_t  llLinkChangeNs;
};
// The record of the port idComDev: 0, or IE_BADID / IE_NOPEN.
int16_t Win16CommTty(int16_t idComDev, COMMTTY *lprTty);
// "COM1 = /dev/ttyUSB0 (QVTRXR_COM1)", or "(the default; QVTRXR_COM1 is not
// set)": the port, its path and what chose it.  Copied and cut as
// Win16CommOpenFailure does; the length copied.
int16_t Win16CommDescribe(const COMMTTY *lprTty, char *lpszText, uint16_t cbText);
// Opens a port again on the path of lprTty (no environment is read), as
// OpenComm does, but only onto the device that was set up: the same kind of
// device, owner and group, writable by nobody the recorded one was not
// writable by, and then
//   - a pseudo-terminal, which never comes back once its far end has
//     closed (its /dev/pts name may go to another), only behind a link made
//     anew since the set-up (the owner's link pointed at the device's new
//     one); one named by its /dev/pts name is never opened again;
//   - a USB adapter (sysfs names one above the tty) only with the same
//     vendor, product, serial number and interface;
//   - any other device only with the same device number.
// Another tty is not opened at all: nothing is read from it, written to it
// or set on it.  IE_HARDWARE, as for a device that is not there, and
// Win16CommOpenFailure says what differs (the owner found, the owner
// expected ...).  A new identifier, or the codes of OpenComm.
int16_t Win16ReopenComm(const COMMTTY *lprTty, uint16_t cbInQueue, uint16_t cbOutQueue);
// When what has been written to the port will have left the line: in
// *lpulTick the tick count by which its last byte will have been sent, and
// never one earlier than now.  A driver that counts its output queue
// (TIOCOUTQ) says what it still holds, and the hardware behind it may hold
// a little more.  One that does not (a pseudo-terminal reads 0 there,
// however much it holds) is taken to hold everything written since the line
// was last known to be empty, crossing at the line's speed and framing
// (1.04 ms a byte at 9600 8N1), but never more than a tty takes before its
// writer must wait.  The driver is asked only once it has counted bytes in
// its queue.  0, or IE_BADID / IE_NOPEN (*lpulTick is then now).
int16_t Win16CommSentBy(int16_t idComDev, uint32_t *lpulTick);
// The far end has everything written so far (it answered the last of it):
// none of it is on its way any more.  0, or IE_BADID / IE_NOPEN.
int16_t Win16CommOutputArrived(int16_t idComDev);
// What ended a Win16CommWait.
enum : int16_t {
    WIN16_WAIT_GOAL        = 0, // the tick count passed the goal
    WIN16_WAIT_INPUT       = 1, // input waits on the port
    WIN16_WAIT_HUNGUP      = 2, // the line hung up
    WIN16_WAIT_INTERRUPTED = 3, // the running turn was interrupted (Win16Interrupted)
};
// What else may end a Win16CommWait.
enum : uint16_t { WIN16_WAKE_INPUT = 0x0001 };

// The one wait of this platform.  Sleeps, without waking on any period,
// until TickPassed(ulGoal), the line hangs up, input waits on the port (only
// with WIN16_WAKE_INPUT in fsWake: a byte in the receive queue or in the
// tty), or the running turn is interrupted: a WIN16_WAIT_* code for
// whichever came first.  idComDev 0 waits for the goal and the interrupt
// alone; IE_BADID / IE_NOPEN for another identifier that is not open.  The
// wait takes nothing from the line and changes no state of the port.
int16_t Win16CommWait(int16_t idComDev, uint32_t ulGoal, uint16_t fsWake);
// Gives the port an input goal: from now on a GetCommError that finds no
// byte waiting sleeps until one comes or the goal passes (see there).
// Win16CommNoInputGoal takes it away; a port has none after OpenComm.  0,
// or IE_BADID / IE_NOPEN.
int16_t Win16CommInputGoal(int16_t idComDev, uint32_t ulGoal);
int16_t Win16CommNoInputGoal(int16_t idComDev);


// ---- time ----------------------------------------------------------------------

// Milliseconds of CLOCK_MONOTONIC, modulo 2 to the 32nd.
uint32_t GetTickCount();
// True once the tick count is past ulGoal: a signed difference, so the
// answer stays right across the wrap of the 32-bit count.
bool TickPassed(uint32_t ulGoal);
// Waits, without spinning, until TickPassed(ulGoal): true, or false when the
// running turn was interrupted first (Win16CommWait with no port).
bool TickWaitPast(uint32_t ulGoal);

// ---- text formatting ---------------------------------------------------------------

// Windows' wsprintf: %s (with '-' and a width), %c, %i/%d/%u/%x/%X as
// 16-bit values, %li/%ld/%lu/%lx as 32-bit values, and %l with no
// conversion letter as an unsigned 32-bit decimal.  Writes at most 1024
// characters and the NUL, and returns the count written without the NUL.
int wsprintf(char *lpszOut, const char *lpszFormat, ...);
int wvsprintf(char *lpszOut, const char *lpszFormat, va_list vaArgs);

// ---- the local heap ----------------------------------------------------------------

typedef uint16_t HLOCAL; // 0 is no handle

enum : uint16_t {
    LMEM_FIXED    = 0x0000,
    LMEM_ZEROINIT = 0x0040,
    LPTR          = LMEM_FIXED | LMEM_ZEROINIT,
};

// Blocks never move.  A block has exactly cbBytes usable bytes (so memory
// checkers see an overrun); without LMEM_ZEROINIT its bytes are not 0.  The
// handle is 0 when no block could be had.
HLOCAL   LocalAlloc(uint16_t fuFlags, uint16_t cbBytes);
void    *LocalLock(HLOCAL hloc);   // the block's address; null for a handle not live
int      LocalUnlock(HLOCAL hloc); // non-zero while the block stays locked
HLOCAL   LocalHandle(const void *pvMem); // 0 for an address not handed out
HLOCAL   LocalFree(HLOCAL hloc);         // 0 on success, the handle on failure
size_t   LocalBlockCount();              // blocks allocated and not yet freed

// ---- pointers ------------------------------------------------------------------------

// Non-zero unless lp designates a live process node of the kernel and cb
// does not exceed the size of one.
int IsBadWritePtr(const void *lp, uint32_t cb);

// ---- test seam -----------------------------------------------------------------------

// The system calls the comm and time functions make.  Tests replace entries to make
// them fail as the OS would (EIO, EAGAIN, short counts) on a real tty, or
// to run them on a clock of their own.
struct Win16SysCalls {
    int     (*open)(const char *path, int flags, mode_t mode);
    int     (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    int     (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
    int     (*ioctl)(int fd, unsigned long request, void *arg);
    int     (*flock)(int fd, int operation);
    int     (*tcgetattr)(int fd, struct termios *t);
    int     (*tcsetattr)(int fd, int actions, const struct termios *t);
    // GetTickCount's clock: a test may move it, e.g. to just before the
    // wrap of the 32-bit count.
    int     (*clock_gettime)(clockid_t clock, struct timespec *ts);
    // Every sleep of the comm and time functions that has no descriptor to
    // poll (TickWaitPast without a wake descriptor, the write stall): a
    // test's clock may move instead of waiting.  Waits on a descriptor go
    // through poll, with the time left to their goal as its timeout.
    int     (*sleep)(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem);
};

// The calls in use; tests change entries and restore them with
// Win16ResetSysCalls.
Win16SysCalls &Win16Sys();
void           Win16ResetSysCalls();

// ---- interruption ----------------------------------------------------------------------

// How the host ends the waits of this platform early (the user pressed
// Ctrl-C).  Every wait (Win16CommWait, and so GetCommError's input wait and
// TickWaitPast, and WriteComm's wait for room) also polls wakeFd(); when it
// finds it readable it asks interrupted(): true ends the wait at once,
// reported as interruption; false means the descriptor was readable for
// another reason, and that wait polls it no more.  A wait that begins while
// interrupted() is true ends at once.  The host fills the table at run time;
// by default there is no descriptor (-1) and no interruption.
struct Win16WaitHooks {
    int  (*wakeFd)();      // readable when the current wait must end early; -1 for none
    bool (*interrupted)(); // true once the running turn has been interrupted
};

// The hooks in use; Win16ResetWaitHooks restores the defaults.
Win16WaitHooks &Win16Hooks();
void            Win16ResetWaitHooks();
// Whether the running turn has been interrupted: what interrupted() says.
bool Win16Interrupted();
