// Opening a ring as its readers must: the one implementation of these
// checks, used by the library's ring-mode readers, the stat tool, the dump
// host's hints and the recorder (layout in KestGfexRing.h; registering as a
// reader and listing the readers: KestGfexRingReaders.h).
// Header-only, on the C library and the kernel's calls alone; nothing here
// allocates, throws, logs or installs a signal handler. Each failure fills a
// KestGfexRingProblem with one line for people: the check, the path, whose
// it is and what to do.
//
// A ring is trusted only when nobody but its owner can have written it:
//   - the rings' folder KEST_GFEX_RING_DIR is a folder (not a link) of the
//     expected owner or root, that its group and others cannot write, and
//     the folder above it lets nobody else rename it away (sticky, or not
//     writable by others);
//   - the ring in it is a regular file of the expected owner or root, with
//     one link, that its group and others cannot write, and a header of this
//     layout whose sizes match the file;
//   - it is mapped read-only, so a reader cannot change what others read.
// Every open of a path someone else may have made is non-blocking (a FIFO
// does not hang it) and follows no link; every descriptor kept is
// close-on-exec and above 2 (a host that closed its standard output must
// not have its output land in a ring).
#ifndef KEST_GFEX_RING_ACCESS_H
#define KEST_GFEX_RING_ACCESS_H

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KestGfexRing.h"

// What an open, a check or a registration found.
enum EKestGfexRingAccess : int32_t
{
    KEST_GFEX_RING_ACCESS_OK = 0,
    KEST_GFEX_RING_ACCESS_NAME = -20,    // not a ring name
    KEST_GFEX_RING_ACCESS_FOLDER = -21,  // the rings' folder: absent, not a folder, another's, or writable by others
    KEST_GFEX_RING_ACCESS_OPEN = -22,    // the ring cannot be opened (absent, no permission)
    KEST_GFEX_RING_ACCESS_TYPE = -23,    // not a regular file
    KEST_GFEX_RING_ACCESS_OWNER = -24,   // owned by neither the expected owner nor root
    KEST_GFEX_RING_ACCESS_MODE = -25,    // writable by its group or others
    KEST_GFEX_RING_ACCESS_LINKS = -26,   // more than one name reaches the file
    KEST_GFEX_RING_ACCESS_HEADER = -27,  // the header check failed (check says which)
    KEST_GFEX_RING_ACCESS_SYSTEM = -28,  // fstat or mmap failed
    KEST_GFEX_RING_ACCESS_READERS = -29, // the readers folder is absent or not as its publisher makes it
    KEST_GFEX_RING_ACCESS_SPACE = -30,   // no room for a reader's file
};

// "Whoever owns the rings' folder" as the expected owner: the stat tool's
// default, since the user who looks is seldom the one who publishes.
constexpr uint32_t KEST_GFEX_RING_FOLDER_OWNER = 0xFFFFFFFFu;

struct KestGfexRingProblem
{
    int32_t access;  // EKestGfexRingAccess
    int32_t check;   // for KEST_GFEX_RING_ACCESS_HEADER, the EKestGfexRingCheck
    int32_t error;   // errno of the call that failed, or 0
    char text[720];  // one line, without a final line feed
};

// A ring opened and checked: its descriptors, its read-only mapping of the
// whole file, and what the checks saw.
struct KestGfexRingFile
{
    int dir_fd;      // the rings' folder
    int fd;          // the ring, read-only
    const void* map; // file_size bytes, read-only
    KestGfexRingLayout layout;
    uint64_t dev;
    uint64_t ino;
    uint32_t uid;    // the ring's owner
    uint32_t gid;
    uint32_t mode;   // its permission bits
    uint32_t folder_uid;
    int64_t created_ns;
};

