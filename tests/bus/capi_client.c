/* A client written in C: compiled as C, so that the header is proven to
 * be plain C, and making the calls a C program makes. */
#include "capi_client.h"

#include <string.h>

#include <kzmclient_c.h>

static struct CapiRun Done(KzmClient *client, int code)
{
    struct CapiRun run;
    memset(&run, 0, sizeof run);
    run.code = code;
    strncpy(run.error, client != NULL ? KzmClientLastError(client) : KzmClientCodeText(code),
            sizeof run.error - 1);
    return run;
}

struct CapiRun CapiAuthenticate(const char *path, long timeoutMs, const void *frame, size_t length)
{
    KzmClient *client = NULL;
    char code[KZM_AUTH_CODE_SIZE];
    struct CapiRun run;
    int rc = KzmClientConnect(path, timeoutMs, &client);
    if (rc != KZM_CLIENT_OK)
        return Done(NULL, rc);
    rc = KzmClientAuthenticate(client, frame, length, code);
    run = Done(client, rc);
    if (rc == KZM_CLIENT_OK)
        memcpy(run.authCode, code, sizeof code);
    KzmClientClose(client);
    return run;
}

struct CapiRun CapiPost(const char *path, const char *record, unsigned type, const void *payload,
                        size_t length, int wait)
{
    KzmClient *client = NULL;
    struct CapiRun run;
    int rc = KzmClientConnect(path, 10000, &client);
    if (rc != KZM_CLIENT_OK)
        return Done(NULL, rc);
    run = Done(client, KzmClientPost(client, record, type, payload, length, wait));
    KzmClientClose(client);
    return run;
}
