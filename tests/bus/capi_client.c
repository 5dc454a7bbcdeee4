/* A client written in C: compiled as C, so that the header is proven to
 * be plain C, and making the calls a C program makes. */
#include "capi_client.h"

#include <stdio.h>
#include <string.h>

#include <kzmclient_c.h>
#include <rxrclient_c.h>

/* With a client, the error text comes from KzmClientLastError and why is ignored; with NULL, after
   a failed connect, why supplies it. Text beyond 255 characters is cut to leave room for the NUL. */
static struct CapiRun Done(KzmClient *client, int code, const char *why)
{
    struct CapiRun run;
    memset(&run, 0, sizeof run);
    run.code = code;
    snprintf(run.error, sizeof run.error, "%s", client != NULL ? KzmClientLastError(client) : why);
    return run;
}

struct CapiRun CapiAuthenticate(const char *path, long timeoutMs, const void *frame, size_t length)
{
    KzmClient *client = NULL;
    char code[RXR_MAC_SIZE];
    char why[256];
    struct CapiRun run;
    int rc = KzmClientConnect(path, timeoutMs, &client, why, sizeof why);
    if (rc != KZM_CLIENT_OK)
        return Done(NULL, rc, why);
    rc = RxrClientAuthenticate(client, frame, length, code);
    /* Must come before KzmClientClose, since Done asks the client for its error text and copies it
       into run. */
    run = Done(client, rc, "");
    /* On failure authCode keeps the zeros from Done, as code was never initialised here. */
    if (rc == KZM_CLIENT_OK)
        memcpy(run.authCode, code, sizeof code);
    KzmClientClose(client);
    return run;
}

struct CapiRun CapiPost(const char *path, const char *record, unsigned type, const void *payload,
                        size_t length, int wait)
{
    KzmClient *client = NULL;
    char why[256];
    struct CapiRun run;
    int rc = KzmClientConnect(path, 10000, &client, why, sizeof why);
    if (rc != KZM_CLIENT_OK)
        return Done(NULL, rc, why);
    /* The post is an argument, so it has finished before Done reads the client's last error. */
    run = Done(client, KzmClientPost(client, record, type, payload, length, wait), "");
    KzmClientClose(client);
    return run;
}
