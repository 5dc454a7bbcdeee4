/* busserve.c: the bus and the line of the benchmarks' C servers. */
#define _GNU_SOURCE
#include "busserve.h"

#include <rxrcontract.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

/* Carries authentication requests from peers on a Unix sequenced-packet socket to a serial line,
   and the device's codes back to them. BsOpen must come first, since it fills the BsServer that
   the later calls share. A request then passes through BsRead, BsWriteCommand, repeated
   BsReadReply calls with one buffer and count, and BsAnswer, which finds the peer through the
   descriptor kept in the BsRequest. The descriptors are nonblocking, so the caller sleeps in
   poll() and a call that finds nothing to read returns 0. */
enum {
    OP_POST = 0x03, OP_NOTIFY = 0x04, OP_HELLO = 0x81, OP_STATUS = 0x83, OP_MESSAGE = 0x84,
    BUS_VERSION = 2, HEADER_SIZE = 38, MAX_PAYLOAD = 64 * 1024
};

static volatile sig_atomic_t fStopped;

static void OnStop(int sig)
{
    (void)sig;
    fStopped = 1;
}

int BsStopped(void)
{
    return fStopped;
}

static void Die(const char *what)
{
    fprintf(stderr, "bench server: %s: %s\n", what, strerror(errno));
    exit(1);
}

static uint32_t Get32(const uint8_t *p)
{
    /* Lowest byte first: 03 00 01 00 gives 0x00010003. The casts come before the shifts because a
       byte of 0x80 or more shifted by 24 would overflow a signed int. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Returns the position after the four bytes, so that calls can be chained to build a frame. */
static uint8_t *Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        *p++ = (uint8_t)(v >> (8 * i));
    return p;
}

static int OpenLine(const char *path)
{
    struct termios t;
    /* O_NONBLOCK keeps open() from waiting for a carrier and later makes a full or empty line show
       as EAGAIN; O_NOCTTY keeps the line from becoming the controlling terminal. */
    int            fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        Die(path);
    if (tcgetattr(fd, &t) != 0)
        Die("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN]  = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        Die("tcsetattr");
    /* Input that came before this point would otherwise be read as the start of the first reply. */
    tcflush(fd, TCIFLUSH);
    return fd;
}

void BsOpen(BsServer *s, const char *line, const char *path)
{
    struct sockaddr_un addr;
    struct sigaction   sa;
    memset(s, 0, sizeof *s);
    for (int i = 0; i < BS_MAX_PEERS; ++i)
        s->peers[i] = -1;
    s->nextPid = 0x10000;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    s->lineFd = OpenLine(line);
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "bench server: bus path too long: %s\n", path);
        exit(1);
    }
    strcpy(s->path, path);
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    s->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->listenFd < 0)
        Die("socket");
    unlink(path);
    if (bind(s->listenFd, (struct sockaddr *)&addr, sizeof addr) != 0)
        Die(path);
    chmod(path, 0600);
    /* As the kernel's queue of connections: those beyond the peers wait there. */
    if (listen(s->listenFd, 1024) != 0)
        Die("listen");
    printf("ready\n");
    fflush(stdout);
}

void BsClose(BsServer *s)
{
    for (int i = 0; i < BS_MAX_PEERS; ++i)
        if (s->peers[i] >= 0)
            close(s->peers[i]);
    close(s->listenFd);
    close(s->lineFd);
    unlink(s->path);
}

