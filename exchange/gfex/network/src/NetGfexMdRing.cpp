// The receiver's side of the shared-memory ring: its configuration keys,
// publishing every datagram taken (publish_ring) and reading another
// receiver's ring (receive_mode ring). The ring itself is public/ring/.
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "exchange/gfex/network/include/ConfigKeys.h"
#include "exchange/gfex/network/src/NetGfexMdReceiver.h"
#include "public/config/IniReader.h"

using namespace Kest_J62;

namespace
{

constexpr uint32_t kDefaultRingMode = 0640;
constexpr const CConfigKey& kPublishRingKey = ConfigKey("publish_ring");
constexpr const CConfigKey& kRingSlotsKey = ConfigKey("ring_slots");
constexpr const CConfigKey& kRingModeKey = ConfigKey("ring_mode");
constexpr const CConfigKey& kRingNameKey = ConfigKey("ring_name");
constexpr const CConfigKey& kRingOwnerKey = ConfigKey("ring_owner");
constexpr const CConfigKey& kRingTimeoutKey = ConfigKey("ring_timeout_ms");

// A name the table accepted (at most 200 characters) into refTarget.
void CopyRingName(CIPType& refTarget, std::string_view value)
{
    refTarget.Clear();
    std::memcpy(refTarget.m_value, value.data(), value.size() < KEST_GFEX_RING_MAX_NAME ? value.size()
                                                                                         : KEST_GFEX_RING_MAX_NAME);
}

enum EOwnerText : uint8_t
{
    OWNER_FOUND,
    OWNER_REFUSED,  // neither a uid (0 to 4294967294) nor a name a user can have
    OWNER_UNKNOWN,  // a name no user of this machine has
};

// A user name or a uid. 4294967295 is no uid: it is (uid_t)-1, which chown
// reads as "leave the owner".
EOwnerText ParseOwner(std::string_view text, uint32_t& refUid)
{
    if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos)
    {
        uint64_t value = 0;
        for (char c : text)
        {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value >= UINT32_MAX)
        {
            return OWNER_REFUSED;
        }
        refUid = static_cast<uint32_t>(value);
        return OWNER_FOUND;
    }
    char name[256];
    if (text.empty() || text.size() >= sizeof(name) || text.find('\0') != std::string_view::npos)
    {
        return OWNER_REFUSED;
    }
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char buffer[4096];
    if (getpwnam_r(name, &entry, buffer, sizeof(buffer), &lpFound) != 0 || lpFound == nullptr)
    {
        return OWNER_UNKNOWN;
    }
    refUid = lpFound->pw_uid;
    return OWNER_FOUND;
}

} // namespace