namespace KestGfexRingDetail
{

inline void Say(KestGfexRingProblem* pWhy, int32_t nAccess, int nError, const char* lpFormat, ...)
    __attribute__((format(printf, 4, 5)));

inline void Say(KestGfexRingProblem* pWhy, int32_t nAccess, int nError, const char* lpFormat, ...)
{
    if (pWhy == nullptr)
    {
        return;
    }
    pWhy->access = nAccess;
    pWhy->check = KEST_GFEX_RING_OK;
    pWhy->error = nError;
    va_list args;
    va_start(args, lpFormat);
    std::vsnprintf(pWhy->text, sizeof(pWhy->text), lpFormat, args);
    va_end(args);
}

// The GNU strerror_r, which g++ always declares (it defines _GNU_SOURCE).
inline const char* ErrorText(int nError, char* lpBuffer, std::size_t nSize)
{
    return strerror_r(nError, lpBuffer, nSize);
}

// The rings' folder without its final '/' (for lstat, which must not follow
// a link there), and the folder above it.
inline void FolderPaths(char (&refFolder)[sizeof(KEST_GFEX_RING_DIR)], char (&refParent)[sizeof(KEST_GFEX_RING_DIR)])
{
    std::memcpy(refFolder, KEST_GFEX_RING_DIR, sizeof(KEST_GFEX_RING_DIR));
    refFolder[sizeof(KEST_GFEX_RING_DIR) - 2] = '\0';
    std::memcpy(refParent, refFolder, sizeof(KEST_GFEX_RING_DIR));
    char* lpSlash = std::strrchr(refParent, '/');
    if (lpSlash != nullptr && lpSlash != refParent)
    {
        *lpSlash = '\0';
    }
}

// "uid 998 (kest-gfex)", or "uid 4242" for a uid without a name.
inline const char* UserText(uint32_t nUid, char* lpBuffer, std::size_t nSize)
{
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char space[1024];
    if (getpwuid_r(static_cast<uid_t>(nUid), &entry, space, sizeof(space), &lpFound) == 0 && lpFound != nullptr)
    {
        std::snprintf(lpBuffer, nSize, "uid %u (%s)", nUid, lpFound->pw_name);
    }
    else
    {
        std::snprintf(lpBuffer, nSize, "uid %u", nUid);
    }
    return lpBuffer;
}

inline const char* TypeText(mode_t nMode)
{
    switch (nMode & S_IFMT)
    {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFLNK: return "a symbolic link";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "of an unknown type";
    }
}

inline int64_t RealtimeNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace KestGfexRingDetail

// fd itself when it is above 2, otherwise a close-on-exec duplicate above 2
// (fd closed). -1 (errno set, fd closed) when that fails.
inline int KestGfexRingFdAboveStdio(int fd)
{
    if (fd < 0 || fd > 2)
    {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// An open-file-description lock of nLength bytes at nOffset: F_OFD_SETLK
// with F_WRLCK (true when taken), and F_OFD_GETLK testing for a read lock,
// which only a write lock blocks (true when one is held, by anyone but this
// description).
inline bool KestGfexRingTryLock(int fd, off_t nOffset, off_t nLength)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = nOffset;
    lock.l_len = nLength;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

inline bool KestGfexRingWriteLocked(int fd, off_t nOffset, off_t nLength)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = nOffset;
    lock.l_len = nLength;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Opens the rings' folder and checks it: a folder of nOwner or root (of
// whoever owns it, for KEST_GFEX_RING_FOLDER_OWNER) that its group and
// others cannot write, in a folder that lets nobody else rename it. The
// descriptor into *pFd and the folder's owner into *pFolderUid, or
// KEST_GFEX_RING_ACCESS_FOLDER with the line.
inline int32_t KestGfexRingOpenFolder(uint32_t nOwner, int* pFd, uint32_t* pFolderUid, KestGfexRingProblem* pWhy)
{
    using namespace KestGfexRingDetail;
    char text[128];
    char user[160];
    char wanted[160];
    static const char kDir[] = KEST_GFEX_RING_DIR;
    // The folder above: a sticky /dev/shm lets nobody but root and the
    // folder's owner rename the folder away.
    char folder[sizeof(KEST_GFEX_RING_DIR)];
    char parent[sizeof(KEST_GFEX_RING_DIR)];
    FolderPaths(folder, parent);
    struct stat above;
    if (::stat(parent, &above) == 0 && (above.st_mode & S_IWOTH) != 0 && (above.st_mode & S_ISVTX) == 0)
    {
        Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, 0,
            "folder: %s is writable by others without the sticky bit (mode %04o): anyone could replace %s",
            parent, static_cast<unsigned>(above.st_mode & 07777), kDir);
        return KEST_GFEX_RING_ACCESS_FOLDER;
    }
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    fd = KestGfexRingFdAboveStdio(fd);
    if (fd < 0)
    {
        const int nError = errno;
        if (nError == ENOENT)
        {
            Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, nError,
                "folder: open %s: %s: no ring has been published since the machine started (start the "
                "publisher, e.g. the feed service)",
                kDir, ErrorText(nError, text, sizeof(text)));
        }
        else if (nError == ENOTDIR || nError == ELOOP)
        {
            struct stat st;
            const bool bKnown = ::lstat(folder, &st) == 0;
            Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, nError,
                "folder: %s is %s%s%s, not a folder: no ring is trusted there; have it removed (it goes at reboot)",
                folder, bKnown ? TypeText(st.st_mode) : "not a folder", bKnown ? " of " : "",
                bKnown ? UserText(st.st_uid, user, sizeof(user)) : "");
        }
        else
        {
            Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, nError, "folder: open %s: %s", kDir,
                ErrorText(nError, text, sizeof(text)));
        }
        return KEST_GFEX_RING_ACCESS_FOLDER;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, nError, "folder: fstat %s: %s", kDir,
            ErrorText(nError, text, sizeof(text)));
        ::close(fd);
        return KEST_GFEX_RING_ACCESS_FOLDER;
    }
    const uint32_t uid = static_cast<uint32_t>(st.st_uid);
    if (nOwner != KEST_GFEX_RING_FOLDER_OWNER && uid != nOwner && uid != 0)
    {
        Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, 0,
            "folder: %s belongs to %s, not to ring_owner %s or root: its rings are that user's; name it in "
            "ring_owner if it is the publisher, or have the folder removed (it goes at reboot)",
            kDir, UserText(uid, user, sizeof(user)), UserText(nOwner, wanted, sizeof(wanted)));
        ::close(fd);
        return KEST_GFEX_RING_ACCESS_FOLDER;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        Say(pWhy, KEST_GFEX_RING_ACCESS_FOLDER, 0,
            "folder: %s is writable by its group or others (mode %04o, owner %s): anyone of them could have "
            "put a ring there; its owner sets it to 0755",
            kDir, static_cast<unsigned>(st.st_mode & 07777), UserText(uid, user, sizeof(user)));
        ::close(fd);
        return KEST_GFEX_RING_ACCESS_FOLDER;
    }
    *pFd = fd;
    *pFolderUid = uid;
    return KEST_GFEX_RING_ACCESS_OK;
}

