// A stand-in for the 1.1 shared object, for linking only: hosts built
// against it record what a 1.1 library offered (its soname and, with the
// 1.1 version script, the KEST_GFEX_MD_1 node), and a 1.2 host pointed at
// it at run time must be refused by the dynamic loader. Never called.
#include <cstdlib>

#include "KestNetGfexMdApi.h"

CKestNetGfexMdApi& CKestNetGfexMdApi::CreateKestGfexMdApi()
{
    std::abort();
}

void CKestNetGfexMdApi::DestroyKestGfexMdApi(CKestNetGfexMdApi&)
{
    std::abort();
}
