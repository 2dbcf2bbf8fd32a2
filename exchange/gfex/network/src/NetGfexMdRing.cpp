// The receiver's side of the shared-memory ring: its configuration keys,
// publishing every datagram taken (publish_ring) and reading another
// receiver's ring (receive_mode ring). The ring itself is public/ring/.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "exchange/gfex/network/src/NetGfexMdReceiver.h"
#include "public/config/IniReader.h"

using namespace Kest_J62;

namespace
{

constexpr uint32_t kDefaultRingMode = 0640;
constexpr uint32_t kDefaultRingTimeoutMs = 1000;
constexpr uint32_t kMaxRingTimeoutMs = 3600 * 1000;
// The kernel's drop count costs a system call: read once every this many
// heartbeats.
constexpr uint64_t kDropsEveryHeartbeats = 64;

int ViewLength(std::string_view text)
{
    return static_cast<int>(text.size());
}

// A decimal number from 1 to nMax, and nothing else.
bool ParseDecimal(std::string_view text, uint32_t nMax, uint32_t& refValue)
{
    if (text.empty() || text.size() > 10)
    {
        return false;
    }
    uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value < 1 || value > nMax)
    {
        return false;
    }
    refValue = static_cast<uint32_t>(value);
    return true;
}

// Three or four octal digits.
bool ParseMode(std::string_view text, uint32_t& refMode)
{
    if (text.size() != 3 && text.size() != 4)
    {
        return false;
    }
    uint32_t mode = 0;
    for (char c : text)
    {
        if (c < '0' || c > '7')
        {
            return false;
        }
        mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    refMode = mode;
    return true;
}

// A ring name into refTarget; false when it is not one.
bool CopyRingName(CIPType& refTarget, std::string_view value)
{
    refTarget.Clear();
    if (value.empty() || value.size() > KEST_GFEX_RING_MAX_NAME)
    {
        return false;
    }
    std::memcpy(refTarget.m_value, value.data(), value.size());
    return KestGfexRingNameValid(refTarget.m_value);
}

// A user name or a uid; false when neither.
bool ParseOwner(std::string_view text, uint32_t& refUid)
{
    uint32_t uid = 0;
    if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos)
    {
        uint64_t value = 0;
        for (char c : text)
        {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value >= UINT32_MAX)
        {
            return false;
        }
        refUid = static_cast<uint32_t>(value);
        return true;
    }
    char name[256];
    if (text.empty() || text.size() >= sizeof(name))
    {
        return false;
    }
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char buffer[4096];
    if (getpwnam_r(name, &entry, buffer, sizeof(buffer), &lpFound) != 0 || lpFound == nullptr)
    {
        return false;
    }
    uid = lpFound->pw_uid;
    refUid = uid;
    return true;
}

} // namespace