static void Send(int fd, const uint8_t *p, size_t cb)
{
    /* A peer that does not read is its own loss, as with the kernel. */
    (void)!send(fd, p, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int BsHasRoom(const BsServer *s)
{
    for (int i = 0; i < BS_MAX_PEERS; ++i)
        if (s->peers[i] < 0)
            return 1;
    return 0;
}

void BsAccept(BsServer *s)
{
    uint8_t hello[10], *p = hello;
    int     fd, i;
    for (i = 0; i < BS_MAX_PEERS && s->peers[i] >= 0; ++i) {
    }
    if (i == BS_MAX_PEERS)
        return;
    fd = accept4(s->listenFd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    s->peers[i] = fd;
    *p++ = OP_HELLO;
    *p++ = BUS_VERSION;
    p = Put32(p, s->nextPid++);
    p = Put32(p, MAX_PAYLOAD);
    Send(fd, hello, (size_t)(p - hello));
}

static void Verdict(int fd, uint32_t id, uint8_t op)
{
    uint8_t status[8], *p = status;
    *p++ = OP_STATUS;
    p = Put32(p, id);
    *p++ = op;
    *p++ = 0; /* OK */
    *p++ = 0; /* no reason */
    Send(fd, status, (size_t)(p - status));
}

int BsRead(BsServer *s, int i, BsRequest *r)
{
    /* Static, so each call overwrites the last frame; what outlives the call is copied into r. */
    static uint8_t frame[BS_MAX_FRAME];
    int            fd = s->peers[i];
    ssize_t        got = recv(fd, frame, sizeof frame, MSG_DONTWAIT);
    size_t         n, at;
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (got <= 0) {
        close(fd);
        s->peers[i] = -1;
        return 0;
    }
    n = (size_t)got;
    if (n < 7 || (frame[0] != OP_POST && frame[0] != OP_NOTIFY))
        return 0;
    r->fd = fd;
    r->id = Get32(frame + 1);
    /* A 16-bit length at bytes 5 and 6 counts the bytes before the header: with 9 there, the
       header starts at 16 and the payload at 54. */
    at    = 7 + ((size_t)frame[5] | (size_t)frame[6] << 8);
    /* The size test must stay first: it keeps the header reads inside the frame and the
       subtractions from wrapping. A payload shorter than RXR_AUTH_FIXED would wrap to a huge value
       and fail the last test. */
    if (n < at + HEADER_SIZE || Get32(frame + at + 26) != RSD_AUTHENTICATE ||
        Get32(frame + at + 34) != n - at - HEADER_SIZE ||
        RxrAuthPayloadRefusal(frame + at + HEADER_SIZE, (uint32_t)(n - at - HEADER_SIZE)) != NULL ||
        n - at - HEADER_SIZE - RXR_AUTH_FIXED > sizeof r->command)
        return 0;
    if (frame[0] == OP_POST)
        Verdict(fd, r->id, OP_POST);
    r->cb = n - at - HEADER_SIZE - RXR_AUTH_FIXED;
    memcpy(r->command, frame + at + HEADER_SIZE + RXR_AUTH_FIXED, r->cb);
    return 1;
}

void BsWriteCommand(BsServer *s, const BsRequest *r)
{
    size_t done = 0;
    while (done < r->cb) {
        ssize_t w = write(s->lineFd, r->command + done, r->cb - done);
        /* The line's output queue is full, so this sleeps until it takes more; done keeps the
           place after a partial write. */
        if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {s->lineFd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            Die("write to the line");
        done += (size_t)w;
    }
}

int BsReadReply(BsServer *s, char *buf, size_t size, size_t *pcb)
{
    ssize_t got = read(s->lineFd, buf + *pcb, size - *pcb);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (got <= 0)
        Die("read from the line");
    *pcb += (size_t)got;
    /* A full buffer also counts as whole, because another read would have size 0, return 0 and end
       the program. */
    return memchr(buf, '\r', *pcb) != NULL || *pcb == size;
}

void BsAnswer(BsServer *s, const BsRequest *r, const char *reply, size_t cb)
{
    uint8_t     message[5 + HEADER_SIZE + RXR_MAC_SIZE], *p = message;
    const char *esc = memchr(reply, 0x1b, cb);
    /* Without an ESC, at becomes cb, so the length test below fails before memcmp can read past
       the reply. */
    size_t      at  = esc != NULL ? (size_t)(esc - reply) : cb;
    /* Only a code the device gave is answered, as the RXR process does. */
    if (cb < at + 18 + RXR_MAC_LENGTH || memcmp(reply + at, "\x1b~~000", 6) != 0)
        return;
    (void)s;
    *p++ = OP_MESSAGE;
    p = Put32(p, r->id);
    /* Header fields not set below go out as zero; the type at 26 and the length at 34 sit where
       BsRead looks for them. */
    memset(p, 0, HEADER_SIZE);
    Put32(p + 16, (uint32_t)getpid());
    Put32(p + 26, RSD_RSP_AUTH);
    Put32(p + 34, RXR_MAC_SIZE);
    p += HEADER_SIZE;
    memcpy(p, reply + at + 18, RXR_MAC_LENGTH);
    p[RXR_MAC_LENGTH] = '\0';
    p += RXR_MAC_SIZE;
    Send(r->fd, message, (size_t)(p - message));
}
