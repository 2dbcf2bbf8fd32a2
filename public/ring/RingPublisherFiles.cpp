// The publisher's files beside its ring: the rings' folder, the start lock
// every publisher of the machine takes to name a ring, the readers folder,
// and the sweeps of what killed starts and dead readers left.
#include "public/ring/RingPublisher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exchange/gfex/network/interface/KestGfexRingAccess.h"

namespace Kest_J62
{

namespace
{

// How long a publisher starting at the same moment as another may hold the
// start lock: a few checks, a link and a rename.
constexpr int kStartLockTries = 50;
// In microseconds: 50 waits of 2000 make a start give up after roughly 100 ms.
constexpr useconds_t kStartLockWaitUs = 2000;

// The readers folder's mode: sticky, so that nobody removes another's
// entry; writable by the ring's group when it may read the ring; listable by
// others when they may.
mode_t ReadersFolderMode(uint32_t nMode)
{
    // The owner always has full rights and the sticky bit is always set. A ring mode of 0600 gives
    // 01700, 0640 gives 01770, and 0644 gives 01775, where others may list and enter but not
    // create.
    return static_cast<mode_t>(01700 | ((nMode & 0040) != 0 ? 0070 : 0) | ((nMode & 0004) != 0 ? 0005 : 0));
}

const char* UserText(uint32_t nUid, char* lpBuffer, std::size_t nSize)
{
    return KestGfexRingDetail::UserText(nUid, lpBuffer, nSize);
}

// A temporary ring's name: "." NAME "." and six characters.
bool IsTemporary(const char* lpEntry)
{
    // The shortest match is nine characters: the dot, one character of name, the second dot and
    // six more. The length tests stand before the look at n - 7, which would wrap around on a
    // shorter entry.
    const std::size_t n = std::strlen(lpEntry);
    if (lpEntry[0] != '.' || n < 9 || n > KEST_GFEX_RING_MAX_NAME + 8 || lpEntry[n - 7] != '.')
    {
        return false;
    }
    // For ".md.a1B2c3", n is 10: the second dot is at index 3, and n - 8 = 2 bytes from index 1
    // give "md". The upper bound on n keeps the copy and its terminator inside the array.
    char name[KEST_GFEX_RING_MAX_NAME + 1];
    std::memcpy(name, lpEntry + 1, n - 8);
    name[n - 8] = '\0';
    // The middle must itself pass as a ring name, so other dotted entries of the folder are not
    // taken for temporaries and the sweep leaves them.
    return KestGfexRingNameValid(name);
}

} // namespace

// Joins the three parts with nothing between them, so KEST_GFEX_RING_DIR has to bring its own
// trailing slash. The methods below use the result in messages only and reach the files through
// the folder's descriptor.
void CRingPublisher::_RingPath(char* lpPath, std::size_t nSize, const char* lpName, const char* lpSuffix)
{
    std::snprintf(lpPath, nSize, "%s%s%s", KEST_GFEX_RING_DIR, lpName, lpSuffix);
}

// Returns a descriptor that the caller owns, or -1 after logging the reason. The other methods
// here work relative to it, so they stay in the folder that was checked even if the path is later
// given to another one.
int CRingPublisher::_OpenFolder()
{
    char text[128];
    char user[160];
    char folder[sizeof(KEST_GFEX_RING_DIR)];
    char parent[sizeof(KEST_GFEX_RING_DIR)];
    KestGfexRingDetail::FolderPaths(folder, parent);
    // Where no tmpfiles.d line made it, the first publisher does; anyone
    // may have made it first, which the owner check below finds.
    if (::mkdir(folder, 0755) != 0 && errno != EEXIST)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mkdir %s: %s", __FUNCTION__, __LINE__, folder,
                                strerror_r(errno, text, sizeof(text)));
        return -1;
    }
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The result replaces fd before the failure test, so the single test below covers both the
    // open and this step.
    fd = KestGfexRingFdAboveStdio(fd);
    struct stat st;
    if (fd < 0)
    {
        // Saved first, because the lstat below may overwrite errno and the message of the other
        // branch needs the open's own error.
        const int nError = errno;
        // A symbolic link or a plain file at the name ends up here. lstat describes the entry
        // itself, not what a link points to, so the message names the thing to remove and its
        // owner.
        if ((nError == ENOTDIR || nError == ELOOP) && ::lstat(folder, &st) == 0)
        {
            m_refCommonLog.WriteLog(LOG_ERROR,
                                    "[%s] [%d] %s is %s of %s, not the rings' folder: have it removed (it goes at "
                                    "reboot), then start again",
                                    __FUNCTION__, __LINE__, folder, KestGfexRingDetail::TypeText(st.st_mode),
                                    UserText(st.st_uid, user, sizeof(user)));
        }
        else
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] open %s: %s", __FUNCTION__, __LINE__, folder,
                                    strerror_r(nError, text, sizeof(text)));
        }
        return -1;
    }
    // Asked of the descriptor, not the path: the owner and mode checked below are those of the
    // folder that was really opened.
    if (::fstat(fd, &st) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] fstat %s: %s", __FUNCTION__, __LINE__, folder,
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    // The match is exact, so even a process running as root is refused while another user owns the
    // folder.
    if (st.st_uid != ::geteuid())
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] %s belongs to %s, not to this user (uid %u): rings there are published "
                                "by its owner alone; publish as that user, or have the folder removed if nobody "
                                "publishes there (it goes at reboot)",
                                __FUNCTION__, __LINE__, folder, UserText(st.st_uid, user, sizeof(user)),
                                static_cast<unsigned>(::geteuid()));
        ::close(fd);
        return -1;
    }
    // This user's folder: writable by it alone, whatever made it so.
    if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] fchmod %s 0755: %s", __FUNCTION__, __LINE__, folder,
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    // The mode is now 0755 whatever the umask was: under a umask of 077 mkdir makes 0700, and the
    // fchmod above widens it.
    return fd;
}

