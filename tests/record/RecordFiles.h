// What the recorder's file tests share: a clock the test drives, the
// stream every file is of, packets that carry their own number, and the
// files read back through the tools' reader.
#ifndef KEST_TEST_RECORD_FILES_H
#define KEST_TEST_RECORD_FILES_H

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "RecordFile.h"

namespace KestRecordTest
{

using Kest_Tools::CRecordPacket;
using Kest_Tools::CRecordStream;

constexpr char kGroup[] = "239.7.8.9";
constexpr uint16_t kPort = 31002;
constexpr char kInterface[] = "10.9.0.1";
constexpr int64_t kSecond = 1000000000LL;

// Both clocks stand still until the test moves them.
class CTestClock : public Kest_Tools::CRecordClock
{
public:
    int64_t RealtimeNanos() override { return m_realtime; }
    int64_t MonotonicNanos() override { return m_monotonic; }
    void Advance(int64_t nNanos)
    {
        m_realtime += nNanos;
        m_monotonic += nNanos;
    }

    int64_t m_realtime = 1700000000LL * kSecond;  // 2023-11-14 22:13:20 UTC
    int64_t m_monotonic = 5000 * kSecond;
};

inline CRecordStream TestStream()
{
    CRecordStream stream;
    stream.m_group = inet_addr(kGroup);
    stream.m_port = kPort;
    stream.m_interface = inet_addr(kInterface);
    stream.m_name = "md";
    return stream;
}

// A payload of nLength bytes whose first 8 are nNumber, the rest a pattern
// of it.
inline std::vector<uint8_t> NumberedPayload(uint64_t nNumber, std::size_t nLength)
{
    std::vector<uint8_t> bytes(nLength);
    for (std::size_t i = 0; i < nLength; ++i)
    {
        bytes[i] = static_cast<uint8_t>(nNumber * 31 + i * 7 + 1);
    }
    if (nLength > 0)
    {
        std::memcpy(bytes.data(), &nNumber, nLength < 8 ? nLength : 8);
    }
    return bytes;
}

struct CReadPacket
{
    int64_t m_timeNs;
    std::vector<uint8_t> m_payload;
    std::vector<std::string> m_comments;
    in_addr_t m_src;
    in_addr_t m_dst;
    uint16_t m_srcPort;
    uint16_t m_dstPort;
};

struct CReadFile
{
    bool m_opened = false;
    int32_t m_end = 0;        // what Next() ended with: 0 or -1
    std::string m_error;      // the reader's Error()
    std::string m_cutNote;    // the reader's CutNote()
    std::vector<CReadPacket> m_packets;
};

// Every datagram of a capture through the tools' reader (CPcapReader).
inline CReadFile ReadCapture(const std::string& refPath)
{
    CReadFile file;
    Kest_Tools::CPcapReader reader;
    file.m_opened = reader.Open(refPath.c_str()) == 0;
    if (!file.m_opened)
    {
        file.m_error = reader.Error();
        return file;
    }
    Kest_Tools::CPcapDatagram d;
    int32_t rc;
    while ((rc = reader.Next(d)) == 1)
    {
        CReadPacket packet;
        packet.m_timeNs = static_cast<int64_t>(d.m_time.tv_sec) * kSecond + d.m_time.tv_nsec;
        packet.m_payload.assign(d.m_data, d.m_data + d.m_length);
        for (std::size_t i = 0; i < d.m_commentCount; ++i)
        {
            packet.m_comments.emplace_back(d.m_comments[i]);
        }
        packet.m_src = d.m_src.m_addr;
        packet.m_dst = d.m_dst.m_addr;
        packet.m_srcPort = d.m_src.m_port;
        packet.m_dstPort = d.m_dst.m_port;
        file.m_packets.push_back(packet);
    }
    file.m_end = rc;
    file.m_error = reader.Error();
    file.m_cutNote = reader.CutNote();
    return file;
}

// The numbers NumberedPayload put into a file's packets, in order.
inline std::vector<uint64_t> NumbersIn(const std::string& refPath)
{
    std::vector<uint64_t> numbers;
    for (const CReadPacket& packet : ReadCapture(refPath).m_packets)
    {
        uint64_t number = 0;
        if (!packet.m_payload.empty())
        {
            std::memcpy(&number, packet.m_payload.data(), packet.m_payload.size() < 8 ? packet.m_payload.size() : 8);
        }
        numbers.push_back(number);
    }
    return numbers;
}

inline long long FileSize(const std::string& refPath)
{
    struct stat status;
    return stat(refPath.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

} // namespace KestRecordTest

#endif // KEST_TEST_RECORD_FILES_H
