// The null reference of a failed creation. Binding a reference to null is
// what UndefinedBehaviorSanitizer reports, so this program stays out of the
// sanitizer runs.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KEST_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define KEST_UNDER_VALGRIND() false
#endif

namespace
{

bool g_failNothrowNew = false;
int g_failedNothrowNews = 0;

// Hides the value from the optimiser, as a careful host does.
CKestNetGfexMdApi* Opaque(CKestNetGfexMdApi* lpApi)
{
    __asm__ volatile("" : "+r"(lpApi));
    return lpApi;
}

} // namespace

// Replaces the library's nothrow allocation for the whole process; the shared
// object reaches it through its own dynamic reference.
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    if (g_failNothrowNew)
    {
        ++g_failedNothrowNews;
        return nullptr;
    }
    // The ordinary allocation, so that the ordinary delete (and a memory
    // checker) pairs with it.
    try
    {
        return ::operator new(nSize);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

namespace
{

TEST(ApiNull, DestroyOfTheNullReferenceDoesNothing)
{
    CKestNetGfexMdApi* lpNull = Opaque(nullptr);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpNull);
    SUCCEED();
}

TEST(ApiNull, FailedAllocationIsLoggedAndGivesTheNullReference)
{
    if (KEST_UNDER_VALGRIND())
    {
        GTEST_SKIP() << "the memory checker puts its own allocation functions in place of ours";
    }
    g_failNothrowNew = true;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    g_failNothrowNew = false;
    EXPECT_EQ(g_failedNothrowNews, 1) << "the receiver is allocated with the non-throwing form";
    CKestNetGfexMdApi* lpApi = Opaque(&refApi);
    EXPECT_EQ(lpApi, nullptr);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    const std::string log = KestTest::ReadLogs();
    const std::vector<std::string> lines = KestTest::SplitLines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(log, lines[0] + "\n");
    EXPECT_TRUE(KestTest::ReceiverLine('E', "CreateKestGfexMdApi", "new CNetGfexMdReceiver failed").Matches(lines[0]))
        << log;

    // Memory back: creation works again.
    CKestNetGfexMdApi* lpAgain = Opaque(&CKestNetGfexMdApi::CreateKestGfexMdApi());
    ASSERT_NE(lpAgain, nullptr);
    EXPECT_EQ(lpAgain->KestRecv(), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpAgain);
}

// A start with a callback reference bound to null holds no callback object:
// the start itself succeeds, and a poll that takes a datagram drops it,
// reports "refMdSpi is nullptr" and returns -1; with nothing waiting a poll
// returns 0.
TEST(ApiNull, PollWithNoCallbackHeldDropsTheDatagramWithItsLine)
{
    const char kGroup[] = "239.20.9.1";
    const uint16_t kPort = 32091;
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_FALSE(config.Write("null.ini").empty());
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const std::set<int> before = KestTest::OpenFds();
    CKestNetGfexMdSpi* lpNullSpi = reinterpret_cast<CKestNetGfexMdSpi*>(Opaque(nullptr));
    ASSERT_EQ(refApi.KestStart(*lpNullSpi, "null.ini"), 0);
    const std::vector<int> sockets = KestTest::NewSocketFds(before);
    ASSERT_EQ(sockets.size(), 1u);

    EXPECT_EQ(refApi.KestRecv(), 0);
    ASSERT_TRUE(KestTest::SendDatagram(kGroup, kPort, nullptr, KestTest::MakePatternDatagram(0x00, 0x01, 101)));
    ASSERT_TRUE(KestTest::WaitReadable(sockets[0]));
    EXPECT_EQ(refApi.KestRecv(), -1);
    EXPECT_FALSE(KestTest::IsReadable(sockets[0])) << "the datagram is taken and dropped";
    EXPECT_EQ(refApi.KestRecv(), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    const std::string log = KestTest::ReadLogs();
    const std::vector<std::string> lines = KestTest::SplitLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    const KestTest::CLogPattern dropped = KestTest::ReceiverLine('E', "KestRecv", "refMdSpi is nullptr");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(dropped.Matches(lines[lines.size() - 2])) << lines[lines.size() - 2];
    EXPECT_EQ(KestTest::CountMatching(lines, dropped), 1u) << log;
    // The destruction's summary counts the datagram, which reached no
    // callback.
    EXPECT_TRUE(KestTest::ReceiverLine('I', "_WriteSummary",
                                       "received\\[1\\] l1\\[0\\] l2\\[0\\] other\\[1\\] .*")
                    .Matches(lines.back()))
        << lines.back();
}

} // namespace