// The returned descriptor carries the lock: the caller keeps it open while it names its ring, and
// closing it lets the next publisher in. A process that dies gives the lock up as well, so the
// file may stay behind without harm.
int CRingPublisher::_TakeStartLock(int nDirFd)
{
    char text[128];
    char user[160];
    // There is no O_EXCL, since finding the file from an earlier start is the normal case. A write
    // lock needs a descriptor open for writing, and mode 0600 keeps other users from opening the
    // file and holding the lock.
    int fd = ::openat(nDirFd, KEST_GFEX_RING_START_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    fd = KestGfexRingFdAboveStdio(fd);
    if (fd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] open %s%s: %s", __FUNCTION__, __LINE__, KEST_GFEX_RING_DIR,
                                KEST_GFEX_RING_START_LOCK, strerror_r(errno, text, sizeof(text)));
        return -1;
    }
    struct stat st;
    // O_CREAT opens whatever already stands at the name, so the type and owner are known only
    // after the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s%s is not this user's start lock (%s of %s): remove it",
                                __FUNCTION__, __LINE__, KEST_GFEX_RING_DIR, KEST_GFEX_RING_START_LOCK,
                                KestGfexRingDetail::TypeText(st.st_mode), UserText(st.st_uid, user, sizeof(user)));
        ::close(fd);
        return -1;
    }
    // The lock is tried before the count is tested, so 50 sleeps go with 51 tries and the last
    // sleep is still followed by a try.
    for (int tries = 0; !KestGfexRingTryLock(fd, 0, 1); ++tries)
    {
        if (tries == kStartLockTries)
        {
            m_refCommonLog.WriteLog(LOG_ERROR,
                                    "[%s] [%d] fcntl F_OFD_SETLK %s%s: another publisher of this user is starting",
                                    __FUNCTION__, __LINE__, KEST_GFEX_RING_DIR, KEST_GFEX_RING_START_LOCK);
            ::close(fd);
            return -1;
        }
        ::usleep(kStartLockWaitUs);
    }
    return fd;
}

