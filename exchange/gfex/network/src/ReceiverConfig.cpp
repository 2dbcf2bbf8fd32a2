// Reading the receiver's configuration file through the table of keys
// (ConfigKeys.h): every key's text, its check and its lines.
#include "exchange/gfex/network/include/ReceiverConfig.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "exchange/gfex/network/src/ReceiverLog.h"
#include "public/config/IniReader.h"

namespace Kest_J62
{

namespace
{

// Copies a value that may hold a NUL byte as the text up to it, at most
// N-1 characters, as CCharArray::UnSafeCopyFrom does for a C string.
template <std::size_t N>
void CopyText(CCharArray<N>& refTarget, std::string_view value)
{
    const std::size_t nLength = strnlen(value.data(), value.size() < N ? value.size() : N - 1);
    refTarget.Clear();
    std::memcpy(refTarget.m_value, value.data(), nLength);
}

// The rows of the keys read here; a name missing from the table does not
// compile.
constexpr const CConfigKey& kLogLevelKey = ConfigKey("log_level");
constexpr const CConfigKey& kCpuCoreKey = ConfigKey("cpucore");
constexpr const CConfigKey& kGroupKey = ConfigKey("multicast_addr");
constexpr const CConfigKey& kPortKey = ConfigKey("multicast_port");
constexpr const CConfigKey& kLocalAddrKey = ConfigKey("local_addr");
constexpr const CConfigKey& kRcvbufKey = ConfigKey("rcvbuf");
constexpr const CConfigKey& kRecvBatchKey = ConfigKey("recv_batch");
constexpr const CConfigKey& kReceiveModeKey = ConfigKey("receive_mode");
constexpr const CConfigKey& kXdpQueueKey = ConfigKey("xdp_queue");
constexpr const CConfigKey& kXdpCopyKey = ConfigKey("xdp_copy");
constexpr const CConfigKey& kRxTimestampKey = ConfigKey("rx_timestamp");

// The key's number (its default's when absent): every text gives one.
int64_t ReadNumber(const CIniReader& refReader, const CConfigKey& refKey)
{
    int64_t value = 0;
    (void)CheckConfigValue(refKey, ReadConfigText(refReader, refKey), value);
    return value;
}

// The low 32 bits of a number, as a 32-bit field keeps them.
int32_t Low32(int64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Values are logged as "%.*s" with this length: a view is not terminated.
int ViewLength(std::string_view text)
{
    return static_cast<int>(text.size());
}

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

CReceiverConfig::CReceiverConfig() : m_logServer(CCommonLog::GetInstance()), m_info(), m_stampMode(RX_TIMESTAMP_OFF)
{
    m_info.cpucore = 1;
    m_info.recv_batch = 1;
}

int32_t CReceiverConfig::Read(const char* lpPath)
{
    return _ReadConfig(lpPath);
}

int32_t CReceiverConfig::_ReadConfig(const char* lpPath)
{
    // A regular file of at most 1 MiB (a real one is a few hundred bytes);
    // anything else, a read error or a lack of memory fails the read.
    CIniReader reader;
    if (!reader.ReadConfig(lpPath, kConfigMaxSize))
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] ReadConfig %s failed", kReceiverLogFile, __LINE__, __FUNCTION__,
                             lpPath);
        return -1;
    }
    m_info.log_level = static_cast<ELOGLEVEL>(Low32(ReadNumber(reader, kLogLevelKey)));
    m_info.cpucore = Low32(ReadNumber(reader, kCpuCoreKey));
    CopyText(m_info.multicast_addr, ReadConfigText(reader, kGroupKey));
    m_info.multicast_port = static_cast<uint16_t>(static_cast<uint64_t>(ReadNumber(reader, kPortKey)));
    CopyText(m_info.local_addr, ReadConfigText(reader, kLocalAddrKey));

    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] log_level[%d]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         static_cast<int32_t>(m_info.log_level));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] cpucore[%d]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         m_info.cpucore);
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_addr[%s]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         static_cast<const char*>(m_info.multicast_addr));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_port[%d]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         static_cast<int32_t>(m_info.multicast_port));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] local_addr[%s]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         static_cast<const char*>(m_info.local_addr));
    // The sockets convert the addresses with inet_addr, which also takes
    // fewer parts ("239.6.7" is 239.6.0.7), octal or hexadecimal parts and
    // text after a blank: kept so, since files rely on it, but said.
    const char* const lpAddresses[] = {m_info.multicast_addr, m_info.local_addr};
    const CConfigKey* const lpAddressKeys[] = {&kGroupKey, &kLocalAddrKey};
    for (std::size_t i = 0; i < 2; ++i)
    {
        struct in_addr address;
        char dotted[INET_ADDRSTRLEN];
        if (ReadConfigAddress(lpAddresses[i], address) == ADDRESS_OTHER_FORM &&
            inet_ntop(AF_INET, &address, dotted, sizeof(dotted)) != nullptr)
        {
            m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] %s[%s] is not in dotted-quad form: read as %s",
                                 kReceiverLogFile, __LINE__, __FUNCTION__, lpAddressKeys[i]->m_name, lpAddresses[i],
                                 dotted);
        }
    }
    _ReadLossKeys(reader);
    if (_ReadReceiveMode(reader) != 0 || _ReadStampKey(reader) != 0 || _ReadRingKeys(reader) != 0)
    {
        return -1;
    }
    // The receive ring hands over whatever has arrived without a system
    // call: there is nothing for a batch of recvmmsg to save.
    if (m_info.receive_mode == RECEIVE_MODE_XDP && m_info.recv_batch > 1)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] recv_batch[%d] is ignored in receive_mode xdp: the receive ring already "
                             "takes datagrams without a system call",
                             kReceiverLogFile, __LINE__, __FUNCTION__, m_info.recv_batch);
        m_info.recv_batch = 1;
    }
    return 0;
}

