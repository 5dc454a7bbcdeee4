// The file of a file authentication: opened only when it is a regular file
// whose text the device protocol can carry, and stamped only when the name
// still designates that very file, unchanged since it was opened.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

struct rxrauthfile {
    char        szName[PATH_MAX]; // the name given: the stamp finds the file again by it
    struct stat rOpened;          // the file as it was when it was opened
};

// Opens the file for reading and checks it before anything of it is sent:
// a regular file (a FIFO, a device or a directory would block or never
// end), whose text up to its first Ctrl-Z holds no ESC byte.  The name is
// walked as every name from outside is (WalkName): a symbolic link is
// followed only when it belongs to the caller or to root.  What is not a
// regular file is never opened for reading or writing.  On success 0, *pfp the stream positioned at the
// start, and *prFile filled; else 14 (the reason traced, never the
// contents) and nothing open.
int32_t RxrAuthOpen(const char *pszName, rxrauthfile *prFile, FILE **pfp);

// Writes the first eight characters of the code over the first eight bytes
// of the file (a shorter file grows to eight bytes), through a descriptor
// opened only once the name, resolved again by the same rules, is found to
// designate the file that was read, with the size and times it had when
// it was opened.  0, or 14 with nothing written.
int32_t RxrAuthStamp(const rxrauthfile *prFile, const char *pcCode);
