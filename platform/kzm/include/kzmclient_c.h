/* The bus client for C programs: one connection to a kernel's local bus
 * behind an opaque handle.  It is the C++ client of kzmclient.h underneath,
 * so it makes the same checks and speaks the same protocol (described
 * there).  Build with `pkg-config --cflags --libs qvtkzm`.  The RXR
 * service's own calls (authenticate, build an A command) are in
 * rxrclient_c.h, on the same handle.
 *
 *   KzmClient *c;
 *   char why[256];
 *   if (KzmClientConnect(NULL, 15000, &c, why, sizeof why) != KZM_CLIENT_OK)
 *       fprintf(stderr, "%s\n", why);
 *   else {
 *       if (KzmClientPost(c, "RXRPIDID", 2000, stamp, 14, 1) != KZM_CLIENT_OK)
 *           fprintf(stderr, "%s\n", KzmClientLastError(c));
 *       KzmClientClose(c);
 *   }
 *
 * Every call answers KZM_CLIENT_OK (0) or one of the negative codes below.
 * A handle serves one thread at a time.
 */
#ifndef KZMCLIENT_C_H
#define KZMCLIENT_C_H

#include <stddef.h>
#include <stdint.h>

#include "kzmapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KzmClient KzmClient;

enum {
    KZM_CLIENT_OK = 0,
    KZM_CLIENT_EARG = -1,       /* a null handle or pointer, a bad time limit, an empty or
                                   too long name, payload or frame */
    KZM_CLIENT_ENOBUS = -2,     /* nothing listens at the bus path, or the bus is off */
    KZM_CLIENT_ENOPROCESS = -3, /* no record names a process there, or no such process */
    KZM_CLIENT_EREFUSED = -4,   /* the receiver refused the message at its door (the last
                                   error gives its reason), or the kernel the connection */
    KZM_CLIENT_ETIMEOUT = -5,   /* no answer within the time limit */
    KZM_CLIENT_ECLOSED = -6,    /* the kernel closed the connection */
    KZM_CLIENT_EPROTOCOL = -7,  /* the kernel sent something this client cannot read */
    KZM_CLIENT_ESYSTEM = -8,    /* a system call failed, or memory ran out */
    KZM_CLIENT_EBUSY = -9,      /* the kernel took no more for the whole time limit (its
                                   queue of connections, a bound on waiting requests, which
                                   the call asks again as it is told): try later */
    KZM_CLIENT_ENOANSWER = -10, /* the receiver took the request but will not answer it
                                   (the last error gives its reason) */
};

/* Connects to the bus at path (NULL or "": $QVTKZM_BUS, else
 * $XDG_RUNTIME_DIR/qvtkzm/bus, else /run/user/<uid>/qvtkzm/bus, else
 * ~/.qvtkzm/bus-<host>; a service's name, such as "main", is its bus
 * /run/qvtrxr/main/bus).  timeout_ms
 * (at least 1) is the time limit of the connection and of each later
 * call.  Sets *client to the new handle, or to NULL when the connection
 * fails; then error (error_size bytes, NUL-terminated; may be NULL) gets
 * the whole reason: where it looked, what is there and why it is refused. */
KZM_API int KzmClientConnect(const char *path, long timeout_ms, KzmClient **client, char *error,
                             size_t error_size);

/* Delivers a message of the given type and payload (length bytes; payload
 * may be NULL when length is 0) to the process that the named record
 * names.  With wait non-zero it waits for the verdict of the receiver's
 * door, given as the message arrives: KZM_CLIENT_OK once it is queued,
 * KZM_CLIENT_EREFUSED (the last error says why), KZM_CLIENT_EBUSY,
 * KZM_CLIENT_ENOPROCESS (no such record).  With wait 0 there is no verdict:
 * it answers once the kernel has accepted the connection, with the message
 * on the bus. */
KZM_API int KzmClientPost(KzmClient *client, const char *record, uint32_t type,
                          const void *payload, size_t length, int wait);

/* What went wrong in the handle's last call ("" when it succeeded); valid
 * until the handle's next call. */
KZM_API const char *KzmClientLastError(const KzmClient *client);

/* A short text for a code of this header. */
KZM_API const char *KzmClientCodeText(int code);

/* Closes the connection and frees the handle; NULL is ignored. */
KZM_API void KzmClientClose(KzmClient *client);

#ifdef __cplusplus
}
#endif

#endif
