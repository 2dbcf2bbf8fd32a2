// The ring against hostile files and users: another user, a member of the
// ring's group, names that collide, a full tmpfs, starts killed midway.
// Each case is a start refused with its line or a start that works; never a
// signal (this process would die of it) and never a hang (the watchdog).
// Under root-run: the other users need chown, setuid and uids of their own;
// without the real root every test here skips. Every test has a /dev/shm of
// its own (tests/netns-run).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "RingFiles.h"
#include "TestSupport.h"
#include "exchange/gfex/network/interface/KestGfexRingAccess.h"
#include "public/ring/RingPublisher.h"
#include "public/ring/RingReader.h"

using Kest_J62::CRingCounters;
using Kest_J62::CRingPublisher;
using Kest_J62::CRingReader;
using KestTest::CRingName;
using KestTest::RegexEscape;
using KestTest::ServiceLine;

namespace
{

// Neither the rings' owner nor in its group; and a member of its group (the
// publisher here is root, its group root's).
constexpr uid_t kStranger = 4242;
constexpr uid_t kMember = 4243;
constexpr uint32_t kNoTimeout = 3600 * 1000;

// Runs refAction in a child as nUid, with nGid as its group and its only
// supplementary one; its exit status, or 128 + the signal that ended it.
int RunAs(uid_t nUid, gid_t nGid, const std::function<int()>& refAction)
{
    const pid_t child = fork();
    if (child == 0)
    {
        if (setgroups(1, &nGid) != 0 || setresgid(nGid, nGid, nGid) != 0 || setresuid(nUid, nUid, nUid) != 0)
        {
            _exit(125);
        }
        _exit(refAction());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
    {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// errno of a call as a child's exit status (0 for success).
int ErrnoOf(int nResult)
{
    return nResult >= 0 ? 0 : errno;
}

class CRingHostileTest : public ::testing::Test
{
protected:
    CRingHostileTest() : m_ring("hostile") {}

    void SetUp() override
    {
        if (geteuid() != 0 || ::chown(".", kStranger, static_cast<gid_t>(-1)) != 0)
        {
            GTEST_SKIP() << "needs the real root (tests/root-run): other users own the files here";
        }
        ASSERT_EQ(::chown(".", 0, 0), 0);
        RemoveFolder();
    }

    // Whatever a case planted at the folder's name goes with it.
    void TearDown() override { RemoveFolder(); }
    static void RemoveFolder() { (void)std::system(("rm -rf " + KestTest::RingFolder()).c_str()); }

    // A good, closed ring of four slots at refPath, mode 0640, root's.
    void PlantRing(const std::string& refPath)
    {
        CRingName source("source");
        CRingPublisher publisher;
        ASSERT_EQ(publisher.Open(source.c_str(), 4, 0640), 0);
        const CRingCounters none = {};
        publisher.Close(none);
        ASSERT_EQ(::rename(source.Path().c_str(), refPath.c_str()), 0);
    }

    const std::string m_folder = KestTest::RingFolder();
    CRingName m_ring;
    KestTest::CWatchdog m_watchdog{60};
};

// ---------------------------------------------------------------------------
// What is found in the way: each line names the path, whose it is and what
// to do.

enum EStarter
{
    START_PUBLISHER,
    START_READER,
};

struct CWayCase
{
    const char* name;
    // Puts the thing in the way, given the ring's path.
    std::function<void(const std::string&)> plant;
    EStarter starter;
    int32_t result;
    const char* function;   // of the line, when the start fails
    const char* line;       // PATH stands for the ring's path, FOLDER for the folder's
};

void PrintTo(const CWayCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

void MakeFolder(mode_t nMode, uid_t nOwner)
{
    const std::string folder = KestTest::RingFolder();
    ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(folder.c_str(), nMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), nOwner, 0), 0);
}

const CWayCase kWayCases[] = {
    {"FolderOfAnotherUserPublisher", [](const std::string&) { MakeFolder(0755, kStranger); }, START_PUBLISHER, -1,
     "_OpenFolder",
     "FOLDER belongs to uid 4242, not to this user \\(uid 0\\): rings there are published by its owner alone; "
     "publish as that user, or have the folder removed if nobody publishes there \\(it goes at reboot\\)"},
    {"FolderOfAnotherUserReader", [](const std::string&) { MakeFolder(0755, kStranger); }, START_READER, -1, "_Map",
     "folder: FOLDER/ belongs to uid 4242, not to ring_owner uid 0 \\(root\\) or root: its rings are that user's; "
     ".*"},
    {"FolderWritableByItsGroupReader", [](const std::string&) { MakeFolder(0775, 0); }, START_READER, -1, "_Map",
     "folder: FOLDER/ is writable by its group or others \\(mode 0775, owner uid 0 \\(root\\)\\): anyone of them "
     "could have put a ring there; its owner sets it to 0755"},
    // Its own folder: the publisher sets it right and goes on.
    {"FolderWritableByOthersPublisher", [](const std::string&) { MakeFolder(0777, 0); }, START_PUBLISHER, 0, "", ""},
    {"FolderIsAFile",
     [](const std::string&) {
         ASSERT_TRUE(KestTest::WriteFile(KestTest::RingFolder(), "x"));
         ASSERT_EQ(::chown(KestTest::RingFolder().c_str(), kStranger, 0), 0);
     },
     START_PUBLISHER, -1, "_OpenFolder",
     "FOLDER is a regular file of uid 4242, not the rings' folder: have it removed \\(it goes at reboot\\), then "
     "start again"},
    {"FolderIsAFileReader",
     [](const std::string&) { ASSERT_TRUE(KestTest::WriteFile(KestTest::RingFolder(), "x")); }, START_READER, -1,
     "_Map", "folder: FOLDER is a regular file of uid 0 \\(root\\), not a folder: no ring is trusted there; .*"},
    {"FolderIsALink",
     [](const std::string&) {
         ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
         char here[4096];
         ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
         ASSERT_EQ(::symlink((std::string(here) + "/elsewhere").c_str(), KestTest::RingFolder().c_str()), 0);
         ASSERT_EQ(::lchown(KestTest::RingFolder().c_str(), kStranger, 0), 0);
     },
     START_PUBLISHER, -1, "_OpenFolder", "FOLDER is a symbolic link of uid 4242, not the rings' folder: .*"},
    {"DirectoryAtTheName",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkdir(refPath.c_str(), 0755), 0);
     },
     START_PUBLISHER, -1, "_NameFree",
     "PATH is a directory of uid 0 \\(root\\), not a ring: remove it, then start again"},
    {"DirectoryAtTheNameReader",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkdir(refPath.c_str(), 0755), 0);
     },
     START_READER, -1, "_Map", "file type: PATH is not a regular file \\(a directory of uid 0 \\(root\\)\\)"},
    // A reader's open never waits for a writer of a FIFO.
    {"FifoAtTheNameReader",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkfifo(refPath.c_str(), 0644), 0);
     },
     START_READER, -1, "_Map", "file type: PATH is not a regular file \\(a FIFO of uid 0 \\(root\\)\\)"},
    {"FifoAtTheName",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkfifo(refPath.c_str(), 0644), 0);
     },
     START_PUBLISHER, -1, "_NameFree", "PATH is a FIFO of uid 0 \\(root\\), not a ring: remove it, then start again"},
    {"FileAtTheReadersName",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_TRUE(KestTest::WriteFile(refPath + KEST_GFEX_RING_READERS_SUFFIX, ""));
         ASSERT_EQ(::chown((refPath + KEST_GFEX_RING_READERS_SUFFIX).c_str(), kStranger, 0), 0);
     },
     START_PUBLISHER, -1, "_ReadersFolder",
     "PATH\\.readers is a regular file of uid 4242, not the ring's readers folder: remove it, then start again"},
    {"EmptyReadersFolderOfAnotherUser",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkdir((refPath + KEST_GFEX_RING_READERS_SUFFIX).c_str(), 01770), 0);
         ASSERT_EQ(::chown((refPath + KEST_GFEX_RING_READERS_SUFFIX).c_str(), kStranger, 0), 0);
     },
     START_PUBLISHER, -1, "_ReadersFolder",
     "PATH\\.readers belongs to uid 4242, not to this user: remove it, then start again"},
    // Its own readers folder made wrong: set right.
    {"ReadersFolderNotSticky",
     [](const std::string& refPath) {
         MakeFolder(0755, 0);
         ASSERT_EQ(::mkdir((refPath + KEST_GFEX_RING_READERS_SUFFIX).c_str(), 0777), 0);
     },
     START_PUBLISHER, 0, "", ""},
    {"RingOfAnotherUser", [](const std::string&) {}, START_READER, -1, "_Map",
     "owner: PATH belongs to uid 4242, not to ring_owner uid 0 \\(root\\) or root"},
    {"GroupWritableRingOfTheOwner", [](const std::string&) {}, START_READER, -1, "_Map",
     "mode: PATH is writable by its group \\(mode 0660\\): .*"},
    {"HardLinkedRing", [](const std::string&) {}, START_READER, -1, "_Map",
     "links: PATH has 2 links: another name reaches the same file, so it may not be the publisher's own"},
};

