// Fuzzes the checks a reader applies to a ring file before it trusts it
// (KestGfexRing.h): the input's first 8 bytes are the file's size as fstat
// would give it, the rest its first bytes. The header check may read only
// min(size, 4096) bytes, which is all the buffer holds (AddressSanitizer
// sees a read past it); a header it accepts must give a layout a reader can
// trust. The readers-file check and the name check get the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exchange/gfex/network/interface/KestGfexRing.h"

namespace
{

void Fail(const char* lpWhat)
{
    fprintf(stderr, "FuzzRingHeader: %s\n", lpWhat);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize)
{
    uint64_t fileSize = 0;
    if (nSize >= 8)
    {
        std::memcpy(&fileSize, lpData, 8);
        lpData += 8;
        nSize -= 8;
        // Mostly sizes near the real ones.
        if ((fileSize >> 63) == 0)
        {
            fileSize %= uint64_t{KEST_GFEX_RING_HEADER_SIZE} + 8 * sizeof(KestGfexRingSlot) + 1;
        }
    }
    const std::size_t readable =
        fileSize < KEST_GFEX_RING_HEADER_SIZE ? static_cast<std::size_t>(fileSize) : KEST_GFEX_RING_HEADER_SIZE;
    // Exactly the readable bytes, 64-byte aligned as a mapping is.
    void* lpBuffer = aligned_alloc(64, (readable + 63) / 64 * 64 + 64);
    if (lpBuffer == nullptr)
    {
        return 0;
    }
    std::memset(lpBuffer, 0, readable);
    std::memcpy(lpBuffer, lpData, nSize < readable ? nSize : readable);

    KestGfexRingLayout layout = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    const int32_t result = KestGfexRingCheckHeader(lpBuffer, fileSize, &layout);
    if (KestGfexRingCheckName(result) == nullptr || std::string(KestGfexRingCheckName(result)) == "unknown")
    {
        Fail("a result without a name");
    }
    if (result == KEST_GFEX_RING_OK)
    {
        const uint32_t n = layout.slot_count;
        if (n < 2 || n > (1u << 20) || (n & (n - 1)) != 0 || layout.slot_mask != n - 1)
        {
            Fail("an accepted slot count a reader cannot index with");
        }
        if (layout.file_size != fileSize ||
            layout.file_size != KEST_GFEX_RING_HEADER_SIZE + uint64_t{n} * sizeof(KestGfexRingSlot))
        {
            Fail("an accepted size that is not the header and its slots");
        }
        // The last slot lies inside the file.
        const uint64_t end = KEST_GFEX_RING_HEADER_SIZE + uint64_t{(n - 1) & layout.slot_mask} * sizeof(KestGfexRingSlot) +
                             sizeof(KestGfexRingSlot);
        if (end > layout.file_size)
        {
            Fail("a slot past the file's end");
        }
    }
    else if (layout.slot_count != 0xDEADBEEF)
    {
        Fail("a refused header changed the layout");
    }
    if (readable == KEST_GFEX_RING_HEADER_SIZE)
    {
        (void)KestGfexRingCheckReaderFile(lpBuffer, fileSize);
    }
    std::string name(reinterpret_cast<const char*>(lpData), nSize < 300 ? nSize : 300);
    name = name.substr(0, name.find('\0'));
    if (KestGfexRingNameValid(name.c_str()) &&
        (name.empty() || name[0] == '.' || name[0] == '-' || name.size() > KEST_GFEX_RING_MAX_NAME ||
         (name.size() >= 8 && name.compare(name.size() - 8, 8, ".readers") == 0) ||
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") !=
             std::string::npos))
    {
        Fail("a name accepted that is not a ring name");
    }
    free(lpBuffer);
    return 0;
}
