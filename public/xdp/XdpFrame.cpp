/*
 * Settles whether the kernel would take a frame that CheckFrame found out of the ordinary: one
 * with a unicast destination MAC, IPv4 options or a new source. KernelTakes is the entry from
 * CheckFrame, which has by then verified the lengths and the header checksum, so the reads here
 * stay inside the frame. It compares the MAC, then hands the option bytes to OptionsAccepted and
 * the source to SourceAccepted, stopping at the first refusal. The one thing written is the
 * filter's last source, which lets later frames from the same sender skip this path.
 */
#include "public/xdp/XdpFrame.h"

#include <arpa/inet.h>

namespace Kest_J62
{

bool OptionsAccepted(const uint8_t* lpOption, uint32_t nLength)
{
    // A second record route or timestamp fails the datagram, so each is remembered across the
    // walk.
    bool recordRoute = false;
    bool timestamp = false;
    while (nLength > 0)
    {
        const uint8_t type = lpOption[0];
        if (type == 0) // end of list: the kernel ignores what follows
        {
            return true;
        }
        if (type == 1) // NOP
        {
            ++lpOption;
            --nLength;
            continue;
        }
        if (nLength < 2)
        {
            return false;
        }
        const uint32_t length = lpOption[1];
        // The length counts the type and length bytes themselves. Zero would never advance the
        // walk, and more than nLength would wrap the subtraction at its end.
        if (length < 2 || length > nLength)
        {
            return false;
        }
        const uint32_t pointer = length > 2 ? lpOption[2] : 0;
        switch (type)
        {
        case 131: // loose source route
        case 137: // strict source route
        case 134: // CIPSO
            return false;
        case 7: // record route
            // The pointer counts from 1 at the option's type byte, so the first address slot is 4.
            // With length 7, pointer 4 fits (4 + 3 = 7), 5 does not, and 8 means a full list,
            // which passes.
            if (recordRoute || length < 3 || pointer < 4 || (pointer <= length && pointer + 3 > length))
            {
                return false;
            }
            recordRoute = true;
            break;
        case 68: // timestamp
        {
            if (timestamp || length < 4 || pointer < 5)
            {
                return false;
            }
            const uint32_t flag = lpOption[3] & 0x0Fu;
            if (pointer <= length)
            {
                // Flags 1 and 3 need eight bytes, an address and a time: with length 12, pointer 5
                // fits (5 + 7 = 12) and 9 does not.
                if (pointer + 3 > length || ((flag == 1 || flag == 3) && pointer + 7 > length))
                {
                    return false;
                }
            }
            else if (flag != 3 && (lpOption[3] >> 4) == 15)
            {
                return false;
            }
            timestamp = true;
            break;
        }
        case 148: // router alert
            if (length < 4)
            {
                return false;
            }
            break;
        default:
            break;
        }
        lpOption += length;
        nLength -= length;
    }
    return true;
}

bool SourceAccepted(const CFrameFilter& refFilter, uint32_t nSource)
{
    const uint32_t host = ntohl(nSource);
    if ((host & 0xF0000000u) == 0xE0000000u || host == 0xFFFFFFFFu)
    {
        return false;
    }
    if ((host >> 24) == 127 && !refFilter.m_routeLocalnet)
    {
        return false;
    }
    if ((host >> 24) == 0)
    {
        return (ntohl(refFilter.m_group) & 0xFFFFFF00u) == 0xE0000000u;
    }
    if (!refFilter.m_acceptLocal)
    {
        for (uint32_t i = 0; i < refFilter.m_localAddrCount; ++i)
        {
            if (refFilter.m_localAddrs[i] == nSource)
            {
                return false;
            }
        }
    }
    return true;
}

bool KernelTakes(CFrameFilter& refFilter, const uint8_t* lpFrame, const uint8_t* lpIp, uint32_t nIpHeader)
{
    // Another host's unicast MAC: the kernel drops it as not for this host
    // (a broadcast or any multicast MAC it takes).
    if ((lpFrame[0] & 1) == 0 && std::memcmp(lpFrame, refFilter.m_mac, 6) != 0)
    {
        return false;
    }
    if (nIpHeader != 20 && !OptionsAccepted(lpIp + 20, nIpHeader - 20))
    {
        return false;
    }
    uint32_t source;
    std::memcpy(&source, lpIp + 12, 4);
    if (uint64_t{source} != refFilter.m_lastSource)
    {
        if (!SourceAccepted(refFilter, source))
        {
            return false;
        }
        // Stored after acceptance only, so a refused source is checked again on its next frame.
        refFilter.m_lastSource = source;
    }
    return true;
}

} // namespace Kest_J62