class CRingInTheWayTest : public CRingHostileTest, public ::testing::WithParamInterface<CWayCase>
{
};

TEST_P(CRingInTheWayTest, StartIsRefusedWithALineOrWorks)
{
    const CWayCase& c = GetParam();
    const std::string path = m_ring.Path();
    c.plant(path);
    // The rows that need a ring there.
    const std::string name = c.name;
    if (name == "RingOfAnotherUser" || name == "GroupWritableRingOfTheOwner" || name == "HardLinkedRing")
    {
        MakeFolder(0755, 0);
        PlantRing(path);
        if (name == "RingOfAnotherUser")
        {
            ASSERT_EQ(::chown(path.c_str(), kStranger, 0), 0);
        }
        else if (name == "GroupWritableRingOfTheOwner")
        {
            ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        }
        else
        {
            ASSERT_EQ(::link(path.c_str(), "/dev/shm/another-name"), 0);
        }
    }
    int32_t result = 0;
    if (c.starter == START_PUBLISHER)
    {
        CRingPublisher publisher;
        result = publisher.Open(m_ring.c_str(), 4, 0640);
    }
    else
    {
        CRingReader reader;
        result = reader.Open(m_ring.c_str(), 0, kNoTimeout);
    }
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(result, c.result) << KestTest::Dump(lines);
    EXPECT_TRUE(m_ring.Temporaries().empty());
    if (c.result == 0)
    {
        // Set right: the folder its publisher's alone, the readers folder
        // sticky.
        struct stat st;
        ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat((path + KEST_GFEX_RING_READERS_SUFFIX).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01770u);
        return;
    }
    std::string text = c.line;
    for (std::size_t at = text.find("PATH"); at != std::string::npos; at = text.find("PATH"))
    {
        text.replace(at, 4, RegexEscape(path));
    }
    for (std::size_t at = text.find("FOLDER"); at != std::string::npos; at = text.find("FOLDER"))
    {
        text.replace(at, 6, RegexEscape(m_folder));
    }
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', c.function, text)), 1u) << text << "\n"
                                                                                      << KestTest::Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Hostile, CRingInTheWayTest, ::testing::ValuesIn(kWayCases),
                         [](const ::testing::TestParamInfo<CWayCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A member of the ring's group can read the ring and register as a reader;
// it can neither cut, lock, remove nor forge what the others use, nor keep
// the publisher from starting again.

TEST_F(CRingHostileTest, MemberOfTheGroupCannotHarmReadersNorThePublisher)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 8, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), 0, kNoTimeout), 0);
    ASSERT_TRUE(reader.Registered());
    const std::string entry = m_ring.ReadersPath() + "/" + reader.EntryName();
    const std::string path = m_ring.Path();
    const std::string folder = m_folder;
    const std::string readers = m_ring.ReadersPath();

    struct CAttempt
    {
        const char* m_label;
        std::function<int()> m_act;
        int m_errno;  // what the kernel answers; 0: allowed
    };
    const CAttempt attempts[] = {
        {"cut another reader's entry", [&] { return ErrnoOf(::truncate(entry.c_str(), 0)); }, EACCES},
        {"write another reader's entry", [&] { return ErrnoOf(::open(entry.c_str(), O_WRONLY)); }, EACCES},
        {"remove another reader's entry", [&] { return ErrnoOf(::unlink(entry.c_str())); }, EPERM},
        {"rename another reader's entry", [&] { return ErrnoOf(::rename(entry.c_str(), (readers + "/x").c_str())); },
         EPERM},
        {"remove the readers folder", [&] { return ErrnoOf(::rmdir(readers.c_str())); }, EACCES},
        {"write the ring", [&] { return ErrnoOf(::open(path.c_str(), O_WRONLY)); }, EACCES},
        {"make a ring of the owner's name", [&] { return ErrnoOf(::open((folder + "/forged").c_str(), O_CREAT | O_WRONLY, 0644)); },
         EACCES},
        // Refused twice over: the folder is not its to write, and the ring not
        // its to link (fs.protected_hardlinks answers first).
        {"hard-link the ring under another name",
         [&] { return ErrnoOf(::link(path.c_str(), (folder + "/forged").c_str())); }, EPERM},
        {"hard-link the ring where it may write", [&] { return ErrnoOf(::link(path.c_str(), "/dev/shm/forged")); },
         EPERM},
        {"open the start lock", [&] { return ErrnoOf(::open((folder + "/" KEST_GFEX_RING_START_LOCK).c_str(), O_RDONLY)); },
         EACCES},
        {"read the ring", [&] { return ErrnoOf(::open(path.c_str(), O_RDONLY)); }, 0},
        // It may register, and its entry is its own.
        {"register", [&] {
             CRingReader member;
             return member.Open(m_ring.c_str(), 0, kNoTimeout) == 0 && member.Registered() ? 0 : 1;
         },
         0},
    };
    for (const CAttempt& refAttempt : attempts)
    {
        SCOPED_TRACE(refAttempt.m_label);
        EXPECT_EQ(RunAs(kMember, 0, refAttempt.m_act), refAttempt.m_errno) << strerror(refAttempt.m_errno);
    }
    // A stranger cannot even read it.
    EXPECT_EQ(RunAs(kStranger, kStranger, [&] { return ErrnoOf(::open(path.c_str(), O_RDONLY)); }), EACCES);

    // The publisher stops; the member holds read locks on its whole ring and
    // on what it may lock of the reader's entry while a publisher starts
    // again: neither keeps it from starting, nor the reader from following.
    const CRingCounters none = {};
    publisher.Close(none);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        // The reader's descriptors came with the fork: not the member's.
        for (int fd = 3; fd < 1024; ++fd)
        {
            if (fd != ready[1] && fd != release[0])
            {
                ::close(fd);
            }
        }
        gid_t group = 0;
        if (setgroups(1, &group) != 0 || setresgid(0, 0, 0) != 0 || setresuid(kMember, kMember, kMember) != 0)
        {
            _exit(125);
        }
        const int ring = ::open(path.c_str(), O_RDONLY);
        const int mine = ::open(entry.c_str(), O_RDONLY);
        struct flock lock;
        std::memset(&lock, 0, sizeof(lock));
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        const bool bRing = ring >= 0 && fcntl(ring, F_OFD_SETLK, &lock) == 0;
        // Byte 0 is the reader's own write lock; the rest is free to lock.
        lock.l_start = 1;
        const bool bEntry = mine >= 0 && fcntl(mine, F_OFD_SETLK, &lock) == 0;
        const char byte = bRing && bEntry ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        char wait;
        (void)!read(release[0], &wait, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    CRingPublisher next;
    EXPECT_EQ(next.Open(m_ring.c_str(), 8, 0640), 0) << KestTest::Dump(KestTest::LogLines());
    (void)!write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    const Kest_J62::CRingStamps stamps = {};
    const char datagram[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    next.Publish(datagram, sizeof(datagram), stamps);
    bool bTaken = false;
    for (int i = 0; i < 100000 && !bTaken; ++i)
    {
        bTaken = reader.Poll() == static_cast<int32_t>(sizeof(datagram));
    }
    EXPECT_TRUE(bTaken) << "the reader follows the publisher started again";
    EXPECT_TRUE(reader.Registered());
}

// ---------------------------------------------------------------------------
// Names that collide: a ring called X.readers would be X's readers folder,
// one starting with '-' an option of the tools. Refused, and X's files are
// as they were.

TEST_F(CRingHostileTest, NamesThatCollideAreRefusedAndChangeNothing)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0644), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), 0, kNoTimeout), 0);
    struct stat before;
    ASSERT_EQ(::stat(m_ring.ReadersPath().c_str(), &before), 0);
    for (const std::string& refName : {m_ring.Name() + KEST_GFEX_RING_READERS_SUFFIX, std::string("-adv"),
                                       std::string(".") + m_ring.Name(), std::string(201, 'n')})
    {
        SCOPED_TRACE(refName);
        CRingPublisher other;
        EXPECT_EQ(other.Open(refName.c_str(), 4, 0640), -1);
        CRingReader otherReader;
        EXPECT_EQ(otherReader.Open(refName.c_str(), 0, kNoTimeout), -1);
    }
    struct stat after;
    ASSERT_EQ(::stat(m_ring.ReadersPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    ASSERT_EQ(::stat(m_ring.Path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    // The longest name is taken whole.
    const std::string longest(200, 'n');
    CRingPublisher whole;
    EXPECT_EQ(whole.Open(longest.c_str(), 2, 0640), 0);
    EXPECT_EQ(::access(KestTest::RingFilePath(longest).c_str(), F_OK), 0);
    KestTest::RemoveRingFiles(KestTest::RingFilePath(longest));
}

// ---------------------------------------------------------------------------
// A full tmpfs: every file is allocated before it is written through a
// mapping, so a reader that finds no room reads unregistered, with a line,
// and a start that finds none fails with the free space.

TEST_F(CRingHostileTest, FullTmpfsGivesLinesNotSignals)
{
    std::string why;
    // A ring of 8 slots takes 4 pages; the rest goes to readers' files.
    if (!KestTest::MountTmpfs("/dev/shm", 0, "size=64k,mode=1777", why))
    {
        GTEST_SKIP() << why;
    }
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 8, 0640), 0);
    std::vector<std::unique_ptr<CRingReader>> readers;
    std::size_t registered = 0;
    for (int i = 0; i < 32; ++i)
    {
        readers.emplace_back(new CRingReader);
        ASSERT_EQ(readers.back()->Open(m_ring.c_str(), 0, kNoTimeout), 0);
        registered += readers.back()->Registered() ? 1 : 0;
    }
    EXPECT_GT(registered, 0u);
    EXPECT_LT(registered, readers.size()) << "the tmpfs never filled";
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('W', "_Register",
                                                         "posix_fallocate of a reader's file in " +
                                                             RegexEscape(m_ring.ReadersPath()) +
                                                             "/ \\(128 bytes\\): No space left on device; "
                                                             "/dev/shm/kest-gfex/ has 0 bytes free: not registered; "
                                                             "the ring is read all the same")),
              readers.size() - registered)
        << KestTest::Dump(lines);
    const Kest_J62::CRingStamps stamps = {};
    for (uint32_t n = 1; n <= 5; ++n)
    {
        const char datagram[16] = {0, 0, 0, 1, static_cast<char>(n)};
        publisher.Publish(datagram, sizeof(datagram), stamps);
    }
    for (const std::unique_ptr<CRingReader>& refReader : readers)
    {
        int taken = 0;
        for (int i = 0; i < 1000 && taken < 5; ++i)
        {
            taken += refReader->Poll() >= 0 ? 1 : 0;
        }
        EXPECT_EQ(taken, 5);
    }
    // No room for another ring: its line, and nothing of it left.
    CRingName other("other");
    CRingPublisher second;
    EXPECT_EQ(second.Open(other.c_str(), 64, 0640), -1);
    EXPECT_EQ(KestTest::CountMatching(KestTest::LogLines(),
                                      ServiceLine('E', "Prepare",
                                                  "posix_fallocate " + RegexEscape(other.Path()) +
                                                      " of 73728 bytes \\(64 slots\\): No space left on device; "
                                                      "/dev/shm/kest-gfex/ has 0 bytes free")),
              1u);
    EXPECT_TRUE(other.Temporaries().empty());
    EXPECT_NE(::access(other.ReadersPath().c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// Starts killed midway: the ring has no name until its start's last step,
// and a temporary one that a killed start left between its naming and its
// rename is removed by the next start, while one a live start holds stays.

TEST_F(CRingHostileTest, KilledStartsLeaveNoTemporaryRing)
{
    for (int i = 0; i < 20; ++i)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            CRingPublisher publisher;
            // 71 MB to allocate: a while for the kill to land in.
            _exit(publisher.Open(m_ring.c_str(), 1u << 16, 0640) == 0 ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(1000 * (i % 10)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    // What a start killed between its link and its rename leaves, and one
    // of a start still under way.
    MakeFolder(0755, 0);
    const std::string dead = m_folder + "/." + m_ring.Name() + ".dead00";
    const std::string live = m_folder + "/." + m_ring.Name() + ".live00";
    ASSERT_TRUE(KestTest::WriteFile(dead, std::string(4096, 'd')));
    ASSERT_TRUE(KestTest::WriteFile(live, std::string(4096, 'l')));
    const int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(KestGfexRingTryLock(held, 0, 1));
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    EXPECT_EQ(m_ring.Temporaries(), std::vector<std::string>{"." + m_ring.Name() + ".live00"});
    ::close(held);
    const CRingCounters none = {};
    publisher.Close(none);
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    EXPECT_TRUE(m_ring.Temporaries().empty());
}

} // namespace
