// A sink that records every datagram the next sink has sent into a pcap
// file, framed as the datagram appeared on the wire.
#ifndef KEST_TOOLS_CAPTURE_SINK_H
#define KEST_TOOLS_CAPTURE_SINK_H

#include <cstdint>

#include "DatagramSink.h"
#include "PcapFile.h"

namespace Kest_Tools
{

class CCaptureSink : public CDatagramSink
{
public:
    // lpNext sends the datagrams; null records them without sending.
    explicit CCaptureSink(CDatagramSink* lpNext) : m_next(lpNext) {}

    // Starts the capture (see CPcapWriter::Open). The frames go to lpGroup:nPort from the address the
    // kernel would send from through lpInterface (or the routing table).
    // Returns 0, or -1 after reporting why.
    int32_t Open(const char* lpPath, const char* lpGroup, uint16_t nPort, const char* lpInterface);
    // The source the frames carry when the next sink chose it (--frames).
    void SetSource(const CUdpAddress& refSource) { m_src = refSource; }
    int32_t Send(const uint8_t* lpData, std::size_t nLength) override;
    int32_t Flush() override { return m_next != nullptr ? m_next->Flush() : 0; }
    // Replaces the file at lpPath with the capture.
    int32_t Finish() override;
    // Removes the capture: a file at lpPath stays as it was.
    void Abandon() override;
    std::string Totals() const override { return m_next != nullptr ? m_next->Totals() : std::string(); }

private:
    CDatagramSink* m_next;
    CPcapWriter m_writer;
    CUdpAddress m_src = {0, 0};
    CUdpAddress m_dst = {0, 0};
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_CAPTURE_SINK_H
