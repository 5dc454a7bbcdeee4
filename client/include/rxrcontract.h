/* rxrcontract.h: what the RXR process takes from other programs and what
 * it gives them, in one place.  The process itself, its door at the
 * kernel's bus, kzmsend and the clients all read it from here.
 *
 * Where: the process publishes its pid (4 bytes) in the kernel's named
 * record RXR_PID_RECORD; a program posts to that record.
 *
 * What it takes (the payload is what follows the kernel's 38-byte header):
 *
 *   type  name               payload
 *   2000  RSD_TIMESTMP_RECD  acTimeStamp, up to 14 bytes: 1 to 13
 *                            characters, then a NUL or the payload's end
 *   2001  RSD_ID_RECD        acRsdId, up to 7 bytes: 1 to 6 characters
 *   2002  RSD_SESSKEY_RECD   acSessKey, up to 7 bytes: 1 to 6 characters
 *   2003  RSD_AUTHENTICATE   usBuffLen (u16, little-endian), then exactly
 *                            usBuffLen bytes: one A command (below)
 *
 * The sender fixes a value's length: the value is the payload's bytes up
 * to the first NUL, or all of them, and only NULs may follow a NUL.  So
 * "2026", "2026\0" and the whole zero-filled field are taken alike.  A
 * value may hold none of RXR_REFUSED_CHARS: the device's commands carry
 * values as they stand and have no escapes, so such a character would end
 * the value's field and could start a command of the sender's choice.  A
 * value that does not fit its field with a NUL is refused, not cut; so is
 * an empty one, which would stand for a value never sent.
 *
 * What it gives: for an authentication request the device accepted,
 *
 *   2004  RSD_RSP_AUTH       acRsdMac, 17 bytes: the 16-character code, NUL
 *
 * to the requester, and nothing for one the device refused.  Any other
 * type from another program is refused at the kernel's door.
 *
 * The A command, ESC being the byte 0x1B:
 *
 *   ESC "~~A}~G0" time-stamp "}~G3" session-key "}~{" data "}" ESC "~~}"
 *
 * the time stamp right-justified in 12 characters (a 13-character one
 * whole), the session key in 6; the data may hold anything but ESC.
 *
 * The checks below are pure functions of their bytes: the kernel runs them
 * on its bus, the process again in its handlers, a client before it sends.
 * Each answers NULL for a payload it takes, else the reason in words. */
#ifndef RXRCONTRACT_H
#define RXRCONTRACT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define RXR_PID_RECORD "RXRPIDID" /* stored with its NUL: 9 bytes */

enum {
    RSD_TIMESTMP_RECD = 2000,
    RSD_ID_RECD       = 2001,
    RSD_SESSKEY_RECD  = 2002,
    RSD_AUTHENTICATE  = 2003,
    RSD_RSP_AUTH      = 2004
};

enum {
    RXR_TIMESTAMP_SIZE = 14, /* acTimeStamp */
    RXR_RSDID_SIZE     = 7,  /* acRsdId */
    RXR_SESSKEY_SIZE   = 7,  /* acSessKey */
    RXR_AUTH_FIXED     = 2,  /* usBuffLen, ahead of the bytes */
    RXR_MAC_SIZE       = 17, /* acRsdMac */
    RXR_MAC_LENGTH     = 16, /* the code's characters */
    /* usBuffLen is 16 bits, and a message on the bus carries at most
     * 65536 payload bytes, the count's two among them. */
    RXR_AUTH_MAX_BYTES = 65534
};

/* "}", "~", ESC and CR. */
#define RXR_REFUSED_CHARS "}~\x1b\r"

#define RXR_ESC "\x1b"
#define RXR_AUTH_OPENING RXR_ESC "~~A}"
#define RXR_AUTH_CLOSING RXR_ESC "~~}"
/* The A command up to its data, as a printf format of the time stamp and
 * the session key; the data and RXR_AUTH_TRAILER follow. */
