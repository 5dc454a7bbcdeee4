// The file of a file authentication, from its opening to its stamp.
#include "rexx/rxrauthfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrreasons.h"
#include "process/rxrtrace.h"
#include "rexx/rxrframe.h"

enum : char { RXR_AUTH_EOFZ = 0x1a }; // Ctrl-Z: the text ends here
enum : size_t { RXR_AUTH_STAMP_LENGTH = 8 };

// The cause is traced as it is, and is the call's reason with the file's
// name in front (the call's subject).
static int32_t RxrAuthRefuse(const char *pszWhy)
{
    RxrTrace(szRexxModule, __LINE__, "RSDAuth: %s", pszWhy);
    RxrWhyPut(RxrCallWhy(), RXR_RC_FILE, RXR_WHY_FILE, pszWhy);
    return RXR_RC_FILE;
}

static int32_t RxrAuthRefuseErrno(const char *pszWhat, int iErrno)
{
    char acWhy[RXR_WHY_MAX];
    std::snprintf(acWhy, sizeof acWhy, "%s (%s)", pszWhat, std::strerror(iErrno));
    return RxrAuthRefuse(acWhy);
}

// Reads the text the device would get, up to the size the file had when
// it was opened (a file that grows meanwhile is not followed), and looks
// for an ESC in it: the protocol has no escape, so an ESC in the data would
// end the frame early and what follows would reach the device as commands
// of their own.  Ends at the first Ctrl-Z, as the text does.
static int32_t RxrAuthScan(int fd, off_t llSize)
{
    char  acBlock[RSD_AUTH_BLOCK_SIZE];
    off_t llLeft = llSize;
    while (llLeft > 0) {
        size_t  cbWant = llLeft < static_cast<off_t>(sizeof acBlock) ? static_cast<size_t>(llLeft) : sizeof acBlock;
        ssize_t cbRead = read(fd, acBlock, cbWant);
        if (cbRead < 0 && errno == EINTR)
            continue;
        if (cbRead < 0)
            return RxrAuthRefuseErrno("the file cannot be read", errno);
        if (cbRead == 0)
            break;
        size_t      cbText = static_cast<size_t>(cbRead);
        const void *pvEnd  = std::memchr(acBlock, RXR_AUTH_EOFZ, cbText);
        if (pvEnd != nullptr)
            cbText = static_cast<size_t>(static_cast<const char *>(pvEnd) - acBlock);
        if (std::memchr(acBlock, RSD_ESC_BYTE, cbText) != nullptr)
            return RxrAuthRefuse("the file's text holds an ESC byte, which the device protocol cannot carry");
        if (pvEnd != nullptr)
            break;
        llLeft -= cbRead;
    }
    return lseek(fd, 0, SEEK_SET) == 0 ? 0 : RxrAuthRefuseErrno("the file cannot be read", errno);
}

// The name is walked as every name from outside is (WalkName): one
// component at a time, O_PATH, so that nothing on the way, and not the
// file itself, is opened for reading or writing and a device or a FIFO at
// the end of the name is not acted on; a symbolic link is followed only
// when it is the caller's or root's, wherever it stands.  Anyone else's
// link may have been planted to lead the stamp into a file of the caller.
// The O_PATH descriptor of the file, or -1 with the reason traced
// (*plResult 14).
static int RxrAuthWalk(const char *pszName, const char *pszWhat, int32_t *plResult)
{
    NAMEWALK rWalk;
    int      fdPath = WalkName(pszName, &rWalk);
    if (fdPath >= 0)
        return fdPath;
    if (rWalk.sEnd == WALK_FOREIGN_LINK) {
        char acOwner[80];
        WalkUserText(rWalk.uidLink, acOwner, sizeof acOwner);
        char acWhy[RXR_WHY_MAX];
        std::snprintf(acWhy, sizeof acWhy, "a symbolic link of %s, neither this user's nor root's; not followed",
                      acOwner);
        *plResult = RxrAuthRefuse(acWhy);
    } else {
        *plResult = RxrAuthRefuseErrno(pszWhat, rWalk.iErrno);
    }
    return -1;
}

