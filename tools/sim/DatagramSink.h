// Where the simulator's datagrams go. The UDP multicast sender is one sink; a
// capture writer or a fan-out to several sinks implements the same interface
// without touching the send loop.
#ifndef KEST_TOOLS_DATAGRAM_SINK_H
#define KEST_TOOLS_DATAGRAM_SINK_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kest_Tools
{

class CDatagramSink
{
public:
    virtual ~CDatagramSink() = default;
    // Delivers one datagram; 0 on success, negative on a failure that has
    // already been reported on stderr.
    virtual int32_t Send(const uint8_t* lpData, std::size_t nLength) = 0;
    // Sends what a batching sink still holds; the send loop calls it before
    // it waits, so that pacing is not lost in a batch.
    virtual int32_t Flush() { return 0; }
    // Called once after the last datagram of a run that succeeded.
    virtual int32_t Finish() { return 0; }
    // Called instead of Finish() when the run failed: what the sink writes
    // must not replace a file that was there before.
    virtual void Abandon() {}
    // Words for the summary line about how the datagrams left ("" when
    // there is nothing to add).
    virtual std::string Totals() const { return std::string(); }
};

class CUdpMulticastSink : public CDatagramSink
{
public:
    CUdpMulticastSink();
    ~CUdpMulticastSink() override;
    CUdpMulticastSink(const CUdpMulticastSink&) = delete;
    CUdpMulticastSink& operator=(const CUdpMulticastSink&) = delete;

    // lpInterface is the local address for IP_MULTICAST_IF, or empty/null to
    // let the routing table choose. Returns 0, or -1 after reporting why.
    int32_t Open(const char* lpGroup, uint16_t nPort, const char* lpInterface, int32_t nTtl);
    int32_t Send(const uint8_t* lpData, std::size_t nLength) override;

private:
    void _Close();

    int m_fd;
    struct sockaddr_in m_destination;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_DATAGRAM_SINK_H
