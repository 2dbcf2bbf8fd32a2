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

protected:
    // Version line, signal handlers, configuration, log mask, pinning, join.
    // 0, or -2 when the configuration or the socket failed.
    int32_t Init();

private:
    int32_t _ReadConfig();
    int32_t _BindCpu();

    Kest_J62::COptional<CKestNetGfexMdSpi> m_kestGfexMdSpiOptional;
    Kest_J62::CConfigFileNameType m_configFileName;
    Kest_J62::CCommonLog& m_logServer;
    CUdpMultiReceiver m_udpMultiReceiver;
    Kest_J62::J62ConfigInfo m_j62ConfigInfo;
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
