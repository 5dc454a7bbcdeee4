// The communications functions of Windows 3.x over a POSIX tty.
//
// One caller at a time (the host lets one runner into the system at a
// time, and the system has no threads of its own), so the port table is
// not locked.

#include "win16.h"
#include "win16test.h"

#include "commtty.h"
#include "commwhy.h"
#include "commwire.h"
#include "namewalk.h"
#include "sleep.h"
#include "wait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The port's receive queue, as a Windows comm driver keeps one: GetCommError
// moves what the tty holds into it with the one read that also counts it,
// and ReadComm serves it before it reads the tty again.  Bytes leave it in
// the order they came; what does not fit waits in the tty.
struct InQueue {
    std::vector<unsigned char> ab; // room for the queue size given to OpenComm
    size_t                     iHead = 0;
    size_t                     cb = 0;
};

// The tty a port was opened on: the path as it was resolved then, and what
// the device there was.
struct PortTty {
    std::string sPath;
    bool        fFromEnv = false;
    TtyFacts    facts;
};

struct Port {
    int      fd;        // the open tty
    int      nPort;     // 1 to 4: which COMn
    PortTty  tty;
    uint16_t fsErrors;  // CE_* bits not yet reported by GetCommError
    bool     fOutEmpty = false; // the output queue was empty, and nothing was written since
    bool     fHungUp = false;   // the line hung up: the descriptor is dead for good
    InQueue  in;
    bool     fQueueCounts = false; // the driver has counted bytes in its output queue (TIOCOUTQ):
                                   // it says what it holds; a pseudo-terminal never does
    win16::WireBacklog wire{};     // what was written and may still be crossing the wire
    bool     fInputGoal = false; // GetCommError waits for input until ulInputGoal
    uint32_t ulInputGoal = 0;
    termios  tFound{};           // the settings the tty had before OpenComm: CloseComm puts them back
};

struct Ports {
    std::map<int16_t, Port> open;    // open ports by identifier
    int16_t                 idLast = 0; // the last identifier handed out
    bool                    fWrapped = false; // every positive identifier was handed out once
    std::optional<CommOpenFailure> lastFailure; // why the last OpenComm failed; none after a success
};

// Never destroyed: the system closes its port while the library is being
// unloaded, after static objects may have gone.
Ports &ThePorts()
{
    static Ports *prPorts = new Ports;
    return *prPorts;
}

Port *FindPort(int16_t id)
{
    auto it = ThePorts().open.find(id);
    return it == ThePorts().open.end() ? nullptr : &it->second;
}

// Why an identifier names no open port.
int16_t NotOpenCode(int16_t id)
{
    return id > 0 && (ThePorts().fWrapped || id <= ThePorts().idLast) ? IE_NOPEN : IE_BADID;
}

// The next identifier: one above the last, so that a closed port's number
// does not soon come back; after the last 16-bit one the count starts over
// at 1, past the ones still open (four at most).  A host that sets the port
// up again and again (a device that keeps refusing) must not run out of them.
int16_t NextId(Ports &ports)
{
    for (;;) {
        if (ports.idLast == INT16_MAX) {
            ports.idLast = 0;
            ports.fWrapped = true;
        }
        int16_t id = ++ports.idLast;
        if (ports.open.count(id) == 0)
            return id;
    }
}

// "COMn" with n from 1 to 4, the letters in either case: n, else 0.
int PortNumber(const char *psz, size_t cch)
{
    if (psz == nullptr || cch != 4 || strncasecmp(psz, "COM", 3) != 0)
        return 0;
    return psz[3] >= '1' && psz[3] <= '4' ? psz[3] - '0' : 0;
}

// The tty of COMn, and whether the environment named it.  Read only when a
// port is set up: a reopen takes the path recorded then, so that no thread
// but the one setting up reads the environment (which the interpreter may
// change at any time).
std::string DevicePath(int nPort, bool &fFromEnv)
{
    std::string sVar = "QVTRXR_COM" + std::to_string(nPort);
    const char *pszPath = std::getenv(sVar.c_str());
    fFromEnv = pszPath != nullptr && *pszPath != '\0';
    if (fFromEnv)
        return pszPath;
    return "/dev/ttyS" + std::to_string(nPort - 1);
}

int Ioctl(int fd, unsigned long request, void *arg) { return Win16Sys().ioctl(fd, request, arg); }

// A tty whose device went away (a USB adapter pulled, the far end of a
// pseudo-terminal closed) reads end of file or fails with EIO, and polls
// POLLHUP or POLLERR, for good: it never comes back on this descriptor.
constexpr short kHangUpEvents = POLLHUP | POLLERR;

void HangUp(Port &port)
{
    port.fHungUp = true;
    port.fsErrors |= CE_IOE;
}

