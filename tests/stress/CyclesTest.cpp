// Create/start/destroy cycles of the shared object's receiver next to one
// that holds the same group and port, failed starts of every kind, and that
// one receiver started again and again with bad and good files in turn: no
// descriptor may stay open afterwards (counted in /proc/self/fd) and no
// memory may stay allocated (the heap in use must not grow; LeakSanitizer and
// valgrind also check this process at its exit). Run at two sizes: a quick
// one, and thousands of cycles.
#include <gtest/gtest.h>
#include <malloc.h>

#include <ostream>
#include <sstream>
#include <string>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

namespace
{

constexpr const char* kGroup = "239.255.9.2";
constexpr uint16_t kPort = 32002;

struct CCyclesCase
{
    const char* m_name;
    int32_t m_startCycles;  // create, start, poll, destroy
    int32_t m_failedStarts; // the same with a start that fails
    int32_t m_restarts;     // the receiver that stays: a failed start, then a good one
};

void PrintTo(const CCyclesCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

const CCyclesCase kSizes[] = {
    {"Small", 20, 80, 20},
    {"Large", 3000, 3000, 500},
};

using KestTest::CNullSpi;

// The configuration of each kind of failed start, and its result.
struct CFailedStartCase
{
    const char* m_name;
    const char* m_path; // null: no path at all
    int32_t m_result;
};

const CFailedStartCase kFailures[] = {
    {"null path", nullptr, -1},
    {"missing file", "no-such-file.ini", -2},
    {"no local address", "no-local.ini", -2},
    {"group not an address", "bad-group.ini", -2},
};
constexpr std::size_t kKinds = sizeof(kFailures) / sizeof(kFailures[0]);

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class StressCycles : public ::testing::TestWithParam<CCyclesCase>
{
};

TEST_P(StressCycles, StartsFailuresAndRestartsLeaveNoDescriptorOrMemoryBehind)
{
    const CCyclesCase& refSize = GetParam();
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    KestTest::CReceiverConfig good(kGroup, kPort);
    good.m_logLevel = "1";
    good.m_cpuCore = "-1";
    ASSERT_FALSE(good.Write("good.ini").empty());
    ASSERT_TRUE(KestTest::WriteFile("no-local.ini", "[config]\nlog_level=1\nmulticast_addr=239.255.9.2\n"));
    ASSERT_TRUE(KestTest::WriteFile("bad-group.ini",
                                    "[config]\nlog_level=1\nmulticast_addr=239.255.9.x\nlocal_addr=127.0.0.1\n"));
    CNullSpi spi;

    // Nothing below asserts until standard output is back: a failure printed
    // into the capture would be lost.
    KestTest::CStdoutCapture capture;
    // One cycle of each kind first, so that what is made once per process
    // (the logger and its file, the C library's buffers) is there already.
    {
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        refApi.KestStart(spi, "good.ini");
        for (const CFailedStartCase& failure : kFailures)
        {
            refApi.KestStart(spi, failure.m_path);
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    }
    const std::size_t fdsBefore = KestTest::CountOpenFds();
    const std::size_t heapBefore = HeapInUse();

    int32_t badStarts = 0;
    int32_t badPolls = 0;
    int32_t unexpected[kKinds] = {};
    // Stays for the whole run, joined to the group and port every good
    // start uses.
    CKestNetGfexMdApi& refStaying = CKestNetGfexMdApi::CreateKestGfexMdApi();
    badStarts += refStaying.KestStart(spi, "good.ini") != 0;
    for (int32_t i = 0; i < refSize.m_startCycles; ++i)
    {
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        badStarts += refApi.KestStart(spi, "good.ini") != 0;
        badPolls += refApi.KestRecv() != 0;
        CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    }
    for (int32_t i = 0; i < refSize.m_failedStarts; ++i)
    {
        const std::size_t kind = static_cast<std::size_t>(i) % kKinds;
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        unexpected[kind] += refApi.KestStart(spi, kFailures[kind].m_path) != kFailures[kind].m_result;
        // A receiver whose start failed must still answer a poll at once.
        badPolls += refApi.KestRecv() != 0;
        CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    }
    // A failed start that reaches the socket drops the one the good start
    // before it opened; the next good start opens it again.
    for (int32_t i = 0; i < refSize.m_restarts; ++i)
    {
        const std::size_t kind = static_cast<std::size_t>(i) % kKinds;
        unexpected[kind] += refStaying.KestStart(spi, kFailures[kind].m_path) != kFailures[kind].m_result;
        badPolls += refStaying.KestRecv() != 0;
        badStarts += refStaying.KestStart(spi, "good.ini") != 0;
        badPolls += refStaying.KestRecv() != 0;
    }
    const std::size_t fdsStarted = KestTest::CountOpenFds();
    unexpected[2] += refStaying.KestStart(spi, kFailures[2].m_path) != kFailures[2].m_result;
    const std::size_t fdsDropped = KestTest::CountOpenFds();
    badStarts += refStaying.KestStart(spi, "good.ini") != 0;
    const std::size_t fdsRestarted = KestTest::CountOpenFds();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refStaying);

    const std::size_t fdsAfter = KestTest::CountOpenFds();
    const std::size_t heapAfter = HeapInUse();
    capture.Stop();

    std::ostringstream figure;
    figure << "cycles (" << refSize.m_name << "): " << refSize.m_startCycles << " start/destroy, "
           << refSize.m_failedStarts << " failed starts, " << refSize.m_restarts
           << " failed and good restarts of one receiver; open descriptors " << fdsBefore << " before, " << fdsAfter
           << " after";
    KestTest::RecordFigure(figure.str());

    EXPECT_EQ(0, badStarts);
    EXPECT_EQ(0, badPolls);
    for (std::size_t kind = 0; kind < kKinds; ++kind)
    {
        EXPECT_EQ(0, unexpected[kind]) << kFailures[kind].m_name << " did not return " << kFailures[kind].m_result;
    }
    EXPECT_EQ(fdsStarted, fdsBefore + 1) << "a started receiver holds its socket, nothing more";
    EXPECT_EQ(fdsDropped, fdsBefore) << "the failed restart drops the socket";
    EXPECT_EQ(fdsRestarted, fdsBefore + 1);
    EXPECT_EQ(fdsBefore, fdsAfter);
    // A leak of even a few bytes a cycle would be hundreds of KiB at the
    // large size; the slack is for the allocator's own bookkeeping.
    EXPECT_LT(heapAfter, heapBefore + 64 * 1024) << "heap in use grew from " << heapBefore << " to " << heapAfter;
}

INSTANTIATE_TEST_SUITE_P(Sizes, StressCycles, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<CCyclesCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

} // namespace
