// The simulator's sender of whole Ethernet frames (--frames IFACE): each
// datagram framed as Ethernet/IPv4/UDP with both checksums computed in full
// and written onto one interface through an AF_PACKET socket, in batches of
// sendmmsg. A kernel sender over veth leaves the UDP checksum partial (the
// receiving end's checksum offload is trusted to finish it), which a
// receiver that reads the frames themselves must drop; these frames carry
// what a real network card would have put on the wire.
#ifndef KEST_TOOLS_FRAME_SINK_H
#define KEST_TOOLS_FRAME_SINK_H

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DatagramSink.h"
#include "UdpFrame.h"

namespace Kest_Tools
{

class CFrameSink : public CDatagramSink
{
public:
    // Frames held before one sendmmsg writes them.
    static constexpr std::size_t kBatch = 64;

    CFrameSink();
    ~CFrameSink() override;
    CFrameSink(const CFrameSink&) = delete;
    CFrameSink& operator=(const CFrameSink&) = delete;

    // Prepares frames to lpGroup:nPort on the interface named lpInterface,
    // from its MAC address and from lpSource (dotted quad), or when that is
    // empty from the interface's IPv4 address; the UDP source port is nPort.
    // Refuses an interface whose driver is not veth unless bAnyDriver, and
    // fails without CAP_NET_RAW. Returns 0, or -1 after reporting why.
    int32_t Open(const char* lpInterface, const char* lpGroup, uint16_t nPort, const char* lpSource, int32_t nTtl,
                 bool bAnyDriver);
    // Queues the datagram's frame; a full batch is written at once. -1 for
    // a datagram longer than one frame of the interface takes, or a failed
    // write of the batch.
    int32_t Send(const uint8_t* lpData, std::size_t nLength) override;
    // Writes the frames queued. ENOBUFS (the other end has no room) is
    // waited out and counted; any other failure reports what was lost.
    int32_t Flush() override;
    int32_t Finish() override { return Flush(); }
    // A failed run still sends what it handed over, as the socket sender
    // has by then: frames are no file to keep as it was.
    void Abandon() override { Flush(); }
    std::string Totals() const override;

    // The frames' source address (network order) and port (host order).
    in_addr_t SourceIp() const { return m_addresses.m_srcIp; }
    uint16_t SourcePort() const { return m_addresses.m_srcPort; }
    uint64_t Frames() const { return m_frames; }
    uint64_t Calls() const { return m_calls; }
    uint64_t NoBufferRetries() const { return m_noBuffer; }

private:
    void _Close();

    int m_fd;
    std::string m_interface;
    std::string m_group;
    std::size_t m_slot;      // bytes a frame may take: the MTU and the Ethernet header
    CFrameAddresses m_addresses;
    uint16_t m_ipId;
    struct sockaddr_ll m_to;
    std::vector<uint8_t> m_buffer;
    struct iovec m_iov[kBatch];
    struct mmsghdr m_messages[kBatch];
    std::size_t m_pending;
    uint64_t m_frames;
    uint64_t m_calls;
    uint64_t m_noBuffer;
    int64_t m_firstCall;     // monotonic, when the first sendmmsg began
    int64_t m_lastCall;      // when the last one that wrote frames returned
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_FRAME_SINK_H
