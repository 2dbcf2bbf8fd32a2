// One Ethernet/IPv4/UDP frame around a datagram, with both checksums
// computed in full: the one frame builder of the tools, used by the pcap
// writer, the simulator's --frames sender and the pcapng recorder files.
#ifndef KEST_TOOLS_UDP_FRAME_H
#define KEST_TOOLS_UDP_FRAME_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace Kest_Tools
{

// What a frame's headers say besides the lengths and checksums.
struct CFrameAddresses
{
    uint8_t m_dstMac[6];
    uint8_t m_srcMac[6];
    in_addr_t m_srcIp;   // network order
    in_addr_t m_dstIp;   // network order
    uint16_t m_srcPort;  // host order
    uint16_t m_dstPort;  // host order
    uint8_t m_ttl;
    // Leaves don't-fragment clear, as a capture of unknown flags is written;
    // false (the default) sets it, as Linux sends a datagram that fits.
    bool m_fragmentable;
};

// Ethernet, IPv4 (no options) and UDP headers.
constexpr std::size_t kFrameHeaders = 14 + 20 + 8;

// Largest UDP payload an IPv4 datagram can carry.
constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

// Writes the frame of the datagram lpData (nLength bytes, at most
// kMaxUdpPayload) into lpFrame, which holds kFrameHeaders + nLength bytes,
// and returns its length. The IPv4 header carries nIpId; a UDP checksum that
// computes to 0 is written as 0xFFFF (0 would mean "none").
//
// nOriginalLength, when larger than nLength (at most kMaxUdpPayload), is the
// datagram's length on the wire of which only the first nLength bytes are at
// hand: the IPv4 and UDP length fields state it, as in a capture cut by its
// snapshot length, and the UDP checksum is 0 ("none"), since the bytes it
// covers are not all there. The IPv4 header checksum is always right.
std::size_t BuildUdpFrame(const CFrameAddresses& refAddresses, uint16_t nIpId, const uint8_t* lpData,
                          std::size_t nLength, uint8_t* lpFrame, std::size_t nOriginalLength = 0);

// Internet checksum (RFC 1071) of a buffer, folded and complemented.
uint16_t InternetChecksum(const void* lpData, std::size_t nLength, uint32_t nSeed = 0);

// Ethernet multicast address for an IPv4 group (01:00:5e + low 23 bits).
void MulticastMac(in_addr_t nGroup, uint8_t lpMac[6]);

} // namespace Kest_Tools

#endif // KEST_TOOLS_UDP_FRAME_H
