// A reader's start on a bad or hostile file: each one fails with the line
// of the check that refused it, and nothing crashes. The files are made
// from a real ring (a closed publisher's) and then damaged one way each.
// Under root-run: the foreign owner needs chown to another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "RingFiles.h"
#include "TestSupport.h"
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

// Checks that opening a reader refuses a damaged, mis-permissioned or non-regular ring file with
// -1 and one specific error line. In the table-driven test each row starts from the bytes of a
// freshly published and closed ring, which are damaged in memory, written under a second name and
// then given the row's mode and owner before a reader opens them. The expected text is a regular
// expression whose PATH placeholder is filled in at run time. A second test covers names that lead
// to no regular file, and both judge the outcome by return value and captured log.
template <typename T>
void Put(std::string& refBytes, std::size_t nOffset, T value)
{
    // Copying bytes avoids needing an aligned offset within the string. Nothing checks the range,
    // so the offset plus the value's size must lie inside the buffer.
    std::memcpy(&refBytes[nOffset], &value, sizeof(value));
}

// One row of the table: how to spoil the ring and what the reader should then log. A null line
// marks a row whose open must succeed.
struct CCheckCase
{
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // characters GoogleTest accepts there.
    const char* name;
    // Changes the bytes of a good 4-slot ring; then its mode and owner.
    std::function<void(std::string&)> damage;
    // Set with chmod after the write, so the umask has no influence on it.
    mode_t mode;
    uid_t owner;  // 0: the test's own user
    // The text of the error line, after the path.
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const CCheckCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const std::size_t kGoodSize = KEST_GFEX_RING_HEADER_SIZE + 4 * sizeof(KestGfexRingSlot);
const std::string kHeaderCheck = "header check of PATH \\(\\d+ bytes\\) failed: ";

// A row changes at most one of bytes, mode and owner, so the logged line can be tied to that
// change. Sizes follow from the layout: cutting to the 4096-byte header plus 10 gives the 4106 in
// the message, and 1u << 21 is 2097152, above the limit of 1048576. Mode 0666 opens both group and
// others to writing, yet the line expected is the one about others. Parentheses in the patterns
// are escaped because they are matched as regular expressions.
const CCheckCase kCheckCases[] = {
    {"Good", [](std::string&) {}, 0640, 0, nullptr},
    {"Truncated", [](std::string& b) { b.resize(100); }, 0640, 0,
     "header check of PATH \\(100 bytes\\) failed: truncated: shorter than the ring header"},
    {"Empty", [](std::string& b) { b.clear(); }, 0640, 0,
     "header check of PATH \\(0 bytes\\) failed: truncated: shorter than the ring header"},
    {"CutAfterHeader", [](std::string& b) { b.resize(KEST_GFEX_RING_HEADER_SIZE + 10); }, 0640, 0,
     "header check of PATH \\(4106 bytes\\) failed: file size"},
    {"WrongMagic", [](std::string& b) { b[0] ^= 1; }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: magic: not a ring"},
    // Release 1.3's layout: both versions in the line.
    {"EarlierVersion", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, version), 1); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: version: the file's layout is version 1, this reader's is "
     "version 2 \\(its publisher is of another release\\)"},
    {"LaterVersion", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, version), 3); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: version: the file's layout is version 3, .*"},
    {"WrongDataSize", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, data_size), 512); }, 0640,
     0, "header check of PATH \\(\\d+ bytes\\) failed: slot size"},
    {"WrongHeaderSize", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, header_size), 64); },
     0640, 0, "header check of PATH \\(\\d+ bytes\\) failed: header size"},
    {"WrongSlotSize", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, slot_size), 1024); }, 0640,
     0, "header check of PATH \\(\\d+ bytes\\) failed: slot size"},
    {"NotAPowerOfTwo", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, slot_count), 3); }, 0640,
     0, "header check of PATH \\(\\d+ bytes\\) failed: slot count: not a power of two from 2 to 1048576"},
    {"OneSlot", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, slot_count), 1); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: slot count: .*"},
    {"TooManySlots", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, slot_count), 1u << 21); },
     0640, 0, "header check of PATH \\(\\d+ bytes\\) failed: slot count: .*"},
    // The header says 8 slots, the file holds 4.
    {"WrongSize", [](std::string& b) { Put<uint32_t>(b, offsetof(KestGfexRingHeader, slot_count), 8); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: file size"},
    {"LongerThanItsHeaderSays", [](std::string& b) { b.resize(b.size() + 4096); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: file size"},
    {"HeaderFileSizeWrong",
     [](std::string& b) { Put<uint64_t>(b, offsetof(KestGfexRingHeader, file_size), 1ull << 40); }, 0640, 0,
     "header check of PATH \\(\\d+ bytes\\) failed: file size"},
    // A ring anyone but its owner may write is nobody's to trust.
    {"OtherWritable", [](std::string&) {}, 0642, 0,
     "mode: PATH is writable by others \\(mode 0642\\): a publisher's ring never is, so it may not be the "
     "publisher's own"},
    {"GroupWritable", [](std::string&) {}, 0660, 0,
     "mode: PATH is writable by its group \\(mode 0660\\): a publisher's ring never is, so it may not be the "
     "publisher's own"},
    {"WorldWritable", [](std::string&) {}, 0666, 0, "mode: PATH is writable by others \\(mode 0666\\): .*"},
    {"ForeignOwner", [](std::string&) {}, 0640, 4242,
     "owner: PATH belongs to uid 4242, not to ring_owner uid \\d+( \\(.*\\))? or root"},
};

class CRingStartCheckTest : public ::testing::TestWithParam<CCheckCase>
{
protected:
    CRingStartCheckTest() : m_ring("check") {}

    // The bytes of a good, closed ring of 4 slots.
    std::string GoodRing()
    {
        CRingName source("source");
        CRingPublisher publisher;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the bytes.
        EXPECT_EQ(publisher.Open(source.c_str(), 4, 0640), 0);
        const CRingCounters none = {};
        // The ring is closed before its file is read, so the copy is of a finished ring with zero
        // counters.
        publisher.Close(none);
        return KestTest::ReadFile(source.Path());
    }

    CRingName m_ring;
};

TEST_P(CRingStartCheckTest, BadFileFailsTheStartWithItsLine)
{
    const CCheckCase& c = GetParam();
    std::string bytes = GoodRing();
    // The damage functions write at header offsets and the size rows count on four slots, so a
    // ring of another size stops the test here.
    ASSERT_EQ(bytes.size(), kGoodSize);
    c.damage(bytes);
    ASSERT_TRUE(KestTest::WriteFile(m_ring.Path(), bytes));
    ASSERT_EQ(chmod(m_ring.Path().c_str(), c.mode), 0);
    // With owner 0 the chown is skipped by short-circuit. A group of -1 leaves the file's group
    // unchanged.
    if (c.owner != 0 && chown(m_ring.Path().c_str(), c.owner, static_cast<gid_t>(-1)) != 0)
    {
        GTEST_SKIP() << "chown to uid " << c.owner << ": " << strerror(errno) << " (needs the real root)";
    }
    CRingReader reader;
    // The test's own uid is passed as the ring's owner, so files it wrote pass the owner check and
    // uid 4242 does not.
    const int32_t result = reader.Open(m_ring.c_str(), getuid(), 1000);
    const std::vector<std::string> lines = KestTest::LogLines();
    // The undamaged row shows that the copying itself yields a ring the reader accepts, so the
    // other rows' refusals come from their damage.
    if (c.line == nullptr)
    {
        EXPECT_EQ(result, 0) << KestTest::Dump(lines);
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(reader.IsOpen());
    std::string text = c.line;
    // Replaces the first PATH only, so a pattern may hold it once. The path is escaped so that its
    // own characters match literally.
    text.replace(text.find("PATH"), 4, RegexEscape(m_ring.Path()));
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "_Map", text)), 1u) << KestTest::Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Files, CRingStartCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CCheckCase>& info) { return std::string(info.param.name); });