bool PollSaysHungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return Win16Sys().poll(&p, 1, 0) > 0 && (p.revents & kHangUpEvents) != 0;
}

// A failed read or write: EIO is also what a line says for a passing
// fault, so it counts as a hang-up only when the line agrees.
void LineFailed(Port &port, int err)
{
    port.fsErrors |= CE_IOE;
    if ((err == EIO || err == ENXIO || err == ENODEV) && PollSaysHungUp(port.fd))
        HangUp(port);
}

// Reads what the tty holds into the receive queue, as much as fits; a read
// error sets CE_IOE.
void FillInQueue(Port &port)
{
    InQueue &q = port.in;
    if (q.iHead > 0) {
        std::memmove(q.ab.data(), q.ab.data() + q.iHead, q.cb);
        // What the move left behind the queued bytes is a second copy of them.
        explicit_bzero(q.ab.data() + q.cb, q.iHead);
        q.iHead = 0;
    }
    size_t cbRoom = q.ab.size() - q.cb;
    if (cbRoom == 0 || port.fHungUp)
        return;
    for (;;) {
        ssize_t cb = Win16Sys().read(port.fd, q.ab.data() + q.cb, cbRoom);
        if (cb > 0)
            q.cb += static_cast<size_t>(cb);
        // The line is raw with VMIN 1: without a byte a read says EAGAIN,
        // so 0 is the end of the line.
        if (cb == 0)
            HangUp(port);
        if (cb >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno != EINTR) {
            LineFailed(port, errno);
            return;
        }
    }
}

// Bytes leave the queue wiped: a reply carries codes and answers, and none
// of it should outlive its reading in this process's memory.
size_t TakeFromInQueue(InQueue &q, void *pv, size_t cbWanted)
{
    size_t cb = std::min(cbWanted, q.cb);
    std::memcpy(pv, q.ab.data() + q.iHead, cb);
    explicit_bzero(q.ab.data() + q.iHead, cb);
    q.iHead += cb;
    q.cb -= cb;
    return cb;
}

