// The one walk of a name that came from outside (the port's QVTRXR_COMn,
// the file of "RSDAuth"): every opener of such a name goes through it, so
// that the rule for symbolic links is one rule, the library's own, the same
// on every machine whatever the kernel's fs.protected_symlinks says.
//
// The name is walked one component at a time, each opened O_PATH and
// O_NOFOLLOW from the directory the one before opened; nothing on the way,
// and not the thing at the end, is opened for reading or writing.  A
// symbolic link is read and followed here, never by the kernel, and only
// when it belongs to the caller (the effective user) or to root: anyone
// else's link, wherever it stands and whatever led to it, may have been
// planted to lead the caller's open into a device or a file of that
// user's choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// How many links one walk follows at most: the kernel's own bound.
enum : uint16_t { WALK_LINKS_MAX = 40 };
// Room for a name in a walk's record.
enum : uint16_t { WALK_NAME_MAX = 4096 };

// How a walk ended.
enum : int16_t {
    WALK_OK           = 0, // the name leads to something: the descriptor
    WALK_FAILED       = 1, // a component could not be opened or read: iErrno
    WALK_FOREIGN_LINK = 2, // a link of another user (uidLink): not followed
    WALK_TOO_MANY     = 3, // more than WALK_LINKS_MAX links
};

// What a walk found on its way.  A plain record: the system keeps the
// identity of the last link to tell, later, whether it was made anew.
struct NAMEWALK {
    int16_t  sEnd;                   // WALK_*
    int      iErrno;                 // WALK_FAILED: errno of the step that failed
    char     szLink[WALK_NAME_MAX];  // WALK_FOREIGN_LINK: the link, as walked to it
    uid_t    uidLink;                // WALK_FOREIGN_LINK: its owner
    uint16_t usLinks;                // links followed
    // The last link followed, the one that named what the walk ended at:
    // a link that its owner points somewhere else is a new link (links are
    // never changed in place), with another inode or change time.
    dev_t    devLastLink;            // 0 with ino 0: no link was followed
    ino_t    inoLastLink;
    int64_t  llLastLinkChangeNs;     // its change time, in ns since the epoch
};

// Walks pszName from "/" or, for a relative name, from the working
// directory: an O_PATH descriptor (close-on-exec) of what it designates,
// and *prWalk filled; -1 when the walk stopped, *prWalk saying why.  A
// name that ends in "/" must lead to a directory (else WALK_FAILED with
// ENOTDIR).
int WalkName(const char *pszName, NAMEWALK *prWalk);

// "/proc/self/fd/N": the one name by which Linux opens for real what an
// O_PATH descriptor designates, the very inode whatever its name leads to
// by now.  Copied NUL-terminated into pszPath (cbPath >= 32).
void WalkedPath(int fdPath, char *pszPath, size_t cbPath);

// Opens what fdPath designates with iFlags (O_NOCTTY, O_NONBLOCK and
// O_CLOEXEC are added): the descriptor, or -1 with errno.
int OpenWalked(int fdPath, int iFlags);

// "nobody (65534)": a user as a person reads it, copied NUL-terminated and
// cut to cbText - 1 characters.
void WalkUserText(uid_t uid, char *pszText, size_t cbText);
