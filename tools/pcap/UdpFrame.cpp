/*
 * Lays out a datagram's Ethernet, IPv4 and UDP headers byte by byte in network order, with the
 * payload behind them. BuildUdpFrame writes each checksum field as zero first, then sums the
 * finished bytes and fills it in. ChecksumSum does the plain addition and InternetChecksum folds
 * and complements it. Nothing is kept between calls.
 */
#include "UdpFrame.h"

#include <arpa/inet.h>

#include <cstring>

namespace Kest_Tools
{

namespace
{

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kProtoUdp = 17;

uint16_t Load16(const uint8_t* lpData)
{
    return static_cast<uint16_t>((lpData[0] << 8) | lpData[1]);
}

void Store16(uint8_t* lpData, uint16_t nValue)
{
    lpData[0] = static_cast<uint8_t>(nValue >> 8);
    lpData[1] = static_cast<uint8_t>(nValue);
}

// Carries are left in the upper half for InternetChecksum to fold. An odd last byte counts as the
// high half of a word whose low half is zero. 65535 bytes sum to at most 32768 * 65535, which
// still fits 32 bits.
uint32_t ChecksumSum(const uint8_t* lpData, std::size_t nLength, uint32_t nSum)
{
    std::size_t i = 0;
    for (; i + 1 < nLength; i += 2)
    {
        nSum += Load16(lpData + i);
    }
    if (i < nLength)
    {
        nSum += static_cast<uint32_t>(lpData[i]) << 8;
    }
    return nSum;
}

} // namespace

uint16_t InternetChecksum(const void* lpData, std::size_t nLength, uint32_t nSeed)
{
    uint64_t sum = ChecksumSum(static_cast<const uint8_t*>(lpData), nLength, nSeed);
    // One fold may carry again: 0x2fffe gives 0x10000, which then gives 1.
    while (sum >> 16)
    {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

void MulticastMac(in_addr_t nGroup, uint8_t lpMac[6])
{
    const uint32_t group = ntohl(nGroup);
    lpMac[0] = 0x01;
    lpMac[1] = 0x00;
    lpMac[2] = 0x5e;
    lpMac[3] = static_cast<uint8_t>((group >> 16) & 0x7f);
    lpMac[4] = static_cast<uint8_t>(group >> 8);
    lpMac[5] = static_cast<uint8_t>(group);
}

std::size_t BuildUdpFrame(const CFrameAddresses& refAddresses, uint16_t nIpId, const uint8_t* lpData,
                          std::size_t nLength, uint8_t* lpFrame, std::size_t nOriginalLength)
{
    const bool bCut = nOriginalLength > nLength;
    const std::size_t wireLength = bCut ? nOriginalLength : nLength;
    uint8_t* eth = lpFrame;
    std::memcpy(eth, refAddresses.m_dstMac, 6);
    std::memcpy(eth + 6, refAddresses.m_srcMac, 6);
    Store16(eth + 12, kEtherTypeIpv4);

    uint8_t* ip = eth + 14;
    // At kMaxUdpPayload this is 65515, and the IPv4 total length below is exactly 65535.
    const uint16_t udpLength = static_cast<uint16_t>(8 + wireLength);
    ip[0] = 0x45;
    ip[1] = 0;
    Store16(ip + 2, static_cast<uint16_t>(20 + udpLength));
    Store16(ip + 4, nIpId);
    Store16(ip + 6, refAddresses.m_fragmentable ? 0 : 0x4000);
    ip[8] = refAddresses.m_ttl;
    ip[9] = kProtoUdp;
    Store16(ip + 10, 0);
    // Both addresses are in network order already, so they are copied as they are.
    std::memcpy(ip + 12, &refAddresses.m_srcIp, 4);
    std::memcpy(ip + 16, &refAddresses.m_dstIp, 4);
    Store16(ip + 10, InternetChecksum(ip, 20));

    uint8_t* udp = ip + 20;
    Store16(udp, refAddresses.m_srcPort);
    Store16(udp + 2, refAddresses.m_dstPort);
    Store16(udp + 4, udpLength);
    Store16(udp + 6, 0);
    if (nLength > 0)
    {
        std::memcpy(udp + 8, lpData, nLength);
    }
    if (!bCut)
    {
        // The pseudo-header: both addresses, the protocol and the UDP length.
        const uint32_t seed = ChecksumSum(ip + 12, 8, 0) + kProtoUdp + udpLength;
        const uint16_t sum = InternetChecksum(udp, udpLength, seed);
        Store16(udp + 6, sum == 0 ? 0xFFFF : sum);
    }
    return kFrameHeaders + nLength;
}

} // namespace Kest_Tools
