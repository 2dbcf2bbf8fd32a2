// The checks of one Ethernet frame that the xdp receive mode takes in place
// of the kernel's receive path: pure functions over the frame's bytes and
// the facts the start read about the interface (CFrameFilter), no system
// call, no state but the last source taken. CXdpSocket runs them on every
// frame of its receive ring; tests/xdp/XdpFrameTest.cpp runs them on a
// table of frames, without root or a network namespace.
//
// A frame is taken when it is an IPv4 UDP datagram to the group and port,
// whole in the frame and in its memory (Ethernet type, version, a header of
// at least 20 bytes, the header checksum, the total length against the
// frame, no fragment, UDP, the UDP length, the UDP checksum unless it is 0,
// "none"; 0xFFFF is verified like any other), with room behind its payload
// for the 1024-byte window, and when the kernel's own receive path would
// take it too: not another host's unicast MAC, not a martian source, no IPv4
// option the kernel refuses (KernelTakes). A frame of the group's usual
// kind (a multicast MAC, no options, the source of the frame before) skips
// the last three at once.
#ifndef KEST_XDP_FRAME_H
#define KEST_XDP_FRAME_H

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace Kest_J62
{

constexpr uint32_t kEthHeader = 14;
constexpr uint32_t kUdpHeader = 8;
constexpr uint32_t kFrameWindow = 1024;

// What the start read about the interface and the namespace, and the last
// source taken.
struct CFrameFilter
{
    static constexpr uint32_t kMaxLocalAddrs = 64;
    // No 32-bit source equals it.
    static constexpr uint64_t kNoSource = 1ULL << 32;

    // Read by every frame's checks: the group, the port and the last source.
    uint32_t m_group = 0;   // network order
    uint16_t m_port = 0;    // network order
    // The source of the last frame taken (network order); a new source is
    // checked once.
    uint64_t m_lastSource = kNoSource;
    uint8_t m_mac[6] = {};  // the interface's own
    bool m_acceptLocal = false;
    bool m_routeLocalnet = false;
    // The namespace's IPv4 addresses (network order): a frame from one of
    // them is a martian, unless accept_local is set.
    uint32_t m_localAddrCount = 0;
    uint32_t m_localAddrs[kMaxLocalAddrs] = {};
};

enum EFrameVerdict : uint8_t
{
    FRAME_TAKEN,        // a datagram with a payload
    FRAME_EMPTY,        // a datagram without payload: taken, nothing to hand over
    FRAME_MALFORMED,    // not the group's datagram, or not whole (lengths, header checksum)
    FRAME_REFUSED,      // what the kernel's receive path refuses
    FRAME_BAD_CHECKSUM, // the UDP checksum failed
};

// The one's-complement sum of nLength bytes, 16-bit words in memory order,
// added to nSum and not yet folded.
inline uint64_t AddBytes(const uint8_t* lpBytes, uint32_t nLength, uint64_t nSum)
{
    while (nLength >= 4)
    {
        uint32_t word;
        std::memcpy(&word, lpBytes, 4);
        nSum += word;
        lpBytes += 4;
        nLength -= 4;
    }
    if (nLength >= 2)
    {
        uint16_t half;
        std::memcpy(&half, lpBytes, 2);
        nSum += half;
        lpBytes += 2;
        nLength -= 2;
    }
    if (nLength != 0)
    {
        nSum += lpBytes[0]; // the missing second byte counts as zero
    }
    return nSum;
}

// A sum over data that carries its own checksum is all ones when intact.
inline bool SumsToOnes(uint64_t nSum)
{
    while ((nSum >> 16) != 0)
    {
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    }
    return nSum == 0xFFFF;
}

inline uint16_t Be16(const uint8_t* lpBytes)
{
    return static_cast<uint16_t>((lpBytes[0] << 8) | lpBytes[1]);
}

// Whether the kernel's receive path takes IPv4 options (nLength bytes) as
// it compiles them on receipt: a malformed option, a repeated record route
// or timestamp, a timestamp whose overflow counter is spent, a router alert
// shorter than 4 bytes or a labelling option (no domain of interpretation
// is configured) fails the datagram; so does any source route, since a
// source-routed datagram to a multicast group is refused even where source
// routes are accepted. NOP and end of list pass, and so do options the
// kernel does not know.
bool OptionsAccepted(const uint8_t* lpOption, uint32_t nLength);

// As the kernel validates the source of a datagram to a multicast group:
// never a multicast source or the limited broadcast, nor a loopback one
// unless route_localnet is set, 0.0.0.0/8 only towards 224.0.0.0/24, and
// none of the namespace's own addresses unless accept_local is set. The
// reverse-path filter (rp_filter), which needs a route lookup, is not
// applied.
bool SourceAccepted(const CFrameFilter& refFilter, uint32_t nSource);

// Off the common path: whether the kernel's receive path would take a frame
// whose destination MAC is not a multicast one, whose IPv4 header (nIpHeader
// bytes at lpIp) has options, or whose source differs from the last one
// taken; a source taken becomes the last one.
bool KernelTakes(CFrameFilter& refFilter, const uint8_t* lpFrame, const uint8_t* lpIp, uint32_t nIpHeader);

// The frame of nLength bytes at lpFrame, nRoom bytes of memory from lpFrame
// on being its own (0: none, the frame lies outside its memory). For
// FRAME_TAKEN and FRAME_EMPTY, refPayload is the payload's offset in the
// frame and refPayloadLength its length (possibly over 1024).
inline __attribute__((always_inline)) EFrameVerdict CheckFrame(CFrameFilter& refFilter, const uint8_t* lpFrame, uint32_t nLength, uint32_t nRoom,
                                uint32_t& refPayload, uint32_t& refPayloadLength)
{
    const uint8_t* const lpIp = lpFrame + kEthHeader;
    // Ethernet type IPv4, version 4, a header of at least 20 bytes that the
    // frame holds together with a UDP header.
    if (__builtin_expect(nLength > nRoom || nLength < kEthHeader + 20 + kUdpHeader || lpFrame[12] != 0x08 ||
                             lpFrame[13] != 0x00 || (lpIp[0] >> 4) != 4,
                         false))
    {
        return FRAME_MALFORMED;
    }
    const uint32_t ipHeader = (lpIp[0] & 0x0Fu) * 4;
    const uint32_t ipTotal = Be16(lpIp + 2);
    const uint8_t* const lpUdp = lpIp + ipHeader;
    // The IPv4 total length and the UDP length against the frame; no
    // fragment (more-fragments flag or an offset); UDP to the group and port;
    // and room for the whole window inside the frame's memory.
    if (__builtin_expect(ipHeader < 20 || ipTotal < ipHeader + kUdpHeader || kEthHeader + ipTotal > nLength ||
                             (lpIp[6] & 0x3F) != 0 || lpIp[7] != 0 || lpIp[9] != IPPROTO_UDP ||
                             std::memcmp(lpIp + 16, &refFilter.m_group, 4) != 0 ||
                             std::memcmp(lpUdp + 2, &refFilter.m_port, 2) != 0 ||
                             kEthHeader + ipHeader + kUdpHeader + kFrameWindow > nRoom,
                         false))
    {
        return FRAME_MALFORMED;
    }
    const uint32_t udpLength = Be16(lpUdp + 4);
    if (__builtin_expect(udpLength < kUdpHeader || udpLength > ipTotal - ipHeader ||
                             !SumsToOnes(AddBytes(lpIp, ipHeader, 0)),
                         false))
    {
        return FRAME_MALFORMED;
    }
    // What the kernel would refuse, looked at only for a frame out of the
    // ordinary: a unicast destination MAC, IPv4 options, a new source.
    uint32_t source;
    std::memcpy(&source, lpIp + 12, 4);
    if (__builtin_expect((lpFrame[0] & 1) == 0 || ipHeader != 20 || uint64_t{source} != refFilter.m_lastSource,
                         false) &&
        !KernelTakes(refFilter, lpFrame, lpIp, ipHeader))
    {
        return FRAME_REFUSED;
    }
    // 0 is "no checksum"; a sum that computes to 0 is sent as 0xFFFF and is
    // verified like any other.
    if ((lpUdp[6] | lpUdp[7]) != 0)
    {
        // Pseudo-header: source, destination, protocol, UDP length.
        uint64_t sum = AddBytes(lpIp + 12, 8, 0);
        sum += htons(IPPROTO_UDP);
        sum += htons(static_cast<uint16_t>(udpLength));
        if (__builtin_expect(!SumsToOnes(AddBytes(lpUdp, udpLength, sum)), false))
        {
            return FRAME_BAD_CHECKSUM;
        }
    }
    refPayload = kEthHeader + ipHeader + kUdpHeader;
    refPayloadLength = udpLength - kUdpHeader;
    return refPayloadLength == 0 ? FRAME_EMPTY : FRAME_TAKEN;
}

} // namespace Kest_J62

#endif // KEST_XDP_FRAME_H
