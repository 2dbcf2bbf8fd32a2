// Registering as a reader of a ring, and listing its readers: the one
// implementation, used by the library's ring-mode readers, the stat tool,
// the feed service and the recorder (opening the ring: KestGfexRingAccess.h;
// the files: KestGfexRing.h). Header-only, on the C library and the
// kernel's calls alone; nothing here allocates, throws, logs or installs a
// signal handler.
//
// A reader's file is its own, in the ring's sticky readers folder: nobody
// else can write, cut, remove or rename it, and it is locked before it has
// a name and allocated whole before its mapping is written, so neither a
// member of the ring's group nor a full /dev/shm can make a reader fault.
#ifndef KEST_GFEX_RING_READERS_H
#define KEST_GFEX_RING_READERS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KestGfexRingAccess.h"

// A reader's registration: its own file in NAME.readers/, locked, mapped
// read-write; entry is where the reader writes its counters.
struct KestGfexRingRegistration
{
    int readers_fd;
    int fd;
    KestGfexRingReaderFile* file;
    KestGfexRingReaderEntry* entry;
    char entry_name[48];
};

// One reader as a look sees its entry file (numbers to show, never to trust).
struct KestGfexRingReaderView
{
    char entry_name[48];
    uint32_t uid;    // the file's owner: who registered
    int32_t pid;
    uint64_t delivered;
    uint64_t overruns;
    uint64_t last_sequence;
    uint64_t joined_sequence;
    int64_t ring_created_ns;
    int64_t joined_ns;
};