// Best effort: nothing is logged or returned, and an entry that cannot be opened or examined
// simply stays.
void CRingPublisher::_SweepTemporaries(int nDirFd)
{
    // Opening "." gives the listing a read position of its own, and closedir can then close listFd
    // while nDirFd stays open for the caller.
    const int listFd = KestGfexRingFdAboveStdio(::openat(nDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* lpDir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (lpDir == nullptr)
    {
        // fdopendir takes over the descriptor only when it succeeds; after a failure it is still
        // this method's to close.
        if (listFd >= 0)
        {
            ::close(listFd);
        }
        return;
    }
    // A temporary is locked by its maker from before it has a name: one no
    // process holds was left by a start that was killed.
    for (struct dirent* lpEntry = ::readdir(lpDir); lpEntry != nullptr; lpEntry = ::readdir(lpDir))
    {
        if (!IsTemporary(lpEntry->d_name))
        {
            continue;
        }
        // O_NONBLOCK matters because anything may bear such a name: opening a FIFO for reading
        // would otherwise wait for a writer.
        const int fd = ::openat(nDirFd, lpEntry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !KestGfexRingWriteLocked(fd, 0, 1))
        {
            (void)::unlinkat(nDirFd, lpEntry->d_name, 0);
        }
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
    ::closedir(lpDir);
}

// Takes the descriptor that _ReadersFolder returns. Unlike the sweep of temporaries it does not go
// by a name pattern: an entry's type and lock decide.
void CRingPublisher::_SweepReaders(int nReadersFd)
{
    const int listFd = KestGfexRingFdAboveStdio(::openat(nReadersFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* lpDir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (lpDir == nullptr)
    {
        if (listFd >= 0)
        {
            ::close(listFd);
        }
        return;
    }
    // The folder's owner may remove any entry of its sticky folder: a dead
    // reader's (no lock held) goes, whoever made it. Bounded: the group can
    // fill the folder.
    uint32_t seen = 0;
    // The count also rises for entries that are skipped or alive, so the bound limits the work
    // done, not the number removed; what lies beyond it stays.
    for (struct dirent* lpEntry = ::readdir(lpDir); lpEntry != nullptr && seen < 16 * KEST_GFEX_RING_READER_ENTRIES;
         lpEntry = ::readdir(lpDir), ++seen)
    {
        // Passes over "." and "..", and with them every other entry whose name starts with a dot.
        if (lpEntry->d_name[0] == '.')
        {
            continue;
        }
        struct stat st;
        // A reader may take its entry away between the listing and this call; then there is
        // nothing left to judge.
        if (::fstatat(nReadersFd, lpEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;
        }
        // Anything but a regular file cannot be a reader's entry, so a link or a FIFO counts as
        // dead without a look at its lock.
        bool bDead = !S_ISREG(st.st_mode);
        if (!bDead)
        {
            const int fd = ::openat(nReadersFd, lpEntry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            // If the open fails, the lock cannot be asked about, and the entry is kept as if its
            // reader were alive.
            bDead = fd >= 0 && !KestGfexRingWriteLocked(fd, 0, 1);
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
        // unlinkat without AT_REMOVEDIR does not remove directories, so they are left out
        // beforehand.
        if (bDead && !S_ISDIR(st.st_mode))
        {
            (void)::unlinkat(nReadersFd, lpEntry->d_name, 0);
        }
    }
    ::closedir(lpDir);
}

// True means that no live publisher stands in the way, not that the name is empty: a dead
// publisher's ring also gives true. The answer holds only while the caller has the start lock,
// since another start could take the name afterwards.
bool CRingPublisher::_NameFree(int nDirFd)
{
    char path[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + 1];
    char user[160];
    _RingPath(path, sizeof(path), m_name, "");
    struct stat st;
    if (::fstatat(nDirFd, m_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return true;
    }
    // The stat did not follow links, so a link is refused here even when it points to a proper
    // ring.
    if (!S_ISREG(st.st_mode))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s is %s of %s, not a ring: remove it, then start again",
                                __FUNCTION__, __LINE__, path, KestGfexRingDetail::TypeText(st.st_mode),
                                UserText(st.st_uid, user, sizeof(user)));
        return false;
    }
    const int fd = ::openat(nDirFd, m_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return true;
    }
    const bool bLive = KestGfexRingWriteLocked(fd, 0, 1);
    // Stays 0 in the message when the header cannot be read; the refusal rests on the lock alone.
    int32_t pid = 0;
    if (bLive)
    {
        // The header's pid is for people: the lock says it is alive.
        (void)::pread(fd, &pid, sizeof(pid), offsetof(KestGfexRingHeader, publisher_pid));
    }
    ::close(fd);
    if (bLive)
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] %s has a live publisher (pid %d, as its header says; it holds the ring's "
                                "lock): stop it first, or publish under another name",
                                __FUNCTION__, __LINE__, path, static_cast<int>(pid));
        return false;
    }
    return true;
}

// Returns a descriptor the caller owns, or -1. refMade tells whether this call created the folder;
// after a failure it can still be true although the folder has already been removed again.
int CRingPublisher::_ReadersFolder(int nDirFd, bool& refMade)
{
    char text[128];
    char user[160];
    char name[KEST_GFEX_RING_MAX_NAME + sizeof(KEST_GFEX_RING_READERS_SUFFIX)];
    char path[sizeof(KEST_GFEX_RING_DIR) + sizeof(name)];
    std::snprintf(name, sizeof(name), "%s%s", m_name, KEST_GFEX_RING_READERS_SUFFIX);
    _RingPath(path, sizeof(path), name, "");
    const mode_t mode = ReadersFolderMode(m_mode);
    // Made with 0700 and widened only after the owner and group are settled, so no group gets in
    // before it is the right one.
    refMade = ::mkdirat(nDirFd, name, 0700) == 0;
    if (!refMade && errno != EEXIST)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mkdir %s: %s", __FUNCTION__, __LINE__, path,
                                strerror_r(errno, text, sizeof(text)));
        return -1;
    }
    int fd = ::openat(nDirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    fd = KestGfexRingFdAboveStdio(fd);
    struct stat st;
    if (fd < 0)
    {
        // Kept for the second message, because fstatat may change errno.
        const int nError = errno;
        if (::fstatat(nDirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        {
            m_refCommonLog.WriteLog(LOG_ERROR,
                                    "[%s] [%d] %s is %s of %s, not the ring's readers folder: remove it, then start "
                                    "again",
                                    __FUNCTION__, __LINE__, path, KestGfexRingDetail::TypeText(st.st_mode),
                                    UserText(st.st_uid, user, sizeof(user)));
        }
        else
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] open %s: %s", __FUNCTION__, __LINE__, path,
                                    strerror_r(nError, text, sizeof(text)));
        }
        return -1;
    }
    // Names the failed call for the shared message below. The steps stop at the first failure, so
    // errno still belongs to that call; a wrong owner has no errno and is reported on its own.
    const char* lpFailed = nullptr;
    if (::fstat(fd, &st) != 0)
    {
        lpFailed = "fstat";
    }
    else if (st.st_uid != ::geteuid())
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s belongs to %s, not to this user: remove it, then start again",
                                __FUNCTION__, __LINE__, path, UserText(st.st_uid, user, sizeof(user)));
        ::close(fd);
        return -1;
    }
    else if (st.st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), ::getegid()) != 0)
    {
        // The uid of -1 leaves the owner as it is; only the group changes, for instance when an
        // earlier start ran under another one.
        lpFailed = "fchown";
    }
    else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    {
        lpFailed = "fchmod";
    }
    if (lpFailed != nullptr)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s %s: %s", __FUNCTION__, __LINE__, lpFailed, path,
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        // Only a folder made by this call is taken back. One that was there before may hold the
        // entries of running readers.
        if (refMade)
        {
            (void)::unlinkat(nDirFd, name, AT_REMOVEDIR);
        }
        return -1;
    }
    return fd;
}

} // namespace Kest_J62