void SleepFor(Clock::duration d) { Win16SleepNs(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

int16_t OpenErrorCode(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO:
        return IE_HARDWARE;
    case EBUSY:
        return IE_OPEN;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return IE_MEMORY;
    default:
        return IE_DEFAULT;
    }
}

// The raw line the port starts with: bytes pass unchanged both ways, no
// modem control lines are waited for, no flow control.
void MakeRaw(termios &t)
{
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

struct BaudEntry {
    uint16_t usBaud;
    speed_t  speed;
};

constexpr BaudEntry kBauds[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
};

// MODE's two-digit forms of the baud rates.
struct BaudAbbrev {
    const char *psz;
    uint16_t    usBaud;
};

constexpr BaudAbbrev kBaudAbbrevs[] = {
    {"11", 110},   {"15", 150},   {"30", 300},   {"60", 600},    {"12", 1200},
    {"24", 2400},  {"48", 4800},  {"96", 9600},  {"19", 19200},
};

const BaudEntry *FindBaud(uint16_t usBaud)
{
    for (const BaudEntry &e : kBauds)
        if (e.usBaud == usBaud)
            return &e;
    return nullptr;
}

const BaudEntry *FindSpeed(speed_t speed)
{
    for (const BaudEntry &e : kBauds)
        if (e.speed == speed)
            return &e;
    return nullptr;
}

// The fields of a definition string, blanks around each taken off.
std::string Trim(std::string s)
{
    auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
    s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
    return s;
}

bool ParseBaud(const std::string &s, uint16_t &usBaud)
{
    for (const BaudAbbrev &a : kBaudAbbrevs)
        if (s == a.psz) {
            usBaud = a.usBaud;
            return true;
        }
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    unsigned long ul = std::strtoul(s.c_str(), nullptr, 10);
    if (ul == 0 || ul > 0xFFFF)
        return false;
    usBaud = static_cast<uint16_t>(ul);
    return true;
}

} // namespace

namespace {

// Gives the advisory lock back before the descriptor is closed.  The lock
// belongs to the open file, and the kernel drops it only with the last
// reference to that file: when another task holds one for a moment as the
// descriptor is closed, that happens in the other task, a little after
// close has returned.  A port closed and opened again at once (a set-up
// retried, a line opened anew after a hang-up) would then find its own
// closed port's lock still held, and be refused as in use.
void UnlockTty(int fd) { Win16Sys().flock(fd, LOCK_UN); }

// The O_PATH descriptor of the device at sPath, walked as every name from
// outside is, and its facts; -1 with the failure recorded.  Nothing is
// opened for real here: a device (or whatever stands at the end of a
// planted link) must not see an open the library would not make.
int WalkToTty(const std::string &sPath, CommOpenFailure &failure, TtyFacts &facts, int16_t &sCode)
{
    NAMEWALK walk;
    int      fdPath = WalkName(sPath.c_str(), &walk);
    if (fdPath < 0) {
        failure.err = walk.iErrno;
        if (walk.sEnd == WALK_FOREIGN_LINK) {
            failure.step = CommOpenFailure::Step::Link;
            failure.sLink = walk.szLink;
            failure.uidLink = walk.uidLink;
            sCode = IE_DEFAULT;
        } else {
            failure.step = CommOpenFailure::Step::Open;
            sCode = OpenErrorCode(walk.iErrno);
        }
        return -1;
    }
    struct stat st{};
    if (fstat(fdPath, &st) != 0) {
        failure.step = CommOpenFailure::Step::Terminal;
        failure.err = errno;
        sCode = IE_DEFAULT;
        close(fdPath);
        return -1;
    }
    facts = FactsOf(st, walk);
    return fdPath;
}

// Opens the tty at tty.sPath as a port.  With prExpected, only when the
// device there is that one: another is not opened at all.
int16_t OpenPort(int nPort, PortTty tty, uint16_t cbInQueue, const TtyFacts *prExpected)
{
    Ports &ports = ThePorts();
    CommOpenFailure failure;
    failure.nPort = nPort;
    failure.sPath = tty.sPath;
    failure.fFromEnv = tty.fFromEnv;
    auto refuse = [&](CommOpenFailure::Step step, int16_t sCode, int err = 0) {
        failure.step = step;
        failure.err = err;
        ports.lastFailure = failure;
        return sCode;
    };
    for (const auto &[id, port] : ports.open)
        if (port.nPort == nPort)
            return refuse(CommOpenFailure::Step::OpenHere, IE_OPEN);

    int16_t sWalkCode = IE_DEFAULT;
    int     fdPath = WalkToTty(tty.sPath, failure, tty.facts, sWalkCode);
    if (fdPath < 0)
        return refuse(failure.step, sWalkCode, failure.err);
    auto refusePath = [&](CommOpenFailure::Step step, int16_t sCodeOf, int err = 0) {
        close(fdPath);
        return refuse(step, sCodeOf, err);
    };
    if (!tty.facts.fChar)
        return refusePath(CommOpenFailure::Step::Terminal, IE_HARDWARE, ENOTTY);
    // The tty that was set up, or the same device come back: anything else
    // stays as it is, unopened.
    if (prExpected != nullptr) {
        failure.diffs = TtyDifferences(*prExpected, tty.facts);
        if (!failure.diffs.empty()) {
            failure.expected = *prExpected;
            failure.found = tty.facts;
            return refusePath(CommOpenFailure::Step::NotTheTty, IE_HARDWARE);
        }
    }
    // Another user's tty is that user's line: what the library writes
    // (passwords) would go to whoever reads it.
    if (tty.facts.uid != geteuid() && tty.facts.uid != 0) {
        failure.found = tty.facts;
        return refusePath(CommOpenFailure::Step::Owner, IE_DEFAULT);
    }

    Win16SysCalls &sys = Win16Sys();
    char acWalked[32];
    WalkedPath(fdPath, acWalked, sizeof acWalked);
    int fd = sys.open(acWalked, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    int errOpen = errno;
    close(fdPath);
    if (fd < 0)
        return refuse(CommOpenFailure::Step::Open, OpenErrorCode(errOpen), errOpen);

    bool fLocked = false;
    auto fail = [&](CommOpenFailure::Step step, int16_t sCode) {
        int err = errno;
        if (fLocked)
            UnlockTty(fd);
        sys.close(fd);
        return refuse(step, sCode, err);
    };
    termios tFound{};
    if (sys.tcgetattr(fd, &tFound) != 0)
        return fail(CommOpenFailure::Step::Terminal, errno == ENOTTY || errno == EINVAL ? IE_HARDWARE : IE_DEFAULT);
    termios t = tFound;
    // The advisory lock keeps out every other program that takes it, root
    // too; TIOCEXCL keeps out the ones that do not.
    if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(CommOpenFailure::Step::Lock, errno == EWOULDBLOCK ? IE_OPEN : IE_DEFAULT);
    fLocked = true;
    if (Ioctl(fd, TIOCEXCL, nullptr) != 0)
        return fail(CommOpenFailure::Step::Exclusive, IE_DEFAULT);
    MakeRaw(t);
    if (sys.tcsetattr(fd, TCSANOW, &t) != 0) {
        int err = errno;
        Ioctl(fd, TIOCNXCL, nullptr);
        errno = err;
        return fail(CommOpenFailure::Step::Raw, IE_HARDWARE);
    }
    // Bytes left from before the port was opened would land in front of the
    // first reply.
    Ioctl(fd, TCFLSH, reinterpret_cast<void *>(static_cast<uintptr_t>(TCIFLUSH)));

    int16_t id = NextId(ports);
    Port port{fd, nPort, std::move(tty), 0, false, false, {}};
    port.tFound = tFound;
    port.wire.SetCharNs(win16::CharNs(t));
    // A queue of no bytes could never hold what GetCommError counts.
    port.in.ab.resize(std::max<uint16_t>(cbInQueue, 1));
    ports.open.emplace(id, std::move(port));
    ports.lastFailure.reset();
    return id;
}

// Copies sText NUL-terminated, cut to cbText - 1 characters.
int16_t CopyText(const std::string &sText, char *lpszText, uint16_t cbText)
{
    if (lpszText == nullptr || cbText == 0)
        return 0;
    size_t cb = std::min<size_t>(sText.size(), cbText - 1u);
    std::memcpy(lpszText, sText.data(), cb);
    lpszText[cb] = '\0';
    return static_cast<int16_t>(cb);
}

} // namespace

int16_t OpenComm(const char *lpszDevControl, uint16_t cbInQueue, uint16_t)
{
    int nPort = PortNumber(lpszDevControl, lpszDevControl ? std::strlen(lpszDevControl) : 0);
    if (nPort == 0) {
        CommOpenFailure failure;
        failure.step = CommOpenFailure::Step::Name;
        ThePorts().lastFailure = failure;
        return IE_BADID;
    }
    PortTty tty;
    tty.sPath = DevicePath(nPort, tty.fFromEnv);
    return OpenPort(nPort, std::move(tty), cbInQueue, nullptr);
}

int16_t Win16ReopenComm(const COMMTTY *lprTty, uint16_t cbInQueue, uint16_t)
{
    if (lprTty == nullptr || lprTty->nPort < 1 || lprTty->nPort > 4 ||
        strnlen(lprTty->szPath, sizeof lprTty->szPath) == sizeof lprTty->szPath) {
        CommOpenFailure failure;
        failure.step = CommOpenFailure::Step::Name;
        ThePorts().lastFailure = failure;
        return IE_BADID;
    }
    PortTty tty;
    tty.sPath = lprTty->szPath;
    tty.fFromEnv = lprTty->fFromEnv != 0;
    TtyFacts expected;
    expected.fChar = true;
    expected.ulKind = lprTty->ulKind;
    expected.fPty = lprTty->fPty != 0;
    expected.rdev = static_cast<dev_t>(lprTty->ullRdev);
    expected.uid = lprTty->uid;
    expected.gid = lprTty->gid;
    expected.mode = lprTty->mode;
    expected.sUsbId.assign(lprTty->szUsbId, strnlen(lprTty->szUsbId, sizeof lprTty->szUsbId));
    expected.fViaLink = lprTty->fViaLink != 0;
    expected.devLink = static_cast<dev_t>(lprTty->ullLinkDev);
    expected.inoLink = static_cast<ino_t>(lprTty->ullLinkIno);
    expected.llLinkChangeNs = lprTty->llLinkChangeNs;
    // The name of a pseudo-terminal that hung up is free for the next one
    // to be opened, whoever's that is: it is not even looked at.
    if (expected.fPty && !expected.fViaLink) {
        CommOpenFailure failure;
        failure.step = CommOpenFailure::Step::PtyGone;
        failure.nPort = lprTty->nPort;
        failure.sPath = tty.sPath;
        failure.fFromEnv = tty.fFromEnv;
        ThePorts().lastFailure = failure;
        return IE_HARDWARE;
    }
    return OpenPort(lprTty->nPort, std::move(tty), cbInQueue, &expected);
}

int16_t Win16CommTty(int16_t idComDev, COMMTTY *lprTty)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    if (lprTty == nullptr)
        return IE_DEFAULT;
    const PortTty &tty = prPort->tty;
    // Whatever the kernel opened fits: its paths are shorter than PATH_MAX.
    COMMTTY &r = *lprTty;
    r = COMMTTY{};
    r.nPort = static_cast<int16_t>(prPort->nPort);
    r.fFromEnv = tty.fFromEnv ? 1 : 0;
    CopyText(tty.sPath, r.szPath, sizeof r.szPath);
    r.uid = tty.facts.uid;
    r.gid = tty.facts.gid;
    r.mode = tty.facts.mode;
    r.ulKind = tty.facts.ulKind;
    r.fPty = tty.facts.fPty ? 1 : 0;
    r.ullRdev = tty.facts.rdev;
    CopyText(tty.facts.sUsbId, r.szUsbId, sizeof r.szUsbId);
    r.fViaLink = tty.facts.fViaLink ? 1 : 0;
    r.ullLinkDev = tty.facts.devLink;
    r.ullLinkIno = tty.facts.inoLink;
    r.llLinkChangeNs = tty.facts.llLinkChangeNs;
    return 0;
}

int16_t Win16CommDescribe(const COMMTTY *lprTty, char *lpszText, uint16_t cbText)
{
    if (lprTty == nullptr)
        return CopyText("", lpszText, cbText);
    std::string sPath(lprTty->szPath, strnlen(lprTty->szPath, sizeof lprTty->szPath));
    return CopyText(DescribePort(lprTty->nPort, sPath, lprTty->fFromEnv != 0), lpszText, cbText);
}

int16_t BuildCommDCB(const char *lpszDef, DCB *lpdcb)
{
    if (lpszDef == nullptr || lpdcb == nullptr)
        return -1;
    const char *pcColon = std::strchr(lpszDef, ':');
    if (pcColon == nullptr)
        return -1;
    std::string sName = Trim(std::string(lpszDef, pcColon));
    int         nPort = PortNumber(sName.c_str(), sName.size());
    if (nPort == 0)
        return -1;

    std::vector<std::string> fields;
    std::string              sRest(pcColon + 1);
    for (size_t pos = 0;;) {
        size_t comma = sRest.find(',', pos);
        fields.push_back(Trim(sRest.substr(pos, comma - pos)));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (fields.size() < 4 || fields.size() > 5)
        return -1;

    DCB dcb{};
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!ParseBaud(fields[0], dcb.BaudRate))
        return -1;

    if (fields[1].size() != 1)
        return -1;
    switch (std::tolower(static_cast<unsigned char>(fields[1][0]))) {
    case 'n': dcb.Parity = NOPARITY; break;
    case 'o': dcb.Parity = ODDPARITY; break;
    case 'e': dcb.Parity = EVENPARITY; break;
    case 'm': dcb.Parity = MARKPARITY; break;
    case 's': dcb.Parity = SPACEPARITY; break;
    default: return -1;
    }

    if (fields[2].size() != 1 || fields[2][0] < '5' || fields[2][0] > '8')
        return -1;
    dcb.ByteSize = static_cast<uint8_t>(fields[2][0] - '0');

    if (fields[3] == "1")
        dcb.StopBits = ONESTOPBIT;
    else if (fields[3] == "1.5")
        dcb.StopBits = ONE5STOPBITS;
    else if (fields[3] == "2")
        dcb.StopBits = TWOSTOPBITS;
    else
        return -1;

    if (fields.size() == 5) {
        if (fields[4].size() != 1)
            return -1;
        switch (std::tolower(static_cast<unsigned char>(fields[4][0]))) {
        case 'x': dcb.fOutX = dcb.fInX = 1; break;
        case 'p': dcb.fOutxCtsFlow = dcb.fRtsflow = 1; break;
        default: return -1;
        }
    }

    for (const auto &[id, port] : ThePorts().open)
        if (port.nPort == nPort)
            dcb.Id = id;
    *lpdcb = dcb;
    return 0;
}

int16_t SetCommState(const DCB *lpdcb)
{
    if (lpdcb == nullptr)
        return IE_DEFAULT;
    Port *prPort = FindPort(lpdcb->Id);
    if (prPort == nullptr)
        return NotOpenCode(lpdcb->Id);

    const BaudEntry *prBaud = FindBaud(lpdcb->BaudRate);
    if (prBaud == nullptr)
        return IE_BAUDRATE;
    tcflag_t cflag;
    switch (lpdcb->ByteSize) {
    case 5: cflag = CS5; break;
    case 6: cflag = CS6; break;
    case 7: cflag = CS7; break;
    case 8: cflag = CS8; break;
    default: return IE_BYTESIZE;
    }
    switch (lpdcb->Parity) {
    case NOPARITY: break;
    case ODDPARITY: cflag |= PARENB | PARODD; break;
    case EVENPARITY: cflag |= PARENB; break;
    case MARKPARITY: cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: cflag |= PARENB | CMSPAR; break;
    default: return IE_DEFAULT;
    }
    // A UART sends 1.5 stop bits for the "two" setting of 5-bit bytes, so
    // 1.5 goes with 5 data bits and 2 with 6 to 8 only.
    switch (lpdcb->StopBits) {
    case ONESTOPBIT: break;
    case ONE5STOPBITS:
        if (lpdcb->ByteSize != 5)
            return IE_DEFAULT;
        cflag |= CSTOPB;
        break;
    case TWOSTOPBITS:
        if (lpdcb->ByteSize == 5)
            return IE_DEFAULT;
        cflag |= CSTOPB;
        break;
    default: return IE_DEFAULT;
    }
    if (lpdcb->fOutxCtsFlow || lpdcb->fRtsflow)
        cflag |= CRTSCTS;

    Win16SysCalls &sys = Win16Sys();
    termios        t{};
    if (sys.tcgetattr(prPort->fd, &t) != 0)
        return IE_HARDWARE;
    MakeRaw(t);
    constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    t.c_cflag = (t.c_cflag & ~(kFraming | CRTSCTS)) | cflag;
    if (lpdcb->fOutX) {
        t.c_iflag |= IXON;
        t.c_cc[VSTART] = static_cast<cc_t>(lpdcb->XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(lpdcb->XoffChar);
    }
    if (lpdcb->fInX) {
        t.c_iflag |= IXOFF;
        t.c_cc[VSTART] = static_cast<cc_t>(lpdcb->XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(lpdcb->XoffChar);
    }
    cfsetispeed(&t, prBaud->speed);
    cfsetospeed(&t, prBaud->speed);
    if (sys.tcsetattr(prPort->fd, TCSANOW, &t) != 0)
        return IE_HARDWARE;

    // tcsetattr succeeds when any part of the change was made: a line that
    // dropped the framing or the speed must not pass for one that took it.
    termios got{};
    if (sys.tcgetattr(prPort->fd, &got) != 0)
        return IE_HARDWARE;
    // Without parity the parity kind bits mean nothing.
    tcflag_t fsChecked = (cflag & PARENB) ? kFraming : kFraming & ~(PARODD | CMSPAR);
    if ((got.c_cflag & fsChecked) != (cflag & fsChecked) || cfgetospeed(&got) != prBaud->speed)
        return IE_DEFAULT;
    prPort->wire.SetCharNs(win16::CharNs(got));
    return 0;
}

int16_t GetCommState(int16_t idComDev, DCB *lpdcb)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    if (lpdcb == nullptr)
        return IE_DEFAULT;
    termios t{};
    if (Win16Sys().tcgetattr(prPort->fd, &t) != 0)
        return IE_HARDWARE;

    DCB dcb{};
    dcb.Id = idComDev;
    const BaudEntry *prBaud = FindSpeed(cfgetospeed(&t));
    dcb.BaudRate = prBaud ? prBaud->usBaud : 0;
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        dcb.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (!(t.c_cflag & CSTOPB))
        dcb.StopBits = ONESTOPBIT;
    else
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb.fOutxCtsFlow = dcb.fRtsflow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    *lpdcb = dcb;
    return 0;
}

int16_t WriteComm(int16_t idComDev, const void *lpvBuf, int16_t cbWrite)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr || cbWrite < 0 || (lpvBuf == nullptr && cbWrite > 0))
        return -1;
    Win16SysCalls &sys = Win16Sys();
    const auto    *pb = static_cast<const unsigned char *>(lpvBuf);
    size_t         cbDone = 0, cbAll = static_cast<size_t>(cbWrite);
    prPort->fOutEmpty = false;
    auto           lastProgress = Clock::now();
    int            cStalls = 0;
    int            wakeFd = win16::WakeFd();

    auto fail = [&] {
        prPort->fsErrors |= CE_IOE;
        return cbDone == 0 ? int16_t{-1} : static_cast<int16_t>(-static_cast<int>(cbDone));
    };
    if (prPort->fHungUp)
        return fail();
    while (cbDone < cbAll) {
        ssize_t cb = sys.write(prPort->fd, pb + cbDone, cbAll - cbDone);
        if (cb > 0) {
            cbDone += static_cast<size_t>(cb);
            prPort->wire.Written(static_cast<size_t>(cb), win16::MonotonicNs());
            lastProgress = Clock::now();
            cStalls = 0;
            continue;
        }
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            LineFailed(*prPort, errno);
            return fail();
        }
        // The tty's buffer is full: wait for room, but not for ever (a line
        // held by flow control, or a device that stopped reading).
        auto left = milliseconds(WIN16_WRITE_STALL_MS) - (Clock::now() - lastProgress);
        if (left <= Clock::duration::zero())
            return fail();
        // A line that claims room but takes nothing must not make this spin.
        if (++cStalls > 1)
            SleepFor(milliseconds(1));
        // The turn's interrupt ends this wait as every other: what is left
        // is not written.
        if (win16::Interrupted())
            return fail();
        pollfd p[2] = {{prPort->fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        auto   msLeft = std::chrono::duration_cast<milliseconds>(left).count() + 1;
        int    n = sys.poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(msLeft, 100)));
        if (n < 0 && errno != EINTR)
            return fail();
        if (n > 0 && wakeFd >= 0 && p[1].revents != 0) {
            if ((p[1].revents & POLLIN) && win16::Interrupted())
                return fail();
            wakeFd = -1; // readable, yet no interrupt: not polled again in this write
        }
        if (n > 0 && (p[0].revents & kHangUpEvents))
            HangUp(*prPort);
        if (n > 0 && (p[0].revents & (kHangUpEvents | POLLNVAL)))
            return fail();
    }
    return static_cast<int16_t>(cbDone);
}

