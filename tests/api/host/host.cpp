// The smallest host: includes only the installed public header, creates a
// receiver, polls it once and destroys it.
#include <cstdio>

#include "KestNetGfexMdApi.h"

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
