// CReceiverConfig: the receiver's configuration file read through the table
// of keys (ConfigKeys.h), beside which it lives: the five keys every file
// has, the loss keys (rcvbuf, recv_batch), the receive mode and its keys,
// the stamps, and the ring's keys. Each key is looked up by its row, checked
// by the table, logged when present (debug), and a value the table does not
// accept is either a warning and the default (rcvbuf, recv_batch) or a
// refusal that fails the start, with a line naming the key, the value and
// what is accepted. Nothing here allocates: values are views into the
// reader's block, copied into the configuration record.
#ifndef KEST_RECEIVER_CONFIG_H
#define KEST_RECEIVER_CONFIG_H

#include <cstdint>
#include <string_view>

#include "exchange/gfex/network/include/ConfigKeys.h"
#include "exchange/gfex/network/include/StructType.h"
#include "public/log/CommonLog.h"
#include "public/stamp/RxStamp.h"

namespace Kest_J62
{

class CIniReader;

class CReceiverConfig
{
public:
    CReceiverConfig();

    // Reads the file lpPath (a regular file of at most kConfigMaxSize
    // bytes) into Info() and StampMode(): 0, or -1 after the lines saying
    // why.
    int32_t Read(const char* lpPath);

    const J62ConfigInfo& Info() const { return m_info; }
    ERxTimestamp StampMode() const { return m_stampMode; }

private:
    int32_t _ReadConfig(const char* lpPath);
    // An optional key of section config: 0 when absent; else its value is
    // logged (debug) and the table checks it: 1 with refValue (a view into
    // the reader's block) and refNumber set, or -1 after the refusal line.
    // lpFunction names the step in both lines.
    int32_t _ReadOptionalKey(const CIniReader& refReader, const CConfigKey& refKey, const char* lpFunction,
                             std::string_view& refValue, int64_t& refNumber);
    void _RefuseKey(const CConfigKey& refKey, std::string_view value, const char* lpFunction);
    // receive_mode, xdp_queue and xdp_copy; -1 (logged) for a value outside
    // the accepted ones.
    int32_t _ReadReceiveMode(const CIniReader& refReader);
    // rcvbuf and recv_batch: an absent key keeps today's behaviour, a value
    // out of range is a warning and the default.
    void _ReadLossKeys(const CIniReader& refReader);
    // rx_timestamp; -1 (logged) for a value outside the accepted ones or a
    // mode that cannot stamp.
    int32_t _ReadStampKey(const CIniReader& refReader);
    // The ring's keys: publish_ring, ring_slots, ring_mode, ring_name,
    // ring_owner, ring_timeout_ms; -1 (logged) for a value outside the
    // accepted ones or keys that do not go together. Its own lines name the
    // ring's file.
    int32_t _ReadRingKeys(const CIniReader& refReader);

    CCommonLog& m_logServer;
    J62ConfigInfo m_info;
    ERxTimestamp m_stampMode;
};

} // namespace Kest_J62

#endif // KEST_RECEIVER_CONFIG_H