int16_t ReadComm(int16_t idComDev, void *lpvBuf, int16_t cbRead)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr || cbRead < 0 || (lpvBuf == nullptr && cbRead > 0))
        return -1;
    if (cbRead == 0)
        return 0;
    if (prPort->in.cb > 0)
        return static_cast<int16_t>(TakeFromInQueue(prPort->in, lpvBuf, static_cast<size_t>(cbRead)));
    if (prPort->fHungUp)
        return 0;
    for (;;) {
        ssize_t cb = Win16Sys().read(prPort->fd, lpvBuf, static_cast<size_t>(cbRead));
        if (cb == 0)
            HangUp(*prPort); // the end of a raw line: see FillInQueue
        if (cb >= 0)
            return static_cast<int16_t>(cb);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        LineFailed(*prPort, errno);
        return -1;
    }
}

int16_t GetCommError(int16_t idComDev, COMSTAT *lpStat)
{
    if (lpStat != nullptr)
        *lpStat = COMSTAT{};
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return static_cast<int16_t>(CE_MODE);
    // A line that has hung up stays so: every call says it.
    if (prPort->fHungUp)
        prPort->fsErrors |= CE_IOE;

    // Only this program's writes fill the output queue: once it has been
    // seen empty it stays so until the next WriteComm.  A pseudo-terminal's
    // is empty as soon as a write returns, so asking before the wait keeps
    // the question off the way of a reply.
    auto outQueue = [&]() -> int {
        if (prPort->fOutEmpty)
            return 0;
        int cb = 0;
        if (Ioctl(prPort->fd, TIOCOUTQ, &cb) != 0) {
            prPort->fsErrors |= CE_IOE;
            return 0;
        }
        prPort->fOutEmpty = cb == 0;
        if (cb > 0)
            prPort->fQueueCounts = true;
        return cb;
    };
    int cbOut = outQueue();

    // The reply reader calls this in a loop while it waits, with the
    // reply's goal as the input goal: the call sleeps until a byte comes,
    // the goal passes, the line hangs up or the turn is interrupted, so that
    // each pass of that loop has something to look at, and a silent line
    // costs one wake-up, not one every millisecond.
    if (prPort->in.cb > 0) {
        FillInQueue(*prPort);
    } else {
        // What the wait has just seen of the line (input, a hang-up) stands
        // for the poll that asks otherwise.
        pollfd p{prPort->fd, POLLIN, 0};
        bool   fSeen = false;
        if (prPort->fInputGoal && !prPort->fHungUp) {
            win16::WaitEnd end = win16::WaitUntil(prPort->fd, POLLIN, prPort->ulInputGoal, &p.revents);
            fSeen = end == win16::WaitEnd::Ready || end == win16::WaitEnd::HungUp;
        }
        int n = fSeen ? 1 : Win16Sys().poll(&p, 1, 0);
        if (n != 0) {
            if (n > 0 && (p.revents & kHangUpEvents))
                HangUp(*prPort);
            if (n > 0 && (p.revents & POLLNVAL))
                prPort->fsErrors |= CE_IOE;
            FillInQueue(*prPort);
        }
    }
    size_t cbIn = prPort->in.cb;
    if (cbOut != 0)
        cbOut = outQueue(); // what was still leaving may have left meanwhile
    if (lpStat != nullptr) {
        lpStat->cbInQue = static_cast<uint16_t>(cbIn);
        lpStat->cbOutQue = static_cast<uint16_t>(std::clamp(cbOut, 0, 0xFFFF));
    }
    uint16_t fsErrors = prPort->fsErrors;
    prPort->fsErrors = 0;
    return static_cast<int16_t>(fsErrors);
}

