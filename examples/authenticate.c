/* authenticate.c: another program has the RSD authenticate its text
 * through the RXR process, with the C client of the message kernel's bus.
 *
 *   cc -o authenticate authenticate.c $(pkg-config --cflags --libs qvtkzm)
 *   ./authenticate 202612221200 K3Y123 'a message of another program'
 *
 * It prints the device's 16-character code.  The time stamp and the
 * session key are the ones the device works with (those delivered to the
 * RXR process).  The RXR process handles the request as soon as it comes,
 * or, while its procedure is in a call, right after that call; the device
 * answers only a frame it accepts, so without an answer this gives up at
 * its time limit. */
#include <stdio.h>
#include <string.h>

#include <kzmclient_c.h>

/* The RSD's authentication command: ESC "~~A}~G0", the time stamp
 * right-justified in 12 characters, "}~G3", the session key right-justified
 * in 6, "}~{", the data, "}" and ESC "~~}".  The protocol has no escape:
 * the values may not hold "}" or "~". */
static int BuildFrame(char *frame, size_t size, const char *stamp, const char *key,
                      const char *data)
{
    int n = snprintf(frame, size, "\x1b~~A}~G0%12s}~G3%6s}~{%s}\x1b~~}", stamp, key, data);
    return n < 0 || (size_t)n >= size ? -1 : n;
}

int main(int argc, char **argv)
{
    char frame[4096];
    char code[KZM_AUTH_CODE_SIZE];
    KzmClient *client;
    int length, rc;

    if (argc != 4 || strlen(argv[1]) > 13 || strlen(argv[2]) > 6 ||
        strpbrk(argv[3], "}~") != NULL) {
        fprintf(stderr, "usage: authenticate TIMESTAMP(13) SESSKEY(6) TEXT (no } or ~)\n");
        return 2;
    }
    length = BuildFrame(frame, sizeof frame, argv[1], argv[2], argv[3]);
    if (length < 0) {
        fprintf(stderr, "authenticate: the text is too long\n");
        return 2;
    }

    rc = KzmClientConnect(NULL, 15000, &client); /* $QVTKZM_BUS, or the default bus */
    if (rc != KZM_CLIENT_OK) {
        fprintf(stderr, "authenticate: %s\n", KzmClientCodeText(rc));
        return 1;
    }
    rc = KzmClientAuthenticate(client, frame, (size_t)length, code);
    if (rc == KZM_CLIENT_OK)
        printf("%s\n", code);
    else
        fprintf(stderr, "authenticate: %s\n", KzmClientLastError(client));
    KzmClientClose(client);
    return rc == KZM_CLIENT_OK ? 0 : 1;
}
