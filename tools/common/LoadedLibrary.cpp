#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "ToolVersion.h"

namespace Kest_Tools
{

std::string LoadedLibraryFile()
{
    // The factory is exported by the shared object, so its address lies in
    // the copy this process loaded, wherever the dynamic loader found it.
    const void* lpFactory = reinterpret_cast<const void*>(&CKestNetGfexMdApi::CreateKestGfexMdApi);
    Dl_info info;
    if (::dladdr(lpFactory, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    {
        return "(dladdr does not know the factory's object)";
    }
    char real[PATH_MAX];
    if (::realpath(info.dli_fname, real) == nullptr)
    {
        return info.dli_fname;
    }
    return real;
}

} // namespace Kest_Tools
