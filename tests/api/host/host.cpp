// The smallest host: includes only the installed public headers, creates a
// receiver, polls it once and destroys it.
#include <cstdio>

#include "FpgaStructCommon.h"
#include "KestNetGfexMdApi.h"

// Where the build passes the version of the package it found (CMake or
// pkg-config), it is the release the installed header declares.
#ifdef KEST_PACKAGE_MAJOR
static_assert(KEST_PACKAGE_MAJOR == KEST_GFEX_MD_VERSION_MAJOR && KEST_PACKAGE_MINOR == KEST_GFEX_MD_VERSION_MINOR &&
                  KEST_PACKAGE_PATCH == KEST_GFEX_MD_VERSION_PATCH,
              "package and header versions differ");
#endif

// The message-type codes come with the installed headers.
static_assert(Kest_J62::DMA_LEVEL1_DATA == 0x0001 && Kest_J62::DMA_LEVEL2_ARBI == 0x1001 &&
                  Kest_J62::DMA_LEVEL2_BEST == 0x1002,
              "message types");

namespace
{

struct CHostSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

} // namespace

int main()
{
    CHostSpi spi;
    (void)spi;
    CKestNetGfexMdApi* volatile lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (lpApi == nullptr)
    {
        std::puts("create failed");
        return 1;
    }
    const int32_t polled = lpApi->KestRecv();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    if (polled != 0)
    {
        std::printf("KestRecv gave %d\n", polled);
        return 1;
    }
    std::puts("host ok");
    return 0;
}
