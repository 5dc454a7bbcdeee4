/* The bus client for C programs: one connection to a kernel's local bus
 * behind an opaque handle.  It is the C++ client of kzmclient.h underneath,
 * so it makes the same checks and speaks the same protocol (described
 * there).  Build with `pkg-config --cflags --libs qvtkzm`.
 *
 *   KzmClient *c;
 *   char code[KZM_AUTH_CODE_SIZE];
 *   if (KzmClientConnect(NULL, 15000, &c) == KZM_CLIENT_OK) {
 *       if (KzmClientAuthenticate(c, frame, frame_length, code) == KZM_CLIENT_OK)
 *           puts(code);
 *       else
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
    KZM_CLIENT_EREFUSED = -4,   /* the kernel refused the connection or the message */
    KZM_CLIENT_ETIMEOUT = -5,   /* no answer within the time limit */
    KZM_CLIENT_ECLOSED = -6,    /* the kernel closed the connection */
    KZM_CLIENT_EPROTOCOL = -7,  /* the kernel sent something this client cannot read */
    KZM_CLIENT_ESYSTEM = -8,    /* a system call failed, or memory ran out */
};

/* The code of an authentication answer: 16 characters and a NUL. */
enum { KZM_AUTH_CODE_SIZE = 17 };

/* Connects to the bus at path (NULL or "": $QVTKZM_BUS, else
 * $XDG_RUNTIME_DIR/qvtkzm/bus, else /tmp/qvtkzm-<uid>/bus).  timeout_ms
 * (at least 1) is the time limit of each later call.  Sets *client to the
 * new handle, or to NULL when the connection fails. */
KZM_API int KzmClientConnect(const char *path, long timeout_ms, KzmClient **client);

/* Delivers a message of the given type and payload (length bytes; payload
 * may be NULL when length is 0) to the process that the named record
 * names, "RXRPIDID" for the RXR process.  With wait non-zero it waits until
 * the kernel has queued the message (KZM_CLIENT_ENOPROCESS: no such
 * record); without, it answers once the message is on the bus. */
KZM_API int KzmClientPost(KzmClient *client, const char *record, uint32_t type,
                          const void *payload, size_t length, int wait);

/* Passes frame (length bytes, a complete RSD command) through the device
 * of the RXR process and stores the code of its answer, with its NUL, in
 * code.  The process answers only a request its device accepted:
 * otherwise this gives up at the time limit with KZM_CLIENT_ETIMEOUT. */
KZM_API int KzmClientAuthenticate(KzmClient *client, const void *frame, size_t length,
                                  char code[KZM_AUTH_CODE_SIZE]);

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