int16_t CloseComm(int16_t idComDev)
{
    auto it = ThePorts().open.find(idComDev);
    if (it == ThePorts().open.end())
        return NotOpenCode(idComDev);
    int     fd = it->second.fd;
    termios tFound = it->second.tFound;
    InQueue &q = it->second.in;
    explicit_bzero(q.ab.data(), q.ab.size());
    ThePorts().open.erase(it);
    // The settings, like exclusive mode, belong to the tty, not to this
    // descriptor: the next program to open it (a terminal program, a
    // getty) finds the line as it was before this one took it, not raw at
    // 9600 baud.  Nothing more passes on a line that hung up, and its
    // settings cannot be set: that failure is no failure of the close.  At
    // once, not once the output has drained: a line held by flow control
    // would hold the close with it.
    Win16Sys().tcsetattr(fd, TCSANOW, &tFound);
    // Leave the device as others may open it again.
    Ioctl(fd, TIOCNXCL, nullptr);
    UnlockTty(fd);
    Win16Sys().close(fd);
    return 0;
}

int16_t Win16CommWait(int16_t idComDev, uint32_t ulGoal, uint16_t fsWake)
{
    int   fd = -1;
    short events = 0;
    if (idComDev != 0) {
        Port *prPort = FindPort(idComDev);
        if (prPort == nullptr)
            return NotOpenCode(idComDev);
        bool fInput = (fsWake & WIN16_WAKE_INPUT) != 0;
        if (fInput && prPort->in.cb > 0)
            return WIN16_WAIT_INPUT;
        if (prPort->fHungUp)
            return WIN16_WAIT_HUNGUP;
        fd = prPort->fd;
        events = fInput ? POLLIN : 0;
    }
    switch (win16::WaitUntil(fd, events, ulGoal)) {
    case win16::WaitEnd::Ready: return WIN16_WAIT_INPUT;
    case win16::WaitEnd::HungUp: return WIN16_WAIT_HUNGUP;
    case win16::WaitEnd::Interrupted: return WIN16_WAIT_INTERRUPTED;
    case win16::WaitEnd::Goal: break;
    }
    return WIN16_WAIT_GOAL;
}

