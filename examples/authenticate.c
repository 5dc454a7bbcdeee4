/* authenticate.c: another program has the RSD authenticate its text
 * through the RXR process, with the C client of the RXR service.
 *
 *   cc -o authenticate authenticate.c $(pkg-config --cflags --libs qvtrxrclient)
 *   ./authenticate 202612221200 K3Y123 'a message of another program'
 *
 * It prints the device's 16-character code.  The time stamp and the
 * session key are the ones the device works with (those delivered to the
 * RXR process).  The process's door checks the frame as it arrives; the
 * device answers only a frame it accepts, and for any other the process
 * says at once why no code comes (KZM_CLIENT_ENOANSWER, the reason in the
 * last error). */
#include <stdio.h>
#include <string.h>

#include <rxrclient_c.h>

int main(int argc, char **argv)
{
    unsigned char frame[4096];
    char code[RXR_MAC_SIZE];
    char why[512];
    size_t length;
    KzmClient *client;
    int rc;

    if (argc != 4) {
        fprintf(stderr, "usage: authenticate TIMESTAMP(13) SESSKEY(6) TEXT\n");
        return 2;
    }
    /* The builder refuses what the command cannot carry: a stamp of more
     * than 13 or a key of more than 6 characters, "}", "~", ESC or CR in
     * either, ESC in the text, or a frame larger than the buffer. */
    if (RxrClientBuildAuth(argv[1], argv[2], argv[3], strlen(argv[3]), frame, sizeof frame,
                           &length) != KZM_CLIENT_OK) {
        fprintf(stderr, "authenticate: these values cannot be put in an A command\n");
        return 2;
    }

    /* $QVTKZM_BUS, or the default bus; why says where it looked on failure. */
    rc = KzmClientConnect(NULL, 15000, &client, why, sizeof why);
    if (rc != KZM_CLIENT_OK) {
        fprintf(stderr, "authenticate: %s\n", why);
        return 1;
    }
    rc = RxrClientAuthenticate(client, frame, length, code);
    if (rc == KZM_CLIENT_OK && printf("%s\n", code) < 0)
        rc = KZM_CLIENT_ESYSTEM;
    else if (rc != KZM_CLIENT_OK)
        fprintf(stderr, "authenticate: %s\n", KzmClientLastError(client));
    KzmClientClose(client);
    return rc == KZM_CLIENT_OK && fflush(stdout) == 0 ? 0 : 1;
}