// What is not a file of its own: absent, a link (not followed, even to a
// good ring), a directory.
TEST(RingStartNotAFile, AbsentLinkAndDirectoryFailWithTheirLines)
{
    CRingName target("target");
    CRingPublisher publisher;
    // The publisher stays open through the test, so the link leads to a usable ring and is refused
    // for being a link.
    ASSERT_EQ(publisher.Open(target.c_str(), 4, 0640), 0);
    CRingName absent("absent");
    CRingName link("link");
    ASSERT_EQ(symlink(target.Path().c_str(), link.Path().c_str()), 0);
    CRingName directory("dir");
    ASSERT_EQ(mkdir(directory.Path().c_str(), 0750), 0);
    // One reader serves all four attempts, so a failed open must leave it fit to be tried again.
    CRingReader reader;
    EXPECT_EQ(reader.Open(absent.c_str(), getuid(), 1000), -1);
    EXPECT_EQ(reader.Open(link.c_str(), getuid(), 1000), -1);
    EXPECT_EQ(reader.Open(directory.c_str(), getuid(), 1000), -1);
    // This name would climb out of the ring folder. It is refused as a name, which is why its line
    // below is logged by Open and not by _Map.
    EXPECT_EQ(reader.Open("../etc/passwd", getuid(), 1000), -1);
    rmdir(directory.Path().c_str());
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "_Map", "open " + RegexEscape(absent.Path()) +
                                                                          " O_RDONLY\\|O_NOFOLLOW: No such file or "
                                                                          "directory: no ring of that name \\(start its "
                                                                          "publisher\\)")),
              1u)
        << KestTest::Dump(lines);
    // With O_NOFOLLOW the open call fails with ELOOP when the last path component is a symbolic
    // link, and this is that error's text.
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "_Map", "open " + RegexEscape(link.Path()) +
                                                                          " O_RDONLY\\|O_NOFOLLOW: Too many levels "
                                                                          "of symbolic links: a link is never "
                                                                          "followed")),
              1u)
        << KestTest::Dump(lines);
    // Opening a directory read-only succeeds on Linux, so the refusal comes from the file type
    // check and not from an open error.
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "_Map", "file type: " + RegexEscape(directory.Path()) +
                                                                          " is not a regular file \\(a directory of "
                                                                          "uid \\d+.*\\)")),
              1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "Open", "ring_name\\[\\.\\./etc/passwd\\] is not a "
                                                                          "ring name")),
              1u)
        << KestTest::Dump(lines);
}

} // namespace
