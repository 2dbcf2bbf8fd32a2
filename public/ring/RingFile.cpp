/*
 * Builds ring paths, keeps descriptors clear of 0 to 2, and takes, drops and tests byte-range
 * locks through one shared helper; no state is kept between calls.
 */
#include "public/ring/RingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exchange/gfex/network/interface/KestGfexRing.h"

namespace Kest_J62
{

bool RingPath(const char* lpName, const char* lpSuffix, char* lpPath)
{
    if (!KestGfexRingNameValid(lpName))
    {
        return false;
    }
    const int n = snprintf(lpPath, kRingPathSize, "%s%s%s", KEST_GFEX_RING_DIR, lpName, lpSuffix);
    // snprintf returns the length it needed: 255 still fits with the terminator, 256 or more means
    // a cut path.
    return n > 0 && static_cast<std::size_t>(n) < kRingPathSize;
}

int RingFdAboveStdio(int fd)
{
    if (fd < 0 || fd > 2)
    {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, and the caller needs the one fcntl left.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

namespace
{

int Lock(int fd, int nCommand, short nType, off_t nOffset, off_t nLength, struct flock* lpLock)
{
    std::memset(lpLock, 0, sizeof(*lpLock));
    lpLock->l_type = nType;
    lpLock->l_whence = SEEK_SET;
    lpLock->l_start = nOffset;
    lpLock->l_len = nLength;
    // OFD locks need l_pid 0.
    return ::fcntl(fd, nCommand, lpLock);
}

} // namespace

bool RingTryLock(int fd, off_t nOffset, off_t nLength)
{
    struct flock lock;
    return Lock(fd, F_OFD_SETLK, F_WRLCK, nOffset, nLength, &lock) == 0;
}

void RingUnlock(int fd, off_t nOffset, off_t nLength)
{
    struct flock lock;
    (void)Lock(fd, F_OFD_SETLK, F_UNLCK, nOffset, nLength, &lock);
}

bool RingWriteLocked(int fd, off_t nOffset, off_t nLength)
{
    struct flock lock;
    if (Lock(fd, F_OFD_GETLK, F_RDLCK, nOffset, nLength, &lock) != 0)
    {
        return false;
    }
    // The kernel sets l_type to F_UNLCK when nothing blocks the read lock. A failed query also
    // returned false above, so false does not prove the range is free.
    return lock.l_type != F_UNLCK;
}

} // namespace Kest_J62