int16_t Win16CommInputGoal(int16_t idComDev, uint32_t ulGoal)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    prPort->fInputGoal = true;
    prPort->ulInputGoal = ulGoal;
    return 0;
}

int16_t Win16CommNoInputGoal(int16_t idComDev)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    prPort->fInputGoal = false;
    return 0;
}

int16_t Win16CommSentBy(int16_t idComDev, uint32_t *lpulTick)
{
    int64_t llNowNs = win16::MonotonicNs();
    if (lpulTick != nullptr)
        *lpulTick = win16::TickOfNs(llNowNs);
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    const win16::WireBacklog &wire = prPort->wire;
    int64_t llLeftNs = wire.LeftNs(llNowNs);
    // What the driver says it holds is so, also when flow control holds it
    // back; behind it the hardware holds a little, and no more than the
    // wire still owes.
    int cbQueued = 0;
    if (prPort->fQueueCounts && Ioctl(prPort->fd, TIOCOUTQ, &cbQueued) == 0 && cbQueued >= 0) {
        int64_t llQueuedNs = int64_t{cbQueued} * wire.CharNs();
        int64_t llBehindNs = static_cast<int64_t>(win16::kHardwareHoldsAtMost) * wire.CharNs();
        llLeftNs = std::max(llQueuedNs, std::min(llLeftNs, llQueuedNs + llBehindNs));
    }
    if (lpulTick != nullptr)
        *lpulTick = win16::TickOfNs(llNowNs) + static_cast<uint32_t>((llLeftNs + 999999) / 1000000);
    return 0;
}

