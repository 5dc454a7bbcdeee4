// The file of a file authentication, from its opening to its stamp.
#include "rexx/rxrauthfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrtrace.h"
#include "rexx/rxrframe.h"

enum : char { RXR_AUTH_EOFZ = 0x1a }; // Ctrl-Z: the text ends here
enum : size_t { RXR_AUTH_STAMP_LENGTH = 8 };

// Never waits on what is at the name: a FIFO without a writer would hold
// the open, and a terminal is not taken as the controlling one.
static const int iNoWait = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

static int32_t RxrAuthRefuse(const char *pszWhy)
{
    RxrTrace(szRexxModule, __LINE__, "RSDAuth: %s", pszWhy);
    return RXR_RC_FILE;
}

static int32_t RxrAuthRefuseErrno(const char *pszWhat, int iErrno)
{
    RxrTrace(szRexxModule, __LINE__, "RSDAuth: %s (%s)", pszWhat, std::strerror(iErrno));
    return RXR_RC_FILE;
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

int32_t RxrAuthOpen(const char *pszName, rxrauthfile *prFile, FILE **pfp)
{
    *pfp = nullptr;
    // Resolved once, so that the stamp can refuse every symbolic link on its
    // way and still reach a file that was named through one.
    if (realpath(pszName, prFile->szPath) == nullptr)
        return RxrAuthRefuseErrno("the file cannot be opened for reading", errno);
    int fd = open(prFile->szPath, O_RDONLY | iNoWait);
    if (fd < 0)
        return RxrAuthRefuseErrno("the file cannot be opened for reading", errno);
    int32_t lResult = 0;
    if (fstat(fd, &prFile->rOpened) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(prFile->rOpened.st_mode))
        lResult = RxrAuthRefuse("not a regular file");
    else
        lResult = RxrAuthScan(fd, prFile->rOpened.st_size);
    if (lResult == 0) {
        *pfp = fdopen(fd, "rb");
        if (*pfp == nullptr)
            lResult = RxrAuthRefuseErrno("the file cannot be read", errno);
    }
    if (lResult != 0)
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
    int fd = open(prFile->szPath, O_WRONLY | iNoWait);
    if (fd < 0)
        return RxrAuthRefuseErrno("the file cannot be opened for the stamp", errno);
    const struct stat &rWas = prFile->rOpened;
    struct stat        rNow;
    int32_t            lResult = 0;
    if (fstat(fd, &rNow) != 0)
        lResult = RxrAuthRefuseErrno("the file cannot be examined", errno);
    else if (!S_ISREG(rNow.st_mode) || rNow.st_dev != rWas.st_dev || rNow.st_ino != rWas.st_ino)
        lResult = RxrAuthRefuse("the name no longer designates the file that was read; nothing stamped");
    else if (rNow.st_size != rWas.st_size || !RxrSameTime(rNow.st_mtim, rWas.st_mtim) ||
             !RxrSameTime(rNow.st_ctim, rWas.st_ctim))
        lResult = RxrAuthRefuse("the file changed during the transfer; nothing stamped");
    else
        lResult = RxrAuthWriteStamp(fd, pcCode);
    if (close(fd) != 0 && lResult == 0)
        lResult = RxrAuthRefuseErrno("the stamp cannot be written", errno);
    return lResult;
}