int32_t CNetGfexMdReceiver::_ReadRingKeys(const CIniReader& refReader)
{
    m_j62ConfigInfo.publish_ring.Clear();
    m_j62ConfigInfo.ring_slots = KEST_GFEX_RING_DEFAULT_SLOTS;
    m_j62ConfigInfo.ring_mode = kDefaultRingMode;
    m_j62ConfigInfo.ring_name.Clear();
    m_j62ConfigInfo.ring_owner = static_cast<uint32_t>(geteuid());
    m_j62ConfigInfo.ring_timeout_ms = kDefaultRingTimeoutMs;
    // Each key is optional and logged only when present, as read.
    struct CRingKey
    {
        const char* m_key;
        const char* m_accepted;
    };
    static const CRingKey kKeys[] = {
        {"publish_ring", "a ring name: 1 to 200 letters, digits, _, - and ., not starting with ."},
        {"ring_slots", "a power of two from 2 to 1048576"},
        {"ring_mode", "3 or 4 octal digits, not writable by others, such as 0640"},
        {"ring_name", "a ring name: 1 to 200 letters, digits, _, - and ., not starting with ."},
        {"ring_owner", "a user name or uid"},
        {"ring_timeout_ms", "a number of milliseconds from 1 to 3600000"},
    };
    for (const CRingKey& refKey : kKeys)
    {
        if (!refReader.HasKey("config", refKey.m_key))
        {
            continue;
        }
        const std::string_view value = refReader.ReadStringView("config", refKey.m_key, "");
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] %s[%.*s]", __FILE_NAME__, __LINE__, __FUNCTION__, refKey.m_key,
                             ViewLength(value), value.data());
        bool bOk = true;
        const std::string_view key(refKey.m_key);
        if (key == "publish_ring")
        {
            // Empty: no ring, as if absent.
            bOk = value.empty() || CopyRingName(m_j62ConfigInfo.publish_ring, value);
        }
        else if (key == "ring_slots")
        {
            bOk = ParseDecimal(value, KEST_GFEX_RING_MAX_SLOTS, m_j62ConfigInfo.ring_slots) &&
                  m_j62ConfigInfo.ring_slots >= KEST_GFEX_RING_MIN_SLOTS &&
                  (m_j62ConfigInfo.ring_slots & (m_j62ConfigInfo.ring_slots - 1)) == 0;
        }
        else if (key == "ring_mode")
        {
            // A ring others may write is one every reader refuses.
            bOk = ParseMode(value, m_j62ConfigInfo.ring_mode) && (m_j62ConfigInfo.ring_mode & 0002) == 0;
        }
        else if (key == "ring_name")
        {
            bOk = CopyRingName(m_j62ConfigInfo.ring_name, value);
        }
        else if (key == "ring_owner")
        {
            bOk = ParseOwner(value, m_j62ConfigInfo.ring_owner);
        }
        else
        {
            bOk = ParseDecimal(value, kMaxRingTimeoutMs, m_j62ConfigInfo.ring_timeout_ms);
        }
        if (!bOk)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] %s[%.*s] is not accepted: %s", __FILE_NAME__, __LINE__,
                                 __FUNCTION__, refKey.m_key, ViewLength(value), value.data(), refKey.m_accepted);
            return -1;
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

int32_t CNetGfexMdReceiver::_StartRingReader()
{
    return m_ringReader.Open(m_j62ConfigInfo.ring_name, static_cast<uid_t>(m_j62ConfigInfo.ring_owner),
                             m_j62ConfigInfo.ring_timeout_ms);
}

int32_t CNetGfexMdReceiver::_StartRingPublisher()
{
    m_ringDrops = 0;
    m_ringStamps = CRingStamps();
    return m_ringPublisher.Open(m_j62ConfigInfo.publish_ring, m_j62ConfigInfo.ring_slots, m_j62ConfigInfo.ring_mode);
}

CRingCounters CNetGfexMdReceiver::_RingCounters(bool bWithDrops) const
{
    CRingCounters counters;
    counters.m_l1 = m_l1Count;
    counters.m_l2 = m_l2Count;
    counters.m_other = m_otherCount;
    counters.m_received = m_l1Count + m_l2Count + m_otherCount;
    counters.m_drops = bWithDrops ? _KernelDrops() : m_ringDrops;
    return counters;
}

__attribute__((noinline)) void CNetGfexMdReceiver::_RingHeartbeat()
{
    const bool bDrops = ((m_ringPublisher.Polls() >> KEST_GFEX_RING_HEARTBEAT_SHIFT) % kDropsEveryHeartbeats) == 0;
    const CRingCounters counters = _RingCounters(bDrops);
    m_ringDrops = counters.m_drops;
    m_ringPublisher.Heartbeat(counters);
}

void CNetGfexMdReceiver::_CloseRing()
{
    if (m_ringPublisher.IsOpen())
    {
        m_ringPublisher.Close(_RingCounters(m_udpMultiReceiver.GetFd() != -1 || m_xdpSocket.IsOpen()));
    }
    m_ringReader.Close();
}

// Named after the summary it stands for, in every mode the same function.
void CNetGfexMdReceiver::_WriteRingSummary()
{
    const unsigned long long l1 = m_l1Count;
    const unsigned long long l2 = m_l2Count;
    const unsigned long long other = m_otherCount;
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] ring_overruns[%llu]",
                         __FILE_NAME__, __LINE__, "_WriteSummary", l1 + l2 + other, l1, l2, other,
                         static_cast<unsigned long long>(m_ringReader.Overruns()));
    if (m_ringReader.Overruns() != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] ring_overruns[%llu]: this reader fell more than the ring behind its "
                             "publisher; poll sooner, keep callbacks short or give the ring more ring_slots",
                             __FILE_NAME__, __LINE__, "_WriteSummary",
                             static_cast<unsigned long long>(m_ringReader.Overruns()));
    }
}
