/* The RXR service's client for C programs, on a handle of the kernel's
 * bus client (kzmclient_c.h).  Build with
 * `pkg-config --cflags --libs qvtrxrclient`.
 *
 *   KzmClient *c;
 *   char why[256], code[RXR_MAC_SIZE];
 *   unsigned char frame[512];
 *   size_t length;
 *   if (RxrClientBuildAuth(stamp, key, data, strlen(data), frame, sizeof frame,
 *                          &length) == KZM_CLIENT_OK &&
 *       KzmClientConnect(NULL, 15000, &c, why, sizeof why) == KZM_CLIENT_OK) {
 *       if (RxrClientAuthenticate(c, frame, length, code) == KZM_CLIENT_OK)
 *           puts(code);
 *       else
 *           fprintf(stderr, "%s\n", KzmClientLastError(c));
 *       KzmClientClose(c);
 *   }
 */
#ifndef RXRCLIENT_C_H
#define RXRCLIENT_C_H

#include <stddef.h>

#include <kzmclient_c.h>

#include "rxrcontract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The A command for the time stamp, the session key and the data (length
 * bytes; may be NULL when length is 0) into frame (size bytes); its length
 * goes to *frame_length.  KZM_CLIENT_EARG, with nothing written, when it
 * cannot be framed: a stamp of more than 13 or a key of more than 6
 * characters, one holding "}", "~", ESC or CR, data holding ESC, or a
 * frame larger than size. */
KZM_API int RxrClientBuildAuth(const char *stamp, const char *key, const void *data,
                               size_t length, void *frame, size_t size, size_t *frame_length);

/* Passes frame (length bytes, one A command) through the device of the RXR
 * process and stores the code of its answer, with its NUL, in code.  The
 * process answers only a request its device accepted: for any other it
 * says at once that no answer will come, KZM_CLIENT_ENOANSWER, and the last
 * error gives its reason (the device's status, no answer from the device,
 * the line down).  Nothing by the time limit: KZM_CLIENT_ETIMEOUT.  A
 * frame the process refuses at its door: KZM_CLIENT_EREFUSED, and the last
 * error says why. */
KZM_API int RxrClientAuthenticate(KzmClient *client, const void *frame, size_t length,
                                  char code[RXR_MAC_SIZE]);

/* Posts a time stamp (type RSD_TIMESTMP_RECD), session key or RSD
 * identifier (text, NUL-terminated) to the RXR process and waits for the
 * door's verdict; KZM_CLIENT_EARG for a text that it would refuse. */
KZM_API int RxrClientPostValue(KzmClient *client, uint32_t type, const char *text);

#ifdef __cplusplus
}
#endif

#endif
