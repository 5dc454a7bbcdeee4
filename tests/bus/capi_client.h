// What the C client test calls: one C program's use of the C API, each
// function a whole connection from connect to close.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The outcome of one C client run: the code of the call that mattered,
// and what KzmClientLastError said then.
struct CapiRun {
    int  code;
    char error[256];
    char authCode[17];
};

// Connects to path and authenticates the frame.
struct CapiRun CapiAuthenticate(const char *path, long timeoutMs, const void *frame,
                                size_t length);
// Connects to path and posts a message to the named record.
struct CapiRun CapiPost(const char *path, const char *record, unsigned type, const void *payload,
                        size_t length, int wait);

#ifdef __cplusplus
}
#endif