// Both numbers are read and checked as written, 64 bits wide: cut to 32
// bits first, 4294967297 would pass as 1.
void CReceiverConfig::_ReadLossKeys(const CIniReader& refReader)
{
    m_info.rcvbuf = static_cast<int32_t>(ConfigDefaultNumber(kRcvbufKey));
    if (refReader.HasKey(kConfigSection, kRcvbufKey.m_name))
    {
        int64_t value = 0;
        const EConfigCheck check = CheckConfigValue(kRcvbufKey, ReadConfigText(refReader, kRcvbufKey), value);
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] rcvbuf[%lld]", kReceiverLogFile, __LINE__, __FUNCTION__,
                             static_cast<long long>(value));
        if (check != CONFIG_VALUE_USED)
        {
            m_logServer.WriteLog(LOG_WARNING,
                                 "[%s:%d] [%s] rcvbuf[%lld] is outside %lld to %lld bytes: the kernel's default is kept",
                                 kReceiverLogFile, __LINE__, __FUNCTION__, static_cast<long long>(value),
                                 static_cast<long long>(kRcvbufKey.m_min), static_cast<long long>(kRcvbufKey.m_max));
        }
        else
        {
            m_info.rcvbuf = static_cast<int32_t>(value);
        }
    }
    m_info.recv_batch = static_cast<int32_t>(ConfigDefaultNumber(kRecvBatchKey));
    if (refReader.HasKey(kConfigSection, kRecvBatchKey.m_name))
    {
        int64_t value = 0;
        const EConfigCheck check = CheckConfigValue(kRecvBatchKey, ReadConfigText(refReader, kRecvBatchKey), value);
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] recv_batch[%lld]", kReceiverLogFile, __LINE__, __FUNCTION__,
                             static_cast<long long>(value));
        if (check != CONFIG_VALUE_USED)
        {
            m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] recv_batch[%lld] is outside %lld to %lld: %s is used",
                                 kReceiverLogFile, __LINE__, __FUNCTION__, static_cast<long long>(value),
                                 static_cast<long long>(kRecvBatchKey.m_min),
                                 static_cast<long long>(kRecvBatchKey.m_max), kRecvBatchKey.m_default);
        }
        else
        {
            m_info.recv_batch = static_cast<int32_t>(value);
        }
    }
}

int32_t CReceiverConfig::_ReadOptionalKey(const CIniReader& refReader, const CConfigKey& refKey,
                                             const char* lpFunction, std::string_view& refValue, int64_t& refNumber)
{
    if (!refReader.HasKey(kConfigSection, refKey.m_name))
    {
        return 0;
    }
    refValue = ReadConfigText(refReader, refKey);
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] %s[%.*s]", kReceiverLogFile, __LINE__, lpFunction, refKey.m_name,
                         ViewLength(refValue), refValue.data());
    if (CheckConfigValue(refKey, refValue, refNumber) != CONFIG_VALUE_USED)
    {
        _RefuseKey(refKey, refValue, lpFunction);
        return -1;
    }
    return 1;
}

void CReceiverConfig::_RefuseKey(const CConfigKey& refKey, std::string_view value, const char* lpFunction)
{
    m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] %s[%.*s] is not accepted: %s", kReceiverLogFile, __LINE__, lpFunction,
                         refKey.m_name, ViewLength(value), value.data(), refKey.m_accepted);
}

