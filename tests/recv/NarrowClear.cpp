// Linked into a receive test program to run it once more on the 16-byte
// clear, the path of a processor without AVX, chosen through the library's
// internal hook before the first case.
#include <gtest/gtest.h>

#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

namespace
{

class CNarrowClear : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_FALSE(Kest_J62::UseWideRecvClear(false)); }
};

::testing::Environment* const g_narrowClear = ::testing::AddGlobalTestEnvironment(new CNarrowClear);

} // namespace