// Opens NAME.readers/ of an open ring: a folder of the ring's owner or root,
// sticky wherever it is writable by others than its owner (so no one
// removes another's entry). The descriptor, or -1 with the line.
inline int KestGfexRingOpenReaders(const KestGfexRingFile& refRing, const char* lpName, KestGfexRingProblem* pWhy)
{
    using namespace KestGfexRingDetail;
    char text[128];
    char user[160];
    char folder[KEST_GFEX_RING_MAX_NAME + sizeof(KEST_GFEX_RING_READERS_SUFFIX)];
    std::snprintf(folder, sizeof(folder), "%s%s", lpName, KEST_GFEX_RING_READERS_SUFFIX);
    int fd = ::openat(refRing.dir_fd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    fd = KestGfexRingFdAboveStdio(fd);
    if (fd < 0)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_READERS, nError, "open %s%s: %s", KEST_GFEX_RING_DIR, folder,
            ErrorText(nError, text, sizeof(text)));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_READERS, nError, "fstat %s%s: %s", KEST_GFEX_RING_DIR, folder,
            ErrorText(nError, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    if ((st.st_uid != refRing.uid && st.st_uid != 0) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
    {
        Say(pWhy, KEST_GFEX_RING_ACCESS_READERS, 0,
            "%s%s (mode %04o, owner %s) is not the ring's readers folder: its publisher makes it sticky, and "
            "its own",
            KEST_GFEX_RING_DIR, folder, static_cast<unsigned>(st.st_mode & 07777),
            UserText(st.st_uid, user, sizeof(user)));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Registers the calling process as a reader of the open ring lpName: a file
// of its own in NAME.readers/, locked before it has a name, its space
// allocated before it is written through the mapping, readable by all and
// writable by this user alone. Dead entries of this user are removed first.
// KEST_GFEX_RING_ACCESS_OK and *pOut filled (the entry zero but for pid,
// joined_ns and state), or the failed step with its line (nothing left).
inline int32_t KestGfexRingRegister(const KestGfexRingFile& refRing, const char* lpName,
                                    KestGfexRingRegistration* pOut, KestGfexRingProblem* pWhy)
{
    using namespace KestGfexRingDetail;
    char text[128];
    const int readersFd = KestGfexRingOpenReaders(refRing, lpName, pWhy);
    if (readersFd < 0)
    {
        return KEST_GFEX_RING_ACCESS_READERS;
    }
    // Dead readers of this user: their files are this user's to remove
    // (the folder is sticky); the publisher removes everyone's at its start.
    const int listFd = KestGfexRingFdAboveStdio(::openat(readersFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* lpDir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (lpDir == nullptr && listFd >= 0)
    {
        ::close(listFd);
    }
    uint32_t seen = 0;
    const uid_t self = ::geteuid();
    for (struct dirent* lpEntry = lpDir != nullptr ? ::readdir(lpDir) : nullptr;
         lpEntry != nullptr && seen < 4 * KEST_GFEX_RING_READER_ENTRIES; lpEntry = ::readdir(lpDir), ++seen)
    {
        struct stat st;
        if (lpEntry->d_name[0] == '.' ||
            ::fstatat(readersFd, lpEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self)
        {
            continue;
        }
        const int entryFd = ::openat(readersFd, lpEntry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (entryFd >= 0)
        {
            if (!KestGfexRingWriteLocked(entryFd, 0, 1))
            {
                (void)::unlinkat(readersFd, lpEntry->d_name, 0);
            }
            ::close(entryFd);
        }
    }
    if (lpDir != nullptr)
    {
        ::closedir(lpDir);
    }

    char folderPath[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + sizeof(KEST_GFEX_RING_READERS_SUFFIX)];
    std::snprintf(folderPath, sizeof(folderPath), "%s%s%s", KEST_GFEX_RING_DIR, lpName,
                  KEST_GFEX_RING_READERS_SUFFIX);
    int fd = ::openat(readersFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    fd = KestGfexRingFdAboveStdio(fd);
    if (fd < 0)
    {
        const int nError = errno;
        Say(pWhy, KEST_GFEX_RING_ACCESS_READERS, nError, "open %s/ O_TMPFILE: %s%s", folderPath,
            ErrorText(nError, text, sizeof(text)),
            nError == EACCES ? ": join the ring's group to register as its reader" : "");
        ::close(readersFd);
        return KEST_GFEX_RING_ACCESS_READERS;
    }
    int32_t access = KEST_GFEX_RING_ACCESS_OK;
    void* lpMap = MAP_FAILED;
    char name[sizeof(pOut->entry_name)];
    int nError = 0;
    if (!KestGfexRingTryLock(fd, 0, 1))
    {
        nError = errno;
        access = KEST_GFEX_RING_ACCESS_SYSTEM;
        Say(pWhy, access, nError, "fcntl F_OFD_SETLK on a reader's file in %s/: %s", folderPath,
            ErrorText(nError, text, sizeof(text)));
    }
    else if ((nError = ::posix_fallocate(fd, 0, static_cast<off_t>(KEST_GFEX_RING_READER_FILE_SIZE))) != 0)
    {
        struct statvfs vfs;
        unsigned long long freeBytes = 0;
        if (::fstatvfs(fd, &vfs) == 0)
        {
            freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        }
        access = nError == ENOSPC ? KEST_GFEX_RING_ACCESS_SPACE : KEST_GFEX_RING_ACCESS_SYSTEM;
        Say(pWhy, access, nError, "posix_fallocate of a reader's file in %s/ (%llu bytes): %s; %s has %llu bytes free",
            folderPath, static_cast<unsigned long long>(KEST_GFEX_RING_READER_FILE_SIZE),
            ErrorText(nError, text, sizeof(text)), KEST_GFEX_RING_DIR, freeBytes);
    }
    else if ((lpMap = ::mmap(nullptr, KEST_GFEX_RING_READER_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
             MAP_FAILED)
    {
        nError = errno;
        access = KEST_GFEX_RING_ACCESS_SYSTEM;
        Say(pWhy, access, nError, "mmap of a reader's file in %s/: %s", folderPath,
            ErrorText(nError, text, sizeof(text)));
    }
    else
    {
        KestGfexRingReaderFile* lpFile = static_cast<KestGfexRingReaderFile*>(lpMap);
        lpFile->header.version.store(KEST_GFEX_RING_VERSION, std::memory_order_relaxed);
        lpFile->header.entry_size.store(sizeof(KestGfexRingReaderEntry), std::memory_order_relaxed);
        lpFile->entry.joined_ns.store(RealtimeNs(), std::memory_order_relaxed);
        lpFile->entry.pid.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
        lpFile->entry.state.store(1, std::memory_order_relaxed);
        lpFile->header.magic.store(KEST_GFEX_RING_READERS_MAGIC, std::memory_order_release);
        // Its name: only now, locked and whole, does it show.
        int tries = 0;
        for (;;)
        {
            char tag[8];
            KestGfexRingUniqueTag(tag);
            std::snprintf(name, sizeof(name), "%d-%s", static_cast<int>(::getpid()), tag);
            if (KestGfexRingLinkUnnamed(fd, readersFd, name) == 0)
            {
                break;
            }
            nError = errno;
            if (nError != EEXIST || ++tries == 16)
            {
                access = nError == ENOSPC ? KEST_GFEX_RING_ACCESS_SPACE : KEST_GFEX_RING_ACCESS_READERS;
                Say(pWhy, access, nError, "linkat of a reader's file into %s/: %s", folderPath,
                    ErrorText(nError, text, sizeof(text)));
                break;
            }
        }
    }
    if (access != KEST_GFEX_RING_ACCESS_OK)
    {
        if (lpMap != MAP_FAILED)
        {
            ::munmap(lpMap, KEST_GFEX_RING_READER_FILE_SIZE);
        }
        ::close(fd);
        ::close(readersFd);
        return access;
    }
    pOut->readers_fd = readersFd;
    pOut->fd = fd;
    pOut->file = static_cast<KestGfexRingReaderFile*>(lpMap);
    pOut->entry = &pOut->file->entry;
    std::snprintf(pOut->entry_name, sizeof(pOut->entry_name), "%s", name);
    return KEST_GFEX_RING_ACCESS_OK;
}

// Gives up a registration: the entry file is removed, its lock and mapping
// go. Nothing for one never made (file null).
inline void KestGfexRingUnregister(KestGfexRingRegistration* pRegistration)
{
    if (pRegistration->file != nullptr)
    {
        pRegistration->entry->state.store(0, std::memory_order_release);
        ::munmap(pRegistration->file, KEST_GFEX_RING_READER_FILE_SIZE);
        (void)::unlinkat(pRegistration->readers_fd, pRegistration->entry_name, 0);
    }
    if (pRegistration->fd >= 0)
    {
        ::close(pRegistration->fd);
    }
    if (pRegistration->readers_fd >= 0)
    {
        ::close(pRegistration->readers_fd);
    }
    pRegistration->file = nullptr;
    pRegistration->entry = nullptr;
    pRegistration->fd = -1;
    pRegistration->readers_fd = -1;
    pRegistration->entry_name[0] = '\0';
}

// Calls refVisit(const KestGfexRingReaderView&) for each live reader in the
// readers folder nReadersFd (KestGfexRingOpenReaders), at most
// KEST_GFEX_RING_READER_ENTRIES of them, each file read once with pread (a
// file cut or changed while it is read costs its entry, never the process).
// Files that are not a live reader's are passed over. Returns the number of
// live readers beyond those visited.
template <typename TVisit>
inline uint32_t KestGfexRingForEachReader(int nReadersFd, TVisit&& refVisit)
{
    // A description of its own: readdir moves the offset of the one it
    // reads, and the caller's must stay where it is for the next look.
    const int listFd = KestGfexRingFdAboveStdio(::openat(nReadersFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* lpDir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (lpDir == nullptr)
    {
        if (listFd >= 0)
        {
            ::close(listFd);
        }
        return 0;
    }
    uint32_t visited = 0;
    uint32_t beyond = 0;
    uint32_t seen = 0;
    for (struct dirent* lpEntry = ::readdir(lpDir); lpEntry != nullptr && seen < 16 * KEST_GFEX_RING_READER_ENTRIES;
         lpEntry = ::readdir(lpDir), ++seen)
    {
        if (lpEntry->d_name[0] == '.' || std::strlen(lpEntry->d_name) >= sizeof(KestGfexRingReaderView::entry_name))
        {
            continue;
        }
        const int fd = ::openat(nReadersFd, lpEntry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        struct stat st;
        alignas(8) unsigned char bytes[KEST_GFEX_RING_READER_FILE_SIZE];
        const bool bLive = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && KestGfexRingWriteLocked(fd, 0, 1) &&
                           ::pread(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes)) &&
                           KestGfexRingCheckReaderFile(bytes, sizeof(bytes));
        ::close(fd);
        if (!bLive)
        {
            continue;
        }
        if (visited == KEST_GFEX_RING_READER_ENTRIES)
        {
            ++beyond;
            continue;
        }
        const KestGfexRingReaderEntry& refEntry = reinterpret_cast<const KestGfexRingReaderFile*>(bytes)->entry;
        KestGfexRingReaderView view;
        // Its length was checked above: it fits with its NUL.
        std::memcpy(view.entry_name, lpEntry->d_name, std::strlen(lpEntry->d_name) + 1);
        view.uid = static_cast<uint32_t>(st.st_uid);
        view.pid = refEntry.pid.load(std::memory_order_relaxed);
        view.delivered = refEntry.delivered.load(std::memory_order_relaxed);
        view.overruns = refEntry.overruns.load(std::memory_order_relaxed);
        view.last_sequence = refEntry.last_sequence.load(std::memory_order_relaxed);
        view.joined_sequence = refEntry.joined_sequence.load(std::memory_order_relaxed);
        view.ring_created_ns = refEntry.ring_created_ns.load(std::memory_order_relaxed);
        view.joined_ns = refEntry.joined_ns.load(std::memory_order_relaxed);
        ++visited;
        refVisit(view);
    }
    ::closedir(lpDir);
    return beyond;
}

#endif // KEST_GFEX_RING_READERS_H
