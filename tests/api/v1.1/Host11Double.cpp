// A 1.1 host that derives its own test double from the interface, as hosts
// do to test their strategy without a feed: the double implements the three
// operations 1.1 declares and is used through the same interface reference
// as the library's receiver. Built against the 1.1 headers and a 1.1
// library; run on the current one. Its derived class's type information
// names the interface's, and both objects are told apart by their types.
//
// Usage: host11_double CONFIG GROUP PORT. Prints "double ok" and exits 0.
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "HostSend.h"
#include "KestNetGfexMdApi.h"

static_assert(KEST_GFEX_MD_VERSION_MAJOR == 1 && KEST_GFEX_MD_VERSION_MINOR == 1, "the 1.1 headers");

namespace
{

struct CCountingSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override { ++m_level1; }
    void OnGfexL2Md(KestGfexL2MdType*) override {}
    int m_level1 = 0;
};

// Hands the callback object one level-1 record per poll, three in all.
class CFakeMdApi : public CKestNetGfexMdApi
{
public:
    CFakeMdApi() = default;
    ~CFakeMdApi() = default;

    int32_t KestRecvStart(CKestNetGfexMdSpi& refSpi, const char* lpConfig) override
    {
        if (KestStart(refSpi, lpConfig) != 0)
        {
            return -1;
        }
        while (KestRecv() == 1)
        {
        }
        return 0;
    }
    int32_t KestStart(CKestNetGfexMdSpi& refSpi, const char*) override
    {
        m_spi = &refSpi;
        return 0;
    }
    int32_t KestRecv() override
    {
        if (m_spi == nullptr || m_left == 0)
        {
            return 0;
        }
        --m_left;
        m_spi->OnGfexL1Md(&m_record);
        return 1;
    }

private:
    CKestNetGfexMdSpi* m_spi = nullptr;
    int m_left = 3;
    KestGfexL1MdType m_record = {};
};

// The host's code under test: polls whatever receiver it is given.
__attribute__((noinline)) int Drain(CKestNetGfexMdApi& refApi, int nPolls)
{
    int taken = 0;
    for (int i = 0; i < nPolls; ++i)
    {
        taken += refApi.KestRecv() == 1 ? 1 : 0;
    }
    return taken;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: host11_double CONFIG GROUP PORT\n", stderr);
        return 2;
    }
    CFakeMdApi fake;
    CCountingSpi fakeSpi;
    CKestNetGfexMdApi& refFake = fake;
    if (refFake.KestRecvStart(fakeSpi, "unused.ini") != 0 || fakeSpi.m_level1 != 3)
    {
        std::printf("the double gave %d records\n", fakeSpi.m_level1);
        return 1;
    }

    CKestNetGfexMdApi* volatile lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (lpApi == nullptr)
    {
        std::puts("create failed");
        return 1;
    }
    if (typeid(*lpApi) == typeid(CFakeMdApi) || dynamic_cast<CFakeMdApi*>(lpApi) != nullptr)
    {
        std::puts("the library's receiver taken for the double");
        return 1;
    }
    CCountingSpi spi;
    if (lpApi->KestStart(spi, argv[1]) != 0)
    {
        std::puts("start failed");
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        return 1;
    }
    (void)KestHost::SendLevel1(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    const double deadline = KestHost::Seconds() + 5;
    int taken = 0;
    while (taken == 0 && KestHost::Seconds() < deadline)
    {
        taken = Drain(*lpApi, 1);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    if (taken != 1 || spi.m_level1 != 1)
    {
        std::printf("the receiver gave %d records\n", spi.m_level1);
        return 1;
    }
    std::puts("double ok");
    return 0;
}