// Opens the ring lpName for reading with every check above, and maps it
// whole, read-only (bPopulate: with MAP_POPULATE, so the first polls fault
// no page in). nOwner: the ring's expected owner, or
// KEST_GFEX_RING_FOLDER_OWNER for whoever owns the folder; root is always
// accepted. KEST_GFEX_RING_ACCESS_OK and *pRing filled, or the failed check
// with its line (nothing left open).
inline int32_t KestGfexRingOpen(const char* lpName, uint32_t nOwner, bool bPopulate, KestGfexRingFile* pRing,
                                KestGfexRingProblem* pWhy)
{
    using namespace KestGfexRingDetail;
    char text[128];
    char user[160];
    char wanted[160];
    if (!KestGfexRingNameValid(lpName))
    {
        Say(pWhy, KEST_GFEX_RING_ACCESS_NAME, 0, "%s is not a ring name", lpName != nullptr ? lpName : "(null)");
        return KEST_GFEX_RING_ACCESS_NAME;
    }
    char path[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + 1];
    std::snprintf(path, sizeof(path), "%s%s", KEST_GFEX_RING_DIR, lpName);
    int dirFd = -1;
    uint32_t folderUid = 0;
    const int32_t folder = KestGfexRingOpenFolder(nOwner, &dirFd, &folderUid, pWhy);
    if (folder != KEST_GFEX_RING_ACCESS_OK)
    {
        return folder;
    }
    const uint32_t owner = nOwner == KEST_GFEX_RING_FOLDER_OWNER ? folderUid : nOwner;
    int fd = ::openat(dirFd, lpName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    fd = KestGfexRingFdAboveStdio(fd);
    if (fd < 0)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_OPEN, nError, "open %s O_RDONLY|O_NOFOLLOW: %s%s", path,
            ErrorText(nError, text, sizeof(text)),
            nError == ENOENT   ? ": no ring of that name (start its publisher)"
            : nError == EACCES ? ": join the ring's group to read it"
            : nError == ELOOP  ? ": a link is never followed"
                               : "");
        ::close(dirFd);
        return KEST_GFEX_RING_ACCESS_OPEN;
    }
    struct stat st;
    int32_t access = KEST_GFEX_RING_ACCESS_OK;
    if (::fstat(fd, &st) != 0)
    {
        const int nError = errno;
        access = KEST_GFEX_RING_ACCESS_SYSTEM;
        Say(pWhy, access, nError, "fstat %s: %s", path, ErrorText(nError, text, sizeof(text)));
    }
    else if (!S_ISREG(st.st_mode))
    {
        access = KEST_GFEX_RING_ACCESS_TYPE;
        Say(pWhy, access, 0, "file type: %s is not a regular file (%s of %s)", path, TypeText(st.st_mode),
            UserText(st.st_uid, user, sizeof(user)));
    }
    else if (st.st_uid != owner && st.st_uid != 0)
    {
        access = KEST_GFEX_RING_ACCESS_OWNER;
        Say(pWhy, access, 0, "owner: %s belongs to %s, not to ring_owner %s or root", path,
            UserText(st.st_uid, user, sizeof(user)), UserText(owner, wanted, sizeof(wanted)));
    }
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        access = KEST_GFEX_RING_ACCESS_MODE;
        Say(pWhy, access, 0,
            "mode: %s is writable by %s (mode %04o): a publisher's ring never is, so it may not be the "
            "publisher's own",
            path, (st.st_mode & S_IWOTH) != 0 ? "others" : "its group", static_cast<unsigned>(st.st_mode & 07777));
    }
    else if (st.st_nlink != 1)
    {
        access = KEST_GFEX_RING_ACCESS_LINKS;
        Say(pWhy, access, 0,
            "links: %s has %lu links: another name reaches the same file, so it may not be the publisher's own",
            path, static_cast<unsigned long>(st.st_nlink));
    }
    if (access != KEST_GFEX_RING_ACCESS_OK)
    {
        ::close(fd);
        ::close(dirFd);
        return access;
    }
    // The header alone first, read rather than mapped (a page that cannot
    // be had then reads as zeros instead of raising SIGBUS): the sizes it
    // states are checked against the file before the whole of it is mapped.
    KestGfexRingLayout layout = {};
    int32_t check = KEST_GFEX_RING_TRUNCATED;
    uint32_t version = 0;
    if (st.st_size >= static_cast<off_t>(KEST_GFEX_RING_HEADER_SIZE))
    {
        alignas(64) unsigned char head[sizeof(KestGfexRingHeader)];
        if (::pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)))
        {
            const int nError = errno;
            Say(pWhy, KEST_GFEX_RING_ACCESS_SYSTEM, nError, "read %s: %s", path, ErrorText(nError, text, sizeof(text)));
            ::close(fd);
            ::close(dirFd);
            return KEST_GFEX_RING_ACCESS_SYSTEM;
        }
        check = KestGfexRingCheckHeader(head, static_cast<uint64_t>(st.st_size), &layout);
        version = reinterpret_cast<const KestGfexRingHeader*>(head)->version.load(std::memory_order_relaxed);
    }
    if (check != KEST_GFEX_RING_OK)
    {
        if (check == KEST_GFEX_RING_BAD_VERSION)
        {
            Say(pWhy, KEST_GFEX_RING_ACCESS_HEADER, 0,
                "header check of %s (%lld bytes) failed: version: the file's layout is version %u, this "
                "reader's is version %u (its publisher is of another release)",
                path, static_cast<long long>(st.st_size), version, KEST_GFEX_RING_VERSION);
        }
        else
        {
            Say(pWhy, KEST_GFEX_RING_ACCESS_HEADER, 0, "header check of %s (%lld bytes) failed: %s", path,
                static_cast<long long>(st.st_size), KestGfexRingCheckName(check));
        }
        if (pWhy != nullptr)
        {
            pWhy->check = check;
        }
        ::close(fd);
        ::close(dirFd);
        return KEST_GFEX_RING_ACCESS_HEADER;
    }
    void* lpMap = ::mmap(nullptr, layout.file_size, PROT_READ, MAP_SHARED | (bPopulate ? MAP_POPULATE : 0), fd, 0);
    if (lpMap == MAP_FAILED)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_SYSTEM, nError, "mmap %s of %llu bytes: %s", path,
            static_cast<unsigned long long>(layout.file_size), ErrorText(nError, text, sizeof(text)));
        ::close(fd);
        ::close(dirFd);
        return KEST_GFEX_RING_ACCESS_SYSTEM;
    }
    pRing->dir_fd = dirFd;
    pRing->fd = fd;
    pRing->map = lpMap;
    pRing->layout = layout;
    pRing->dev = static_cast<uint64_t>(st.st_dev);
    pRing->ino = static_cast<uint64_t>(st.st_ino);
    pRing->uid = static_cast<uint32_t>(st.st_uid);
    pRing->gid = static_cast<uint32_t>(st.st_gid);
    pRing->mode = static_cast<uint32_t>(st.st_mode & 07777);
    pRing->folder_uid = folderUid;
    pRing->created_ns = static_cast<const KestGfexRingHeader*>(lpMap)->created_ns.load(std::memory_order_relaxed);
    return KEST_GFEX_RING_ACCESS_OK;
}

