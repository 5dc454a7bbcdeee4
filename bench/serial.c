/* bench_serial: the ideal serial server of figure 9, what any server of
 * one device can reach when several programs use it at once: one command
 * at a time on the line, each answered before the next command is written,
 * in the order the requests were read, and the waiting requests read while
 * the device works, so that the line is idle only for the answer and the
 * next write.
 *
 *   bench_serial LINE BUS
 *
 * It prints "ready" once a peer can connect and ends at SIGTERM. */
#include "busserve.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

enum { QUEUE = 1024 };

static BsRequest aQueue[QUEUE];
static size_t    head, count;

int main(int argc, char **argv)
{
    BsServer s;
    char     reply[512];
    size_t   cbReply = 0;
    int      fBusy   = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: bench_serial LINE BUS\n");
        return 2;
    }
    BsOpen(&s, argv[1], argv[2]);
    while (!BsStopped()) {
        struct pollfd fds[2 + BS_MAX_PEERS];
        int           slot[2 + BS_MAX_PEERS];
        int           n = 0;
        fds[n++] = (struct pollfd){s.lineFd, fBusy ? POLLIN : 0, 0};
        fds[n++] = (struct pollfd){s.listenFd, BsHasRoom(&s) ? POLLIN : 0, 0};
        /* A full queue leaves the peers' requests in their sockets. */
        for (int i = 0; i < BS_MAX_PEERS && count < QUEUE; ++i)
            if (s.peers[i] >= 0) {
                slot[n]  = i;
                fds[n++] = (struct pollfd){s.peers[i], POLLIN, 0};
            }
        if (poll(fds, (nfds_t)n, -1) < 0)
            continue; /* EINTR: the stop, or nothing */
        /* The reply first: its answer, then at once the next command. */
        if (fBusy && (fds[0].revents & POLLIN) &&
            BsReadReply(&s, reply, sizeof reply, &cbReply)) {
            BsAnswer(&s, &aQueue[head], reply, cbReply);
            head = (head + 1) % QUEUE;
            --count;
            fBusy = 0;
        }
        if (!fBusy && count > 0) {
            BsWriteCommand(&s, &aQueue[head]);
            cbReply = 0;
            fBusy   = 1;
        }
        if (fds[1].revents)
            BsAccept(&s);
        for (int k = 2; k < n; ++k)
            if (fds[k].revents && count < QUEUE &&
                BsRead(&s, slot[k], &aQueue[(head + count) % QUEUE]))
                ++count;
        if (!fBusy && count > 0) {
            BsWriteCommand(&s, &aQueue[head]);
            cbReply = 0;
            fBusy   = 1;
        }
    }
    BsClose(&s);
    return 0;
}