int32_t CReceiverConfig::_ReadReceiveMode(const CIniReader& refReader)
{
    m_info.receive_mode = RECEIVE_MODE_SOCKET;
    m_info.xdp_queue = 0;
    m_info.xdp_copy = 0;
    // Each key is optional and logged only when present; a value the table
    // does not accept fails the start. The values are views into the
    // reader's block: nothing here allocates.
    const CConfigKey* const lpKeys[] = {&kReceiveModeKey, &kXdpQueueKey, &kXdpCopyKey};
    for (const CConfigKey* lpKey : lpKeys)
    {
        std::string_view value;
        int64_t number = 0;
        const int32_t found = _ReadOptionalKey(refReader, *lpKey, __FUNCTION__, value, number);
        if (found <= 0)
        {
            if (found < 0)
            {
                return -1;
            }
            continue;
        }
        if (lpKey == &kReceiveModeKey)
        {
            m_info.receive_mode = value == "xdp"    ? RECEIVE_MODE_XDP
                                           : value == "ring" ? RECEIVE_MODE_RING
                                                             : RECEIVE_MODE_SOCKET;
        }
        else if (lpKey == &kXdpQueueKey)
        {
            m_info.xdp_queue = static_cast<int32_t>(number);
        }
        else
        {
            m_info.xdp_copy = value[0] - '0';
        }
    }
    return 0;
}

int32_t CReceiverConfig::_ReadStampKey(const CIniReader& refReader)
{
    m_stampMode = RX_TIMESTAMP_OFF;
    std::string_view value;
    int64_t number = 0;
    const int32_t found = _ReadOptionalKey(refReader, kRxTimestampKey, __FUNCTION__, value, number);
    if (found <= 0)
    {
        return found;
    }
    if (!ParseRxTimestamp(value, m_stampMode))
    {
        _RefuseKey(kRxTimestampKey, value, __FUNCTION__);
        m_stampMode = RX_TIMESTAMP_OFF;
        return -1;
    }
    // The card's stamp reaches an XDP program only through the kfunc
    // bpf_xdp_metadata_rx_timestamp, in a program bound to the device; its
    // call is resolved against the kernel's BTF when the program loads,
    // which this library's own loader (no BPF library) does not do.
    if (m_stampMode == RX_TIMESTAMP_HW && m_info.receive_mode == RECEIVE_MODE_XDP)
    {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s:%d] [%s] rx_timestamp[hw] is not available in receive_mode xdp: the card's stamp "
                             "needs the kfunc bpf_xdp_metadata_rx_timestamp in a device-bound program, which this "
                             "library cannot load without a BPF library; use rx_timestamp sw (the XDP program's "
                             "stamp) or receive_mode socket",
                             kReceiverLogFile, __LINE__, __FUNCTION__);
        m_stampMode = RX_TIMESTAMP_OFF;
        return -1;
    }
    return 0;
}

int32_t CReceiverConfig::_ReadRingKeys(const CIniReader& refReader)
{
    m_info.publish_ring.Clear();
    m_info.ring_slots = static_cast<uint32_t>(ConfigDefaultNumber(kRingSlotsKey));
    m_info.ring_mode = kDefaultRingMode;
    m_info.ring_name.Clear();
    m_info.ring_owner = static_cast<uint32_t>(geteuid());
    m_info.ring_timeout_ms = static_cast<uint32_t>(ConfigDefaultNumber(kRingTimeoutKey));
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
            CopyRingName(m_info.publish_ring, value);
        }
        else if (lpKey == &kRingNameKey)
        {
            CopyRingName(m_info.ring_name, value);
        }
        else if (lpKey == &kRingSlotsKey)
        {
            m_info.ring_slots = static_cast<uint32_t>(number);
        }
        else if (lpKey == &kRingModeKey)
        {
            m_info.ring_mode = static_cast<uint32_t>(number);
        }
        else if (lpKey == &kRingOwnerKey)
        {
            // Empty: the reader's own user, as when absent.
            const EOwnerText owner = value.empty() ? OWNER_FOUND : ParseOwner(value, m_info.ring_owner);
            if (owner == OWNER_UNKNOWN)
            {
                m_logServer.WriteLog(LOG_ERROR,
                                     "[%s:%d] [%s] ring_owner[%.*s] is not accepted: no user of that name on this "
                                     "machine (%s)",
                                     kRingLogFile, __LINE__, __FUNCTION__, static_cast<int>(value.size()),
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
            m_info.ring_timeout_ms = static_cast<uint32_t>(number);
        }
    }
    const bool bRing = m_info.receive_mode == RECEIVE_MODE_RING;
    if (bRing && m_info.ring_name.m_value[0] == '\0')
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] receive_mode ring needs ring_name", kRingLogFile, __LINE__,
                             __FUNCTION__);
        return -1;
    }
    if (bRing && m_info.publish_ring.m_value[0] != '\0')
    {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s:%d] [%s] publish_ring is not accepted in receive_mode ring: readers of this "
                             "ring read the publisher's own",
                             kRingLogFile, __LINE__, __FUNCTION__);
        return -1;
    }
    if (bRing && m_info.recv_batch > 1)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] recv_batch[%d] is ignored in receive_mode ring: the ring is read without "
                             "a system call",
                             kRingLogFile, __LINE__, __FUNCTION__, m_info.recv_batch);
        m_info.recv_batch = 1;
    }
    return 0;
}

} // namespace Kest_J62
