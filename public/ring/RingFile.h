// What the ring's publisher and readers share beside the file layout
// (KestGfexRing.h): the paths of a ring's two files, descriptors kept off
// 0 to 2, the open-file-description locks that tell who is alive, and the
// error line of a failed system call.
#ifndef KEST_RING_FILE_H
#define KEST_RING_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Kest_J62
{

constexpr std::size_t kRingPathSize = 256;

// "/dev/shm/" NAME lpSuffix into lpPath (kRingPathSize bytes); false when
// the name is not a ring name.
bool RingPath(const char* lpName, const char* lpSuffix, char* lpPath);

// fd itself when it is above 2, otherwise a close-on-exec duplicate above 2
// (fd closed): a host that closed its standard output must not have its
// output land in a ring. -1 (errno set, fd closed) when that fails.
int RingFdAboveStdio(int fd);

// An open-file-description lock of nLength bytes at nOffset: F_OFD_SETLK
// with F_WRLCK (true when taken), F_UNLCK, and F_OFD_GETLK testing for a
// read lock, which only a write lock blocks (true when one is held, by
// anyone but this description).
bool RingTryLock(int fd, off_t nOffset, off_t nLength);
void RingUnlock(int fd, off_t nOffset, off_t nLength);
bool RingWriteLocked(int fd, off_t nOffset, off_t nLength);

} // namespace Kest_J62

#endif // KEST_RING_FILE_H
