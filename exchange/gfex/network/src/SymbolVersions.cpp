// The factory pair under the 1.1 version node (see kest_gfex_md.map; the
// default, 1.2, is given beside the pair in NetGfexMdReceiver.cpp), and the
// object of the 1.4 node that every host built from the 1.4 header refers
// to (KestNetGfexMdApi.h).
//
// A 1.1 host's references name KEST_GFEX_MD_1; these answer them by calling
// the functions the 1.2 default version names. The 1.2 object is
// a 1.1 object with two slots appended, so a 1.1 host that calls it through
// its own, shorter view of the interface reaches only the slots it knows. A
// host linked without any version information binds to the oldest node
// (KEST_GFEX_MD_1, the first the map defines), which is the same code.
#include "KestNetGfexMdApi.h"

// Its node, KEST_GFEX_MD_1.4, is the map's; a host's reference to it is what
// an older library cannot answer.
extern "C" KEST_GFEX_MD_EXPORT const uint32_t KestGfexMdInterface_1_4 =
    KEST_GFEX_MD_VERSION_MAJOR << 16 | KEST_GFEX_MD_VERSION_MINOR << 8 | KEST_GFEX_MD_VERSION_PATCH;

#define KEST_CREATE_NAME "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv"
#define KEST_DESTROY_NAME "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_"

#ifndef KEST_NO_SYMBOL_VERSIONS
// Plain assembler names, so that the .symver lines below can name them.
CKestNetGfexMdApi& KestCreateGfexMdApi_1_1() __asm__("KestCreateGfexMdApi_1_1");
void KestDestroyGfexMdApi_1_1(CKestNetGfexMdApi& refKestGfexMdApi) __asm__("KestDestroyGfexMdApi_1_1");

__attribute__((visibility("default"))) CKestNetGfexMdApi& KestCreateGfexMdApi_1_1()
{
    return CKestNetGfexMdApi::CreateKestGfexMdApi();
}

__attribute__((visibility("default"))) void KestDestroyGfexMdApi_1_1(CKestNetGfexMdApi& refKestGfexMdApi)
{
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refKestGfexMdApi);
}

__asm__(".symver KestCreateGfexMdApi_1_1, " KEST_CREATE_NAME "@KEST_GFEX_MD_1");
__asm__(".symver KestDestroyGfexMdApi_1_1, " KEST_DESTROY_NAME "@KEST_GFEX_MD_1");
#endif
