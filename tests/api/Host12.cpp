// A host of the two operations release 1.2 appended (KestRxTime inside its
// callback, KestGetStats after the poll), so it needs the factory pair's
// KEST_GFEX_MD_1.2 node, and a library without that node must never start
// it. Built twice: from the 1.3 header kept in v1.3/ (a host of 1.2 or 1.3,
// which needs that node alone) and from this release's header, which adds
// the need of KEST_GFEX_MD_1.4, so that no older library starts it either.
//
// Usage: host12 CONFIG GROUP PORT. Prints "host12 ok" (and the header's
// release) and exits 0 when the datagram it sent came back as one level-1
// record with the counts to match.
#include <cstdio>
#include <cstdlib>

#include "HostSend.h"
#include "KestNetGfexMdApi.h"

static_assert(KEST_GFEX_MD_VERSION_MAJOR == 1 && KEST_GFEX_MD_VERSION_MINOR >= 2, "the 1.2 headers");

namespace
{

struct CStampSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        KestGfexRxTimeType rxTime = {};
        rxTime.size = sizeof(rxTime);
        m_sources = m_lpApi->KestRxTime(pMd, &rxTime);
        ++m_level1;
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}
    CKestNetGfexMdApi* m_lpApi = nullptr;
    int32_t m_sources = -2;
    int m_level1 = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: host12 CONFIG GROUP PORT\n", stderr);
        return 2;
    }
    CKestNetGfexMdApi* volatile lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (lpApi == nullptr)
    {
        std::puts("create failed");
        return 1;
    }
    CStampSpi spi;
    spi.m_lpApi = lpApi;
    if (lpApi->KestStart(spi, argv[1]) != 0)
    {
        std::puts("start failed");
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        return 1;
    }
    (void)KestHost::SendLevel1(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    const double deadline = KestHost::Seconds() + 5;
    while (spi.m_level1 == 0 && KestHost::Seconds() < deadline)
    {
        (void)lpApi->KestRecv();
    }
    KestGfexStatsType stats = {};
    stats.size = sizeof(stats);
    const int32_t got = lpApi->KestGetStats(&stats);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    // Stamps are off in its configuration: no source, but an answer.
    if (got != 0 || stats.received != 1 || stats.l1 != 1 || spi.m_sources != 0)
    {
        std::printf("records %d sources %d stats %d received %llu\n", spi.m_level1, spi.m_sources, got,
                    static_cast<unsigned long long>(stats.received));
        return 1;
    }
    std::printf("host12 ok, built from the %d.%d header\n", KEST_GFEX_MD_VERSION_MAJOR, KEST_GFEX_MD_VERSION_MINOR);
    return 0;
}
