// A host written and built for release 1.1: its headers are the 1.1 ones
// kept beside it, and it was linked against a 1.1 library (Stub11.cpp with
// that release's version script, or none). Run on the current library it
// must start, receive and stop as it always did.
//
// Usage: host11 CONFIG GROUP PORT. Prints "records N" and exits 0 when the
// one datagram it sent came back as one level-1 record.
#include <cstdio>
#include <cstdlib>

#include "HostSend.h"
#include "KestNetGfexMdApi.h"

static_assert(KEST_GFEX_MD_VERSION_MAJOR == 1 && KEST_GFEX_MD_VERSION_MINOR == 1, "the 1.1 headers");

namespace
{

struct CCountingSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override { ++m_level1; }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_level2; }
    int m_level1 = 0;
    int m_level2 = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: host11 CONFIG GROUP PORT\n", stderr);
        return 2;
    }
    CKestNetGfexMdApi* volatile lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (lpApi == nullptr)
    {
        std::puts("create failed");
        return 1;
    }
    CCountingSpi spi;
    if (lpApi->KestStart(spi, argv[1]) != 0)
    {
        std::puts("start failed");
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        return 1;
    }
    if (!KestHost::SendLevel1(argv[2], static_cast<uint16_t>(std::atoi(argv[3]))))
    {
        std::puts("send failed");
    }
    const double deadline = KestHost::Seconds() + 5;
    while (spi.m_level1 == 0 && KestHost::Seconds() < deadline)
    {
        (void)lpApi->KestRecv();
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    std::printf("records %d\n", spi.m_level1 + spi.m_level2);
    return spi.m_level1 == 1 && spi.m_level2 == 0 ? 0 : 1;
}