int32_t CNetGfexMdReceiver::_ReadRingKeys(const CIniReader& refReader)
{
    m_j62ConfigInfo.publish_ring.Clear();
    m_j62ConfigInfo.ring_slots = static_cast<uint32_t>(ConfigDefaultNumber(kRingSlotsKey));
    m_j62ConfigInfo.ring_mode = kDefaultRingMode;
    m_j62ConfigInfo.ring_name.Clear();
    m_j62ConfigInfo.ring_owner = static_cast<uint32_t>(geteuid());
    m_j62ConfigInfo.ring_timeout_ms = static_cast<uint32_t>(ConfigDefaultNumber(kRingTimeoutKey));
    // Each key is optional and logged only when present; the table says
    // which values it accepts, the user database which owners exist.
    const CConfigKey* const lpKeys[] = {&kPublishRingKey, &kRingSlotsKey, &kRingModeKey,
                                        &kRingNameKey,    &kRingOwnerKey, &kRingTimeoutKey};
    for (const CConfigKey* lpKey : lpKeys)
    {
        std::string_view value;
        int64_t number = 0;
        const int32_t found = _ReadOptionalKey(refReader, *lpKey, __FUNCTION__, value, number);
        if (found < 0)
        {
            return -1;
        }
        if (found == 0)
        {
            continue;
        }
        if (lpKey == &kPublishRingKey)
        {
            CopyRingName(m_j62ConfigInfo.publish_ring, value);
        }
        else if (lpKey == &kRingNameKey)
        {
            CopyRingName(m_j62ConfigInfo.ring_name, value);
        }
        else if (lpKey == &kRingSlotsKey)
        {
            m_j62ConfigInfo.ring_slots = static_cast<uint32_t>(number);
        }
        else if (lpKey == &kRingModeKey)
        {
            m_j62ConfigInfo.ring_mode = static_cast<uint32_t>(number);
        }
        else if (lpKey == &kRingOwnerKey)
        {
            // Empty: the reader's own user, as when absent.
            const EOwnerText owner = value.empty() ? OWNER_FOUND : ParseOwner(value, m_j62ConfigInfo.ring_owner);
            if (owner == OWNER_UNKNOWN)
            {
                m_logServer.WriteLog(LOG_ERROR,
                                     "[%s:%d] [%s] ring_owner[%.*s] is not accepted: no user of that name on this "
                                     "machine (%s)",
                                     __FILE_NAME__, __LINE__, __FUNCTION__, static_cast<int>(value.size()),
                                     value.data(), lpKey->m_accepted);
                return -1;
            }
            if (owner != OWNER_FOUND)
            {
                _RefuseKey(*lpKey, value, __FUNCTION__);
                return -1;
            }
        }
        else
        {
            m_j62ConfigInfo.ring_timeout_ms = static_cast<uint32_t>(number);
        }
    }
    const bool bRing = m_j62ConfigInfo.receive_mode == RECEIVE_MODE_RING;
    if (bRing && m_j62ConfigInfo.ring_name.m_value[0] == '\0')
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] receive_mode ring needs ring_name", __FILE_NAME__, __LINE__,
                             __FUNCTION__);
        return -1;
    }
    if (bRing && m_j62ConfigInfo.publish_ring.m_value[0] != '\0')
    {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s:%d] [%s] publish_ring is not accepted in receive_mode ring: readers of this "
                             "ring read the publisher's own",
                             __FILE_NAME__, __LINE__, __FUNCTION__);
        return -1;
    }
    if (bRing && m_j62ConfigInfo.recv_batch > 1)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] recv_batch[%d] is ignored in receive_mode ring: the ring is read without "
                             "a system call",
                             __FILE_NAME__, __LINE__, __FUNCTION__, m_j62ConfigInfo.recv_batch);
        m_j62ConfigInfo.recv_batch = 1;
    }
    return 0;
}

void CNetGfexMdReceiver::_TakeRingStamps()
{
    const CRingStamps& refStamps = m_ringReader.Stamps();
    const uint32_t fromPublisher = refStamps.m_sources & (KEST_RXTIME_KERNEL | KEST_RXTIME_CARD | KEST_RXTIME_XDP);
    m_rxTime.sources = fromPublisher | KEST_RXTIME_POLL | m_syncedBit;
    m_rxTime.kernel_ns = (fromPublisher & KEST_RXTIME_KERNEL) != 0 ? refStamps.m_kernelNs : 0;
    m_rxTime.card_ns = (fromPublisher & KEST_RXTIME_CARD) != 0 ? refStamps.m_cardNs : 0;
    m_rxTime.xdp_ns = (fromPublisher & KEST_RXTIME_XDP) != 0 ? refStamps.m_xdpNs : 0;
    m_rxTime.poll_ns = RealtimeNs();
    // The publisher brought none of its own: stamps off there, or missing.
    if (fromPublisher == 0)
    {
        m_stampsMissing.Add();
    }
}

int32_t CNetGfexMdReceiver::_StartRingReader()
{
    return m_ringReader.Open(m_j62ConfigInfo.ring_name, static_cast<uid_t>(m_j62ConfigInfo.ring_owner),
                             m_j62ConfigInfo.ring_timeout_ms);
}

