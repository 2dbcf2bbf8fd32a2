// Thousands of create/start/destroy cycles of the shared object's receiver,
// of failed starts, and of restarts on one object: no descriptor may stay
// open afterwards (counted in /proc/self/fd) and no memory may stay
// allocated (the heap in use must not grow; LeakSanitizer and valgrind also
// check this process at its exit).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <sstream>

#include "KestNetGfexMdApi.h"
#include "StressSupport.h"

namespace
{

constexpr const char* kGroup = "239.255.9.2";
constexpr uint16_t kPort = 32002;
constexpr int32_t kStartCycles = 3000;
constexpr int32_t kFailedStarts = 3000;
constexpr int32_t kRestarts = 500;

struct CNullSpi : public CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// The configuration of each kind of failed start, and its result.
struct CFailedStart
{
    const char* m_name;
    const char* m_path;   // null: no path at all
    int32_t m_result;
};

const CFailedStart kFailures[] = {
    {"null path", nullptr, -1},
    {"missing file", "no-such-file.ini", -2},
    {"no local address", "no-local.ini", -2},
    {"group not an address", "bad-group.ini", -2},
};

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(StressCycles, StartsFailuresAndRestartsLeaveNoDescriptorOrMemoryBehind)
{
    ASSERT_TRUE(KestInPrivateNamespace()) << "must run under tests/netns-run";
    ASSERT_TRUE(KestStress::WriteText("good.ini", KestStress::LoopbackConfig(kGroup, kPort, 1)));
    ASSERT_TRUE(KestStress::WriteText("no-local.ini", "[config]\nlog_level=1\nmulticast_addr=239.255.9.2\n"));
    ASSERT_TRUE(KestStress::WriteText("bad-group.ini",
                                      "[config]\nlog_level=1\nmulticast_addr=239.255.9.x\nlocal_addr=127.0.0.1\n"));
    CNullSpi spi;
    KestStress::CQuietStdout output;

    // One cycle of each kind first, so that what is made once per process
    // (the logger and its file, the C library's buffers) is there already.
    output.Quiet();
    {
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        api.KestStart(spi, "good.ini");
        for (const CFailedStart& failure : kFailures)
        {
            api.KestStart(spi, failure.m_path);
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    }
    const int32_t fdsBefore = KestStress::CountOpenFds();
    const std::size_t heapBefore = HeapInUse();

    int32_t badStarts = 0;
    int32_t badPolls = 0;
    int32_t unexpected[sizeof(kFailures) / sizeof(kFailures[0])] = {};
    for (int32_t i = 0; i < kStartCycles; ++i)
    {
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        badStarts += api.KestStart(spi, "good.ini") != 0;
        badPolls += api.KestRecv() != 0;
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    }
    for (int32_t i = 0; i < kFailedStarts; ++i)
    {
        const std::size_t kind = static_cast<std::size_t>(i) % (sizeof(kFailures) / sizeof(kFailures[0]));
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        unexpected[kind] += api.KestStart(spi, kFailures[kind].m_path) != kFailures[kind].m_result;
        // A receiver whose start failed must still answer a poll at once.
        badPolls += api.KestRecv() != 0;
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    }
    {
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        for (int32_t i = 0; i < kRestarts; ++i)
        {
            badStarts += api.KestStart(spi, "good.ini") != 0;
            badPolls += api.KestRecv() != 0;
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    }

    const int32_t fdsAfter = KestStress::CountOpenFds();
    const std::size_t heapAfter = HeapInUse();
    output.Loud();

    std::ostringstream figure;
    figure << "cycles: " << kStartCycles << " start/destroy, " << kFailedStarts << " failed starts, " << kRestarts
           << " restarts of one receiver; open descriptors " << fdsBefore << " before, " << fdsAfter << " after";
    KestStress::RecordFigure(figure.str());

    EXPECT_EQ(0, badStarts);
    EXPECT_EQ(0, badPolls);
    for (std::size_t kind = 0; kind < sizeof(kFailures) / sizeof(kFailures[0]); ++kind)
    {
        EXPECT_EQ(0, unexpected[kind]) << kFailures[kind].m_name << " did not return " << kFailures[kind].m_result;
    }
    EXPECT_EQ(fdsBefore, fdsAfter);
    // A leak of even a few bytes a cycle would be hundreds of KiB here; the
    // slack is for the allocator's own bookkeeping.
    EXPECT_LT(heapAfter, heapBefore + 64 * 1024) << "heap in use grew from " << heapBefore << " to " << heapAfter;
}

} // namespace
