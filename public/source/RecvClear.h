// The clear of a receive buffer's tail after each receive: from the
// datagram's end to byte 1024, every byte reads zero, whatever was there
// before (an earlier datagram, other stack contents, or the bytes of a
// datagram the kernel copied in and then dropped within the same recv: a
// failed UDP checksum is found only while copying). Nothing is cleared
// before the receive, so an empty poll stores nothing.
//
// One unaligned store covers the datagram's ragged end (it may run into the
// kRecvSlack bytes past the 1024), then aligned stores run to the end: 32
// bytes wide where the processor and the system support AVX, 16 bytes
// otherwise (g++ turns a plain memset of a variable length into a call or
// `rep stos`, slower than either). The buffer is 64-byte aligned.
#ifndef KEST_RECV_CLEAR_H
#define KEST_RECV_CLEAR_H

#include <cstdint>

#include "public/source/ReceiveSource.h"

namespace Kest_J62
{

void ClearRecvTailAvx(char* lpBuffer, int32_t nLength);
void ClearRecvTailSse2(char* lpBuffer, int32_t nLength);

// Whether the 32-byte stores are used (chosen when the library is loaded).
// Hidden where it is declared, so the poll reads it without the GOT.
extern bool g_wideRecvClear __attribute__((visibility("hidden")));

// nLength: 1 to kRecvBufferSize.
inline void ClearRecvTail(char* lpBuffer, int32_t nLength)
{
    if (__builtin_expect(g_wideRecvClear, true))
    {
        ClearRecvTailAvx(lpBuffer, nLength);
    }
    else
    {
        ClearRecvTailSse2(lpBuffer, nLength);
    }
}

// Chooses the store width of the clear for every receiver of the process:
// 32 bytes (the default where AVX is usable) or 16 bytes (the path of a
// processor without AVX). Wide is granted only where AVX is usable; returns
// the choice in force. Internal: for tests that run the receive path on
// both widths; not exported from the shared object.
bool UseWideRecvClear(bool bWide);

} // namespace Kest_J62

#endif // KEST_RECV_CLEAR_H
