/* busserve.h: what the two C servers of the benchmarks share, the least a
 * server of the RXR service's bus must do: listen where the kernel would,
 * greet each peer with HELLO, read authentication requests (POST or
 * NOTIFY of type RSD_AUTHENTICATE to RXR_PID_RECORD), exchange their A
 * command with the device, and answer with RSD_RSP_AUTH.  The frames are
 * those of platform/kzm/include/kzmbusproto.h, byte for byte, so that the
 * bench's peers (the kernel's own client) drive these servers and the
 * RXR process alike.
 *
 * No traces, no messages, no state machine: what is left is the system
 * calls any such server makes.  Every wait sleeps in poll(). */
#ifndef BUSSERVE_H
#define BUSSERVE_H

#include <stddef.h>
#include <stdint.h>

enum { BS_MAX_PEERS = 64, BS_MAX_FRAME = 1 + 4 + 2 + 255 + 38 + 65536 };

/* One request read from a peer: whom to answer, with which id, and the A
 * command to send. */
typedef struct {
    int      fd;
    uint32_t id;
    size_t   cb;
    char     command[512];
} BsRequest;

typedef struct {
    int      listenFd;
    int      lineFd;
    int      peers[BS_MAX_PEERS]; /* -1: free */
    uint32_t nextPid;
    char     path[108];
} BsServer;

/* Opens the line (raw, 9600 8N1, as the system sets it) and listens at
 * path; prints "ready" on standard output once a peer can connect.  Exits
 * with a message on failure. */
void BsOpen(BsServer *s, const char *line, const char *path);
void BsClose(BsServer *s);

/* Nonzero once SIGTERM or SIGINT came. */
int BsStopped(void);

/* Whether another peer fits; while none does, the server leaves the
 * connections that come in the listening socket's backlog, as the kernel
 * does, and they are accepted in their order as peers leave. */
int BsHasRoom(const BsServer *s);

/* Accepts one waiting connection and greets it (none while there is no
 * room). */
void BsAccept(BsServer *s);

/* Reads one frame from peer slot i.  Answers 1 and fills r for an
 * authentication request, 0 for anything else (a peer that closed is
 * dropped; a POST is answered with its verdict at once, as the kernel's
 * door does). */
int BsRead(BsServer *s, int i, BsRequest *r);

/* Writes r's command to the line. */
void BsWriteCommand(BsServer *s, const BsRequest *r);

/* Reads what the line holds into buf (up to its CR); answers 1 once the
 * reply is whole.  *pcb counts what buf holds. */
int BsReadReply(BsServer *s, char *buf, size_t size, size_t *pcb);

/* Sends the code of the reply (if the device gave one) to r's peer. */
void BsAnswer(BsServer *s, const BsRequest *r, const char *reply, size_t cb);

#endif