#define RXR_AUTH_HEAD_FORMAT RXR_AUTH_OPENING "~G0%12s}~G3%6s}~{"
#define RXR_AUTH_TRAILER "}" RXR_AUTH_CLOSING
enum { RXR_AUTH_STAMP_WIDTH = 12, RXR_AUTH_KEY_WIDTH = 6 };

/* A value of cbText bytes (no NUL among them) that is to stand in a field
 * of cbField bytes with its NUL. */
static inline const char *RxrTextRefusal(const char *pcText, size_t cbText, size_t cbField)
{
    size_t i;
    if (cbText > cbField - 1)
        return "too long for its field";
    for (i = 0; i < cbText; ++i) {
        if (pcText[i] == '\0')
            return "a NUL within the value";
        if (memchr(RXR_REFUSED_CHARS, pcText[i], sizeof RXR_REFUSED_CHARS - 1) != NULL)
            return "it holds }, ~, ESC or CR, which the device's commands cannot carry";
    }
    return NULL;
}

/* A notification's value: as RxrTextRefusal, and not empty. */
static inline const char *RxrValueRefusal(const char *pcText, size_t cbText, size_t cbField)
{
    if (cbText == 0)
        return "an empty value";
    return RxrTextRefusal(pcText, cbText, cbField);
}

/* A value field as a message carries it: cbCarried bytes of a field of
 * cbField.  The value is the bytes up to the first NUL, or all of them;
 * only NULs may follow a NUL. */
static inline const char *RxrFieldRefusal(const void *pvField, size_t cbCarried, size_t cbField)
{
    const char *pc = (const char *)pvField;
    size_t      cbText, i;
    if (cbCarried > cbField)
        return "longer than its field";
    cbText = strnlen(pc, cbCarried);
    if (cbText >= cbField)
        return "too long for its field: no NUL within it";
    for (i = cbText; i < cbCarried; ++i)
        if (pc[i] != '\0')
            return "text behind the NUL";
    return RxrValueRefusal(pc, cbText, cbField);
}

/* A notification's payload at the door: 1 byte up to its field. */
static inline const char *RxrValuePayloadRefusal(const void *pvPayload, uint32_t ulLength,
                                                 size_t cbField)
{
    if (ulLength > cbField)
        return "the payload is longer than the value's field";
    return RxrFieldRefusal(pvPayload, ulLength, cbField);
}

/* usLen bytes that are to go to the device as one A command: it opens with
 * RXR_AUTH_OPENING, closes with RXR_AUTH_CLOSING, and holds no ESC in
 * between, so that no second command can ride behind the first. */
static inline const char *RxrAuthCommandRefusal(const void *pvBytes, size_t cbBytes)
{
    const char  *pc      = (const char *)pvBytes;
    const size_t cbOpen  = sizeof RXR_AUTH_OPENING - 1;
    const size_t cbClose = sizeof RXR_AUTH_CLOSING - 1;
    if (cbBytes < cbOpen + cbClose)
        return "not an A command: too short";
    if (memcmp(pc, RXR_AUTH_OPENING, cbOpen) != 0)
        return "not an A command: it does not open with ESC \"~~A}\"";
    if (memcmp(pc + cbBytes - cbClose, RXR_AUTH_CLOSING, cbClose) != 0)
        return "not an A command: it does not close with ESC \"~~}\"";
    if (memchr(pc + 1, 0x1b, cbBytes - 1 - cbClose) != NULL)
        return "more than one command: an ESC within the A command";
    return NULL;
}

/* An authentication request's payload at the door: the count, and exactly
 * the bytes it counts. */
static inline const char *RxrAuthPayloadRefusal(const void *pvPayload, uint32_t ulLength)
{
    const unsigned char *pb = (const unsigned char *)pvPayload;
    size_t               cbBuff;
    if (ulLength < RXR_AUTH_FIXED)
        return "no count of the bytes";
    cbBuff = (size_t)pb[0] | (size_t)pb[1] << 8;
    if (cbBuff != ulLength - RXR_AUTH_FIXED)
        return "the count disagrees with the bytes carried";
    return RxrAuthCommandRefusal(pb + RXR_AUTH_FIXED, cbBuff);
}

#endif
