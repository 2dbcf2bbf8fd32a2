// Fuzzes the tools' pcapng block reader (tools/pcap/PcapngReader.h) with any
// bytes as a file: it must end (a whole file, a cut one, or damage with a
// message naming a byte inside the file), never read outside the input
// (AddressSanitizer sees it: libFuzzer's input is a heap block of exactly
// its size), never loop, and hand out only frames and comments that lie in
// the input with lengths that agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PcapngReader.h"

namespace
{

void Fail(const char* lpWhat)
{
    std::fprintf(stderr, "FuzzPcapngReader: %s\n", lpWhat);
    std::abort();
}

bool Inside(const void* lpPart, std::size_t nLength, const uint8_t* lpData, std::size_t nSize)
{
    const uint8_t* lpAt = static_cast<const uint8_t*>(lpPart);
    return lpAt >= lpData && nLength <= nSize && static_cast<std::size_t>(lpAt - lpData) <= nSize - nLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize)
{
    Kest_Tools::CPcapngReader reader;
    reader.OpenMemory(lpData, nSize);
    // Every block is at least 12 bytes, so a file holds fewer packets.
    const std::size_t most = nSize / 12 + 1;
    std::size_t packets = 0;
    int32_t rc = 0;
    uint64_t lastOffset = 0;
    Kest_Tools::CPcapngPacket packet;
    while ((rc = reader.Next(packet)) == 1)
    {
        if (++packets > most)
        {
            Fail("more packets than the input has blocks");
        }
        if (packets > 1 && packet.m_offset <= lastOffset)
        {
            Fail("a packet that does not move forward");
        }
        lastOffset = packet.m_offset;
        if (!Inside(packet.m_data, packet.m_capturedLength, lpData, nSize))
        {
            Fail("a frame outside the input");
        }
        if (packet.m_interface >= reader.Interfaces())
        {
            Fail("a packet of an interface the section lacks");
        }
        for (std::size_t i = 0; i < packet.m_commentCount; ++i)
        {
            if (!Inside(packet.m_comments[i].data(), packet.m_comments[i].size(), lpData, nSize))
            {
                Fail("a comment outside the input");
            }
        }
        if (packet.m_time.tv_nsec < 0 || packet.m_time.tv_nsec >= 1000000000)
        {
            Fail("nanoseconds out of range");
        }
    }
    if (rc == 0 && reader.Cut() && reader.CutAt() != nSize)
    {
        Fail("a cut that is not at the end of the input");
    }
    if (rc < 0)
    {
        const std::string& error = reader.Error();
        unsigned long long at = 0;
        if (std::sscanf(error.c_str(), "damaged at byte %llu:", &at) != 1 || at >= nSize)
        {
            Fail("damage without a byte inside the input");
        }
    }
    if (rc == 0 && !reader.Cut() && !reader.Error().empty())
    {
        Fail("an error text at a whole end");
    }
    // Ended stays ended.
    if (reader.Next(packet) != rc)
    {
        Fail("a second call after the end gave another result");
    }
    return 0;
}
