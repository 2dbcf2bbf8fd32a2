// CNetGfexMdReceiver: the implementation behind CKestNetGfexMdApi.
//
// One thread drives a receiver; the callbacks run on it, inside KestRecv.
// The receiver owns its socket and configuration record, not the callback
// object nor the logger.
#ifndef KEST_NET_GFEX_MD_RECEIVER_H
#define KEST_NET_GFEX_MD_RECEIVER_H

#include <cstdint>

#include "exchange/gfex/network/include/StructType.h"
#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "include/DateType.h"
#include "public/log/CommonLog.h"
#include "public/signal/SignalProcess.h"
#include "public/udp/UdpMultiReceiver.h"
#include "public/xdp/XdpSocket.h"

namespace Kest_J62
{
class CIniReader;
}

class CNetGfexMdReceiver : public CKestNetGfexMdApi, public CSignalProcess
{
public:
    static constexpr int32_t kRecvBufferSize = 1024;
    static constexpr std::size_t kMaxConfigSize = 1 << 20;

    CNetGfexMdReceiver();
    virtual ~CNetGfexMdReceiver();

    int32_t KestRecvStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) override;
    int32_t KestStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) override;
    int32_t KestRecv() override;

    // In xdp mode, the frames the kernel dropped for this receiver
    // (XDP_STATISTICS) plus those dropped here for a failed check such as a
    // bad checksum; 0 in socket mode.
    uint64_t GetXdpDrops() const;

protected:
    // Version line, signal handlers, configuration, log mask, pinning, join,
    // and in xdp mode the AF_XDP socket and its XDP program. 0, or -2 when
    // the configuration, the socket or the xdp start failed.
    int32_t Init();

private:
    int32_t _ReadConfig();
    // receive_mode, xdp_queue and xdp_copy; -1 (logged) for a value outside
    // the accepted ones.
    int32_t _ReadReceiveMode(Kest_J62::CIniReader& refReader);
    int32_t _BindCpu();
    int32_t _StartXdp();
    int32_t _KestRecvXdp();

    Kest_J62::COptional<CKestNetGfexMdSpi> m_kestGfexMdSpiOptional;
    Kest_J62::CConfigFileNameType m_configFileName;
    Kest_J62::CCommonLog& m_logServer;
    CUdpMultiReceiver m_udpMultiReceiver;
    Kest_J62::J62ConfigInfo m_j62ConfigInfo;
    Kest_J62::CXdpSocket m_xdpSocket;
};

namespace Kest_J62
{
// Chooses the store width of the receive buffer's clear for every receiver of
// the process: 32 bytes (the default where AVX is usable) or 16 bytes (the
// path of a processor without AVX). Wide is granted only where AVX is
// usable; returns the choice in force. Internal: for tests that run the
// receive path on both widths; not exported from the shared object.
bool UseWideRecvClear(bool bWide);
} // namespace Kest_J62

#endif // KEST_NET_GFEX_MD_RECEIVER_H
