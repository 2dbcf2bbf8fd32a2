// Fuzzes the xdp mode's frame checks (public/xdp/XdpFrame.h) with any bytes
// as a frame. The input's first byte chooses the room the frame's memory
// gives (the frame's own length, a window's worth more, or less than the
// frame) and the filter's settings; the rest is the frame, copied into a
// buffer of exactly that room, so AddressSanitizer sees any read past what
// the checks may read. A frame taken must hold its payload inside the frame
// and its window inside the room, and its source must become the last one.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "public/xdp/XdpFrame.h"

namespace
{

void Fail(const char* lpWhat)
{
    fprintf(stderr, "FuzzXdpFrame: %s\n", lpWhat);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize)
{
    if (nSize < 1 || nSize > 4096)
    {
        return 0;
    }
    const uint8_t choice = lpData[0];
    ++lpData;
    --nSize;
    const uint32_t nLength = static_cast<uint32_t>(nSize);
    const uint32_t room = (choice & 3) == 0   ? nLength
                          : (choice & 3) == 1 ? nLength + 1024 + 64
                          : (choice & 3) == 2 ? (nLength > 0 ? nLength - 1 : 0)
                                              : 2048;
    std::vector<uint8_t> memory(room == 0 ? 1 : room, 0);
    std::memcpy(memory.data(), lpData, nLength < room ? nLength : room);
    Kest_J62::CFrameFilter filter;
    filter.m_group = inet_addr("239.6.7.8");
    filter.m_port = htons(1234);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x01};
    std::memcpy(filter.m_mac, mac, 6);
    filter.m_localAddrs[filter.m_localAddrCount++] = inet_addr("10.77.0.1");
    filter.m_acceptLocal = (choice & 4) != 0;
    filter.m_routeLocalnet = (choice & 8) != 0;
    if ((choice & 16) != 0 && nLength >= 30)
    {
        // The frame's source taken before: the kernel's checks skipped.
        uint32_t source;
        std::memcpy(&source, lpData + 26, 4);
        filter.m_lastSource = source;
    }
    uint32_t offset = 0;
    uint32_t payload = 0;
    const Kest_J62::EFrameVerdict verdict =
        Kest_J62::CheckFrame(filter, memory.data(), nLength, room, offset, payload);
    if (verdict == Kest_J62::FRAME_TAKEN || verdict == Kest_J62::FRAME_EMPTY)
    {
        if (nLength > room || offset + payload > nLength || offset + Kest_J62::kFrameWindow > room)
        {
            Fail("a frame taken reaches past its bytes or its memory");
        }
        if ((verdict == Kest_J62::FRAME_EMPTY) != (payload == 0))
        {
            Fail("empty is a payload of 0 bytes");
        }
        uint32_t source;
        std::memcpy(&source, memory.data() + 26, 4);
        if (filter.m_lastSource != source)
        {
            Fail("the source taken is not the last one");
        }
    }
    return 0;
}