// Unmaps and closes what KestGfexRingOpen opened; the descriptors are -1 and
// the mapping null afterwards. Nothing for a file never opened (map null).
inline void KestGfexRingClose(KestGfexRingFile* pRing)
{
    if (pRing->map != nullptr)
    {
        ::munmap(const_cast<void*>(pRing->map), pRing->layout.file_size);
    }
    if (pRing->fd >= 0)
    {
        ::close(pRing->fd);
    }
    if (pRing->dir_fd >= 0)
    {
        ::close(pRing->dir_fd);
    }
    pRing->map = nullptr;
    pRing->fd = -1;
    pRing->dir_fd = -1;
}

// The header of an open ring.
inline const KestGfexRingHeader* KestGfexRingHeaderOf(const KestGfexRingFile& refRing)
{
    return static_cast<const KestGfexRingHeader*>(refRing.map);
}

// Whether a process holds the publisher's lock of an open ring.
inline bool KestGfexRingPublisherLocked(const KestGfexRingFile& refRing)
{
    return KestGfexRingWriteLocked(refRing.fd, 0, 1);
}

// Links the unnamed file fd (O_TMPFILE) into nDirFd as lpName: through
// /proc/self/fd, which needs no privilege, or AT_EMPTY_PATH where /proc is
// not mounted (that needs CAP_DAC_READ_SEARCH). 0, or -1 with errno.
inline int KestGfexRingLinkUnnamed(int fd, int nDirFd, const char* lpName)
{
    char proc[48];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, nDirFd, lpName, AT_SYMLINK_FOLLOW) == 0)
    {
        return 0;
    }
    const int saved = errno;
    if (::linkat(fd, "", nDirFd, lpName, AT_EMPTY_PATH) == 0)
    {
        return 0;
    }
    errno = saved == EEXIST ? EEXIST : errno;
    return -1;
}

// Six characters of a name nobody else picks: the clock's nanoseconds, the
// process and a counter.
inline void KestGfexRingUniqueTag(char* lpTag)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint32_t> s_count(0);
    uint64_t seed = static_cast<uint64_t>(KestGfexRingDetail::RealtimeNs()) ^
                    (static_cast<uint64_t>(::getpid()) << 32) ^ (uint64_t{s_count.fetch_add(1)} * 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 6; ++i)
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        lpTag[i] = kDigits[(seed >> 33) % 62];
    }
    lpTag[6] = '\0';
}

#endif // KEST_GFEX_RING_ACCESS_H
