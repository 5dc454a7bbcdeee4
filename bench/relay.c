/* bench_relay: the least a program can do to pass another program's
 * authentication request to the device, as figure 8 times the RXR process
 * doing it with its procedure idle.
 *
 *   bench_relay LINE BUS
 *
 * It listens at BUS and sleeps in poll() until a request comes, writes its
 * command to LINE, sleeps in poll() until the reply's CR, and answers the
 * peer: one request at a time, nothing else.  It prints "ready" once a
 * peer can connect and ends at SIGTERM. */
#include "busserve.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

static void Serve(BsServer *s, const BsRequest *r)
{
    char   reply[512];
    size_t cb = 0;
    BsWriteCommand(s, r);
    for (;;) {
        struct pollfd p = {s->lineFd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR && !BsStopped())
                continue;
            return;
        }
        if (BsReadReply(s, reply, sizeof reply, &cb))
            break;
    }
    BsAnswer(s, r, reply, cb);
}

int main(int argc, char **argv)
{
    BsServer s;
    if (argc != 3) {
        fprintf(stderr, "usage: bench_relay LINE BUS\n");
        return 2;
    }
    BsOpen(&s, argv[1], argv[2]);
    while (!BsStopped()) {
        struct pollfd fds[1 + BS_MAX_PEERS];
        int           slot[1 + BS_MAX_PEERS];
        int           n = 0;
        fds[n++] = (struct pollfd){s.listenFd, BsHasRoom(&s) ? POLLIN : 0, 0};
        for (int i = 0; i < BS_MAX_PEERS; ++i)
            if (s.peers[i] >= 0) {
                slot[n]  = i;
                fds[n++] = (struct pollfd){s.peers[i], POLLIN, 0};
            }
        if (poll(fds, (nfds_t)n, -1) < 0)
            continue; /* EINTR: the stop, or nothing */
        if (fds[0].revents)
            BsAccept(&s);
        for (int k = 1; k < n; ++k) {
            BsRequest r;
            if (fds[k].revents && BsRead(&s, slot[k], &r))
                Serve(&s, &r);
        }
    }
    BsClose(&s);
    return 0;
}