static bool RxrSameFile(const struct stat &rA, const struct stat &rB)
{
    return rA.st_dev == rB.st_dev && rA.st_ino == rB.st_ino;
}

int32_t RxrAuthOpen(const char *pszName, rxrauthfile *prFile, FILE **pfp)
{
    *pfp = nullptr;
    // The stamp finds the file again by the same name.
    if (std::strlen(pszName) >= sizeof prFile->szName)
        return RxrAuthRefuseErrno("the file cannot be opened for reading", ENAMETOOLONG);
    std::strcpy(prFile->szName, pszName);
    int32_t lResult = 0;
    int     fdPath = RxrAuthWalk(pszName, "the file cannot be opened for reading", &lResult);
    if (fdPath < 0)
        return lResult;
    struct stat rPath;
    int         fd = -1;
    if (fstat(fdPath, &rPath) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(rPath.st_mode))
        lResult = RxrAuthRefuse("not a regular file");
    else if ((fd = OpenWalked(fdPath, O_RDONLY)) < 0)
        lResult = RxrAuthRefuseErrno("the file cannot be opened for reading", errno);
    else if (fstat(fd, &prFile->rOpened) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(prFile->rOpened.st_mode) || !RxrSameFile(prFile->rOpened, rPath))
        lResult = RxrAuthRefuse("not a regular file");
    else
        lResult = RxrAuthScan(fd, prFile->rOpened.st_size);
    close(fdPath);
    if (lResult == 0) {
        *pfp = fdopen(fd, "rb");
        if (*pfp == nullptr)
            lResult = RxrAuthRefuseErrno("the file cannot be read", errno);
    }
    if (lResult != 0 && fd >= 0)
        close(fd);
    return lResult;
}

static bool RxrSameTime(const timespec &rA, const timespec &rB)
{
    return rA.tv_sec == rB.tv_sec && rA.tv_nsec == rB.tv_nsec;
}

static int32_t RxrAuthWriteStamp(int fd, const char *pcCode)
{
    ssize_t cbWritten = pwrite(fd, pcCode, RXR_AUTH_STAMP_LENGTH, 0);
    if (cbWritten == static_cast<ssize_t>(RXR_AUTH_STAMP_LENGTH))
        return 0;
    return RxrAuthRefuseErrno("the stamp cannot be written", cbWritten < 0 ? errno : EIO);
}

int32_t RxrAuthStamp(const rxrauthfile *prFile, const char *pcCode)
{
    int32_t lResult = 0;
    int     fdPath = RxrAuthWalk(prFile->szName, "the file cannot be opened for the stamp", &lResult);
    if (fdPath < 0)
        return lResult;
    const struct stat &rWas = prFile->rOpened;
    struct stat        rNow;
    int                fd = -1;
    // Nothing is opened for writing before the name is known to lead to
    // the file that was read.
    if (fstat(fdPath, &rNow) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(rNow.st_mode) || !RxrSameFile(rNow, rWas))
        lResult = RxrAuthRefuse("the name no longer designates the file that was read; nothing stamped");
    else if ((fd = OpenWalked(fdPath, O_WRONLY)) < 0)
        lResult = RxrAuthRefuseErrno("the file cannot be opened for the stamp", errno);
    else if (fstat(fd, &rNow) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(rNow.st_mode) || !RxrSameFile(rNow, rWas))
        lResult = RxrAuthRefuse("the name no longer designates the file that was read; nothing stamped");
    else if (rNow.st_size != rWas.st_size || !RxrSameTime(rNow.st_mtim, rWas.st_mtim) ||
             !RxrSameTime(rNow.st_ctim, rWas.st_ctim))
        lResult = RxrAuthRefuse("the file changed during the transfer; nothing stamped");
    else
        lResult = RxrAuthWriteStamp(fd, pcCode);
    close(fdPath);
    if (fd >= 0 && close(fd) != 0 && lResult == 0)
        lResult = RxrAuthRefuseErrno("the stamp cannot be written", errno);
    return lResult;
}
