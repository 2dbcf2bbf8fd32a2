#include "public/source/RecvClear.h"

#include <immintrin.h>

namespace Kest_J62
{

// The empty asm after each store keeps the loops from being folded back
// into `rep stos` or a memset call.
__attribute__((target("avx"))) void ClearRecvTailAvx(char* lpBuffer, int32_t nLength)
{
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lpBuffer + nLength), zero);
    for (int32_t i = (nLength + 32) & ~31; i < kRecvBufferSize; i += 32)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

void ClearRecvTailSse2(char* lpBuffer, int32_t nLength)
{
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lpBuffer + nLength), zero);
    for (int32_t i = (nLength + 16) & ~15; i < kRecvBufferSize; i += 16)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

namespace
{

// Whether AVX may be used at all (checked once when the library is loaded,
// including the system's support for the 32-byte registers, XCR0, not only
// the instruction set).
const bool s_canAvx = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);

} // namespace

bool g_wideRecvClear = s_canAvx;

bool UseWideRecvClear(bool bWide)
{
    g_wideRecvClear = bWide && s_canAvx;
    return g_wideRecvClear;
}

} // namespace Kest_J62
