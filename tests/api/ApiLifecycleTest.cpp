// Creating and destroying API objects through the shared object, without a
// start.
#include <gtest/gtest.h>

#include <set>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace
{

// Neither receiver is started, so KestRecv runs with no configuration read and its result must be
// zero.
TEST(ApiLifecycle, NeverStartedReceiversPollZeroAndDestroyCleanly)
{
    // Taken before the first object exists, so the final comparison covers creation, polling and
    // destruction of both and shows a descriptor left behind by any of them.
    const std::size_t fdsBefore = KestTest::CountOpenFds();
    CKestNetGfexMdApi& refFirst = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CKestNetGfexMdApi& refSecond = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_NE(&refFirst, &refSecond) << "each call makes an independent object";
    EXPECT_EQ(refFirst.KestRecv(), 0) << "no socket yet: nothing to take";
    EXPECT_EQ(refSecond.KestRecv(), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refFirst);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refSecond);
    EXPECT_EQ(KestTest::CountOpenFds(), fdsBefore);
    EXPECT_TRUE(KestTest::LogFiles().empty()) << "creation and polling log nothing";
}

} // namespace