int16_t Win16CommOutputArrived(int16_t idComDev)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    prPort->wire.Arrived();
    return 0;
}

int Win16CommFd(int16_t idComDev)
{
    Port *prPort = FindPort(idComDev);
    return prPort ? prPort->fd : -1;
}

int16_t Win16CommOpenFailure(char *lpszText, uint16_t cbText)
{
    const std::optional<CommOpenFailure> &failure = ThePorts().lastFailure;
    return CopyText(failure ? DescribeOpenFailure(*failure) : std::string(), lpszText, cbText);
}

int16_t Win16CommHungUp(int16_t idComDev)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr)
        return NotOpenCode(idComDev);
    // What happened while nobody looked: the question costs no wait.
    if (!prPort->fHungUp && PollSaysHungUp(prPort->fd))
        HangUp(*prPort);
    return prPort->fHungUp ? 1 : 0;
}

int16_t Win16CommQueueMemory(int16_t idComDev, void *lpvBuf, int16_t cbMax)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr || cbMax < 0 || (lpvBuf == nullptr && cbMax > 0))
        return -1;
    const InQueue &q = prPort->in;
    if (cbMax > 0)
        std::memcpy(lpvBuf, q.ab.data(), std::min(static_cast<size_t>(cbMax), q.ab.size()));
    return static_cast<int16_t>(q.ab.size());
}

int16_t Win16CommQueued(int16_t idComDev, void *lpvBuf, int16_t cbMax)
{
    Port *prPort = FindPort(idComDev);
    if (prPort == nullptr || cbMax < 0 || (lpvBuf == nullptr && cbMax > 0))
        return -1;
    const InQueue &q = prPort->in;
    if (cbMax > 0)
        std::memcpy(lpvBuf, q.ab.data() + q.iHead, std::min(static_cast<size_t>(cbMax), q.cb));
    return static_cast<int16_t>(q.cb);
}

void Win16CommSetSysfsRoot(const char *lpszRoot) { SetSysfsRoot(lpszRoot != nullptr ? lpszRoot : "/sys"); }

int16_t Win16CommUsbIdentity(uint64_t ullRdev, char *lpszText, uint16_t cbText)
{
    return CopyText(UsbIdentity(static_cast<dev_t>(ullRdev)), lpszText, cbText);
}