int32_t CNetGfexMdReceiver::_PrepareRingPublisher()
{
    m_ringDrops.store(0, std::memory_order_relaxed);
    CRingOrigin origin;
    origin.m_group = inet_addr(m_j62ConfigInfo.multicast_addr);
    origin.m_interfaceAddr = inet_addr(m_j62ConfigInfo.local_addr);
    origin.m_port = m_j62ConfigInfo.multicast_port;
    origin.m_receiveMode = m_j62ConfigInfo.receive_mode == RECEIVE_MODE_XDP ? KEST_GFEX_RING_SOURCE_XDP
                           : m_j62ConfigInfo.recv_batch > 1                ? KEST_GFEX_RING_SOURCE_BURST
                                                                           : KEST_GFEX_RING_SOURCE_SOCKET;
    origin.m_rxTimestamp = m_stampMode == RX_TIMESTAMP_HW   ? KEST_GFEX_RING_STAMPS_HW
                           : m_stampMode == RX_TIMESTAMP_SW ? KEST_GFEX_RING_STAMPS_SW
                                                            : KEST_GFEX_RING_STAMPS_OFF;
    return m_ringPublisher.Prepare(m_j62ConfigInfo.publish_ring, m_j62ConfigInfo.ring_slots,
                                   m_j62ConfigInfo.ring_mode, origin);
}

CRingCounters CNetGfexMdReceiver::_RingCounters(bool bWithDrops) const
{
    CRingCounters counters;
    counters.m_l1 = m_l1Count.Get();
    counters.m_l2 = m_l2Count.Get();
    counters.m_other = m_otherCount.Get();
    counters.m_received = counters.m_l1 + counters.m_l2 + counters.m_other;
    counters.m_drops = m_ringDrops.load(std::memory_order_relaxed);
    if (bWithDrops)
    {
        uint64_t badFrames = 0;
        _ReadDrops(m_xdpSocket.IsOpen() ? STATS_XDP : STATS_SOCKET, m_udpMultiReceiver.GetFd(),
                   m_xdpSocket.Descriptor(), counters.m_drops, badFrames);
    }
    return counters;
}

// The kernel's drop count costs a system call, which a poll does not make
// for it: the header's drops are those of the last KestGetStats (the feed
// service's status thread calls it) until the close reads them afresh.
__attribute__((noinline)) void CNetGfexMdReceiver::_RingHeartbeat()
{
    m_ringPublisher.Heartbeat(_RingCounters(false));
}

void CNetGfexMdReceiver::_ClosePublisher()
{
    if (m_ringPublisher.IsOpen())
    {
        m_ringPublisher.Close(_RingCounters(m_udpMultiReceiver.GetFd() != -1 || m_xdpSocket.IsOpen()));
    }
}

void CNetGfexMdReceiver::_CloseRing()
{
    _ClosePublisher();
    // A ring made by a start that failed later was never named.
    m_ringPublisher.Abort();
    m_ringReader.Close();
}

// Named after the summary it stands for, in every mode the same function.
void CNetGfexMdReceiver::_WriteRingSummary()
{
    // From the counts _RetireStats kept, so the line and KestGetStats agree.
    const unsigned long long l1 = m_last.l1.Get();
    const unsigned long long l2 = m_last.l2.Get();
    const unsigned long long other = m_last.other.Get();
    const unsigned long long overruns = m_last.ringOverruns.Get();
    // As in the socket modes: the missing stamps only where stamps were
    // asked for.
    char missing[48] = "";
    if (m_stampMode != RX_TIMESTAMP_OFF)
    {
        std::snprintf(missing, sizeof(missing), " stamps_missing[%llu]",
                      static_cast<unsigned long long>(m_last.stampsMissing.Get()));
    }
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] ring_overruns[%llu]%s",
                         __FILE_NAME__, __LINE__, "_WriteSummary", l1 + l2 + other, l1, l2, other, overruns, missing);
    if (overruns != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] ring_overruns[%llu]: this reader fell more than the ring behind its "
                             "publisher; poll sooner, keep callbacks short or give the ring more ring_slots",
                             __FILE_NAME__, __LINE__, "_WriteSummary", overruns);
    }
}
