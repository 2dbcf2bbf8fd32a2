// The tools' wire encoding, record formatting and simulated market, without
// sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "FeedModel.h"
#include "FrameSink.h"
#include "GfexWire.h"
#include "KnownRecords.h"
#include "RecordFormat.h"

using namespace Kest_Tools;

namespace
{

// A null arrival leaves the arrival field out of the line, so the same helper serves the tests
// with and without it.
std::string L1Line(const KestGfexL1MdType& refRecord, ERecordFormat eFormat, const char* lpArrival = nullptr)
{
    CLineBuffer line;
    FormatL1(refRecord, eFormat, lpArrival, line);
    // The length is passed explicitly, so a zero byte inside the formatted line would be kept and
    // show up in the comparison instead of cutting the string short.
    return std::string(line.Text(), line.Length());
}

std::string L2Line(const KestGfexL2MdType& refRecord, ERecordFormat eFormat, const char* lpArrival = nullptr)
{
    CLineBuffer line;
    FormatL2(refRecord, eFormat, lpArrival, line);
    return std::string(line.Text(), line.Length());
}

template <class T>
bool SameBytes(const T& refA, const T& refB)
{
    return std::memcmp(&refA, &refB, sizeof(T)) == 0;
}

} // namespace

// Encodes the known records under each data type and checks the six header bytes one by one: two
// zero bytes, the type, then the record length, both high byte first. The header bytes are
// compared singly so that the test does not depend on the host's byte order.
TEST(ToolsWire, HeaderIsBigEndianAndRecordLittleEndian)
{
    struct CCase
    {
        uint16_t m_type;
        uint8_t m_hi;
        uint8_t m_lo;
        std::size_t m_record;
    };
    const CCase cases[] = {
        {DMA_LEVEL1_DATA, 0x00, 0x01, kL1RecordSize},
        {DMA_LEVEL2_ARBI, 0x10, 0x01, kL2RecordSize},
        {DMA_LEVEL2_BEST, 0x10, 0x02, kL2RecordSize},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_type);
        uint8_t wire[kMaxDatagram];
        // Only the level 2 encoder is given the type, because two data types share its record
        // layout and the record alone does not tell them apart.
        const std::size_t length = c.m_type == DMA_LEVEL1_DATA ? EncodeL1(KnownL1(), wire, sizeof(wire))
                                                                : EncodeL2(KnownL2(), c.m_type, wire, sizeof(wire));
        ASSERT_EQ(length, kHeaderSize + c.m_record);
        EXPECT_EQ(wire[0], 0);
        EXPECT_EQ(wire[1], 0);
        EXPECT_EQ(wire[2], c.m_hi);
        EXPECT_EQ(wire[3], c.m_lo);
        EXPECT_EQ(wire[4], c.m_record >> 8);
        EXPECT_EQ(wire[5], c.m_record & 0xff);
    }

    // contract_no 43981 = 0xabcd, little-endian right after the header.
    uint8_t wire[kMaxDatagram];
    ASSERT_NE(EncodeL1(KnownL1(), wire, sizeof(wire)), 0u);
    EXPECT_EQ(wire[6], 0xcd);
    EXPECT_EQ(wire[7], 0xab);
    // total_match_qty 4000000000 = 0xee6b2800 at record offset 47.
    const uint8_t total[] = {0x00, 0x28, 0x6b, 0xee};
    // The 6 is the header length, so record offset 47 is byte 53 of the datagram.
    EXPECT_EQ(std::memcmp(wire + 6 + 47, total, 4), 0);
    // 8505.0 = 0x40c09c8000000000 at record offset 35.
    const uint8_t last[] = {0, 0, 0, 0, 0x80, 0x9c, 0xc0, 0x40};
    EXPECT_EQ(std::memcmp(wire + 6 + 35, last, 8), 0);
}

// Starts from generated bytes and not from records: decoding and encoding again must give back the
// same datagram, so a field that either direction drops or misplaces shows up in the final memcmp.
TEST(ToolsWire, DecodeInvertsEncode)
{
    CFeedGenerator generator(99, 6, {3, 2, 2, 0, 0});
    generator.SetFixedTime("10:11:12.131");
    for (int i = 0; i < 200; ++i)
    {
        uint8_t wire[kMaxDatagram];
        std::size_t slot = 0;
        const std::size_t length = generator.Next(wire, sizeof(wire), slot);
        // Must hold before the subtractions below: the lengths are unsigned, and a datagram
        // shorter than its header would wrap to a huge record length.
        ASSERT_GT(length, kHeaderSize);
        CWireHeader header;
        ASSERT_EQ(DecodeHeader(wire, length, header), 0);
        ASSERT_EQ(header.m_dataType, WireTypeOfSlot(slot));
        ASSERT_EQ(header.m_dataLen, length - kHeaderSize);
        uint8_t again[kMaxDatagram];
        if (header.m_dataType == DMA_LEVEL1_DATA)
        {
            KestGfexL1MdType record;
            ASSERT_EQ(DecodeL1(wire + kHeaderSize, length - kHeaderSize, record), 0);
            ASSERT_EQ(EncodeL1(record, again, sizeof(again)), length);
        }
        else
        {
            KestGfexL2MdType record;
            ASSERT_EQ(DecodeL2(wire + kHeaderSize, length - kHeaderSize, record), 0);
            ASSERT_EQ(EncodeL2(record, header.m_dataType, again, sizeof(again)), length);
        }
        ASSERT_EQ(std::memcmp(wire, again, length), 0) << "datagram " << i;
    }
}

TEST(ToolsWire, ShortInputsAreRefused)
{
    uint8_t wire[kMaxDatagram];
    // One byte less than header plus record is the largest buffer that must still be refused; the
    // encoder reports this as length 0.
    EXPECT_EQ(EncodeL1(KnownL1(), wire, kHeaderSize + kL1RecordSize - 1), 0u);
    EXPECT_EQ(EncodeL2(KnownL2(), DMA_LEVEL2_BEST, wire, kHeaderSize + kL2RecordSize - 1), 0u);
    CWireHeader header;
    EXPECT_EQ(DecodeHeader(wire, kHeaderSize - 1, header), -1);

    // A short record decodes like the receiver sees it: the missing tail is zero.
    ASSERT_NE(EncodeL1(KnownL1(), wire, sizeof(wire)), 0u);
    KestGfexL1MdType record;
    // Filled with a non-zero pattern first, so that the zeros found after decoding were written by
    // DecodeL1 and were not there by chance.
    std::memset(&record, 0x55, sizeof(record));
    // Four bytes hold the two of contract_no and the first two of contract_name. The call returns
    // -1 for the short input and still fills the record, which the next lines rely on.
    EXPECT_EQ(DecodeL1(wire + kHeaderSize, 4, record), -1);
    // The unary plus yields a temporary value, so the macro does not bind a reference to the field
    // inside the record.
    EXPECT_EQ(+record.contract_no, 43981);
    EXPECT_EQ(record.contract_name[0], 's');
    EXPECT_EQ(record.contract_name[1], 'i');
    EXPECT_EQ(record.contract_name[2], '\0');
    EXPECT_EQ(+record.update_flag, 0);
}

TEST(ToolsFormat, KnownRecordsInEveryFormat)
{
    for (const CKnownLinesCase& known : kKnownLines)
    {
        SCOPED_TRACE(known.m_format);
        ERecordFormat format;
        ASSERT_TRUE(ParseRecordFormat(known.m_format, format));
        EXPECT_EQ(L1Line(KnownL1(), format), known.m_l1);
        EXPECT_EQ(L2Line(KnownL2(), format), known.m_l2);
    }
    ERecordFormat format;
    // Format names are matched with their case, so the upper-case spelling is refused, as is an
    // empty name.
    EXPECT_FALSE(ParseRecordFormat("JSON", format));
    EXPECT_FALSE(ParseRecordFormat("", format));
}

TEST(ToolsFormat, ArrivalComesFirst)
{
    const KestGfexL1MdType r = KnownL1();
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with". The other prefix checks on formatted lines work the same way.
    EXPECT_EQ(L1Line(r, FORMAT_TEXT, "10:00:00.000001").rfind("10:00:00.000001 L1 si2509 ", 0), 0u);
    EXPECT_EQ(L1Line(r, FORMAT_CSV, "10:00:00.000001").rfind("10:00:00.000001,L1,43981,", 0), 0u);
    EXPECT_EQ(L1Line(r, FORMAT_JSON, "10:00:00.000001").rfind("{\"arrival\":\"10:00:00.000001\",\"type\":\"L1\",", 0),
              0u);
    CLineBuffer header;
    // The first argument asks for the arrival column, which has to come first here as it does in
    // the data lines, or header and values would be shifted against each other.
    FormatCsvHeaderL2(true, header);
    EXPECT_EQ(std::string(header.Text()).rfind("arrival,type,contract_name,last_price,", 0), 0u);
}

// Text fields come off the wire unchecked: whatever they hold, a record must
// stay one line and each format must stay parseable.
TEST(ToolsFormat, HostileTextFieldsStayOnOneLineAndParseable)
{
    struct CCase
    {
        const char* m_name;  // 20 bytes of contract_name, not necessarily terminated
        std::size_t m_length;
        const char* m_text;
        const char* m_csv;
        const char* m_json;
    };
    const CCase cases[] = {
        {"a,b", 3, "a,b", "\"a,b\"", "\"a,b\""},
        {"say \"hi\"", 8, "say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
        {"x\ny\\", 4, "x\\x0ay\\\\", "x\\x0ay\\\\", "\"x\\u000ay\\\\\""},
        {"\xe9t\xe9", 3, "\\xe9t\\xe9", "\\xe9t\\xe9", "\"\\u00e9t\\u00e9\""},
        {"ABCDEFGHIJKLMNOPQRST", 20, "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST", "\"ABCDEFGHIJKLMNOPQRST\""},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        KestGfexL1MdType r = KnownL1();
        // Without clearing, the tail of the old name would remain, since m_length leaves out the
        // terminator: "a,b" copied over "si2509" would read "a,b509".
        std::memset(r.contract_name, 0, sizeof(r.contract_name));
        std::memcpy(r.contract_name, c.m_name, c.m_length);
        const std::string text = L1Line(r, FORMAT_TEXT);
        const std::string csv = L1Line(r, FORMAT_CSV);
        const std::string json = L1Line(r, FORMAT_JSON);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // The expected prefix runs on past the name into the next field, so extra bytes after the
        // name fail as well as wrong ones in it.
        EXPECT_EQ(text.rfind(std::string("L1 ") + c.m_text + " #43981 ", 0), 0u) << text;
        EXPECT_EQ(csv.rfind(std::string("L1,43981,") + c.m_csv + ",09:30:01.250,", 0), 0u) << csv;
        EXPECT_NE(json.find(std::string("\"contract_name\":") + c.m_json + ",\"send_time\""), std::string::npos)
            << json;
    }
}

// JSON has no literal for NaN or infinity, so these become null there, while the text format still
// shows the value, as in "-inf".
TEST(ToolsFormat, NonFiniteNumbersAreNullInJson)
{
    KestGfexL1MdType r = KnownL1();
    r.last_price = std::numeric_limits<double>::quiet_NaN();
    r.avg_price = -std::numeric_limits<double>::infinity();
    const std::string json = L1Line(r, FORMAT_JSON);
    EXPECT_NE(json.find("\"last_price\":null,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"avg_price\":null,"), std::string::npos) << json;
    EXPECT_NE(L1Line(r, FORMAT_TEXT).find(" avg -inf "), std::string::npos);
}

// Over a whole number of rounds each slot must come up exactly as often as its weight says.
// Weights 3, 2, 1 total 6, so 360 datagrams must split into 180, 120 and 60, and a slot of weight
// 0 must never appear.
TEST(ToolsModel, MixFollowsTheWeightsExactly)
{
    struct CCase
    {
        uint32_t m_weights[MIX_SLOTS];
    };
    const CCase cases[] = {
        {{1, 1, 1, 0, 0}},
        {{3, 2, 1, 0, 0}},
        {{1, 0, 0, 0, 0}},
        {{2, 1, 1, 1, 1}},
    };
    for (const CCase& c : cases)
    {
        CFeedGenerator generator(5, 3, c.m_weights);
        uint32_t total = 0;
        for (uint32_t w : c.m_weights)
        {
            total += w;
        }
        uint32_t seen[MIX_SLOTS] = {0, 0, 0, 0, 0};
        for (uint32_t i = 0; i < 60 * total; ++i)
        {
            uint8_t wire[kMaxDatagram];
            // Starts out of range, so that a call which leaves the slot unset fails the check
            // below and does not pass as slot 0. That check also has to come before the slot is
            // used as an index into seen.
            std::size_t slot = MIX_SLOTS;
            ASSERT_NE(generator.Next(wire, sizeof(wire), slot), 0u);
            ASSERT_LT(slot, MIX_SLOTS);
            CWireHeader header;
            ASSERT_EQ(DecodeHeader(wire, kMaxDatagram, header), 0);
            EXPECT_EQ(header.m_dataType, WireTypeOfSlot(slot));
            ++seen[slot];
        }
        for (std::size_t slot = 0; slot < MIX_SLOTS; ++slot)
        {
            EXPECT_EQ(seen[slot], 60 * c.m_weights[slot]) << "slot " << slot;
        }
    }
}

TEST(ToolsModel, SeedReproducesTheStream)
{
    auto stream = [](uint64_t nSeed) {
        CFeedGenerator generator(nSeed, 4, {1, 1, 1, 1, 1});
        // The time is part of the encoded records, so with the wall clock two runs of the same
        // seed could differ.
        generator.SetFixedTime("09:00:00.000");
        std::string bytes;
        for (int i = 0; i < 100; ++i)
        {
            uint8_t wire[kMaxDatagram];
            std::size_t slot = 0;
            const std::size_t length = generator.Next(wire, sizeof(wire), slot);
            // Appended with the explicit length, because the datagrams contain zero bytes.
            bytes.append(reinterpret_cast<const char*>(wire), length);
        }
        return bytes;
    };
    EXPECT_EQ(stream(17), stream(17));
    EXPECT_NE(stream(17), stream(18));
}

// What a user of the feed relies on: prices on the tick grid, a sane book,
// and totals that add up from one update of an instrument to the next.
TEST(ToolsModel, DataIsConsistent)
{
    CFeedGenerator generator(2024, 7, {1, 1, 1, 0, 0});
    // The last values seen for an instrument, whichever record type carried them. Level 1 and
    // level 2 updates share one entry, so the totals must also run on from one type to the other.
    struct CLast
    {
        uint32_t m_total;
        double m_turnover;
        uint32_t m_oi;
        int32_t m_oiChange;
    };
    std::map<std::string, CLast> last;
    // Both tables are keyed by the first two letters of the contract name, for example "si" for
    // si2509.
    std::map<std::string, double> tick = {{"si", 5.0}, {"lc", 20.0}, {"ps", 5.0}};
    std::map<std::string, double> multiplier = {{"si", 5.0}, {"lc", 1.0}, {"ps", 3.0}};
    uint32_t trades = 0;
    for (int i = 0; i < 3000; ++i)
    {
        uint8_t wire[kMaxDatagram];
        std::size_t slot = 0;
        const std::size_t length = generator.Next(wire, sizeof(wire), slot);
        std::string name;
        double price = 0;
        uint32_t qty = 0;
        CLast now;
        double bids[5];
        double asks[5];
        const char* lpTime = nullptr;
        char time[17] = {0};
        if (slot == MIX_L1)
        {
            KestGfexL1MdType r;
            ASSERT_EQ(DecodeL1(wire + kHeaderSize, length - kHeaderSize, r), 0);
            name.assign(r.contract_name, strnlen(r.contract_name, sizeof(r.contract_name)));
            price = r.last_price;
            qty = r.last_match_qty;
            now = {r.total_match_qty, r.turn_over, r.open_interest, r.open_interest_change};
            bids[0] = r.bid_price;
            asks[0] = r.ask_price;
            // Level 1 carries only the best bid and ask. The deeper levels are made up one tick
            // apart so that the book checks below can run on both record types.
            for (int level = 1; level < 5; ++level)
            {
                bids[level] = bids[level - 1] - tick[name.substr(0, 2)];
                asks[level] = asks[level - 1] + tick[name.substr(0, 2)];
            }
            EXPECT_GT(+r.bid_qty, 0);
            EXPECT_GT(+r.ask_qty, 0);
            // Turnover is price times quantity times contract multiplier, so the average price has
            // to lead back to it. The tolerance takes up the rounding of the division behind the
            // average.
            EXPECT_NEAR(r.avg_price * r.total_match_qty * multiplier[name.substr(0, 2)], r.turn_over, 1e-3);
            std::memcpy(time, r.send_time, sizeof(r.send_time));
        }
        else
        {
            KestGfexL2MdType r;
            ASSERT_EQ(DecodeL2(wire + kHeaderSize, length - kHeaderSize, r), 0);
            name.assign(r.contract_name, strnlen(r.contract_name, sizeof(r.contract_name)));
            price = r.last_price;
            qty = r.last_match_qty;
            now = {r.match_total_qty, r.turn_over, r.open_interest, r.open_interest_change};
            const uint8_t* lpBytes = reinterpret_cast<const uint8_t*>(&r);
            for (int level = 0; level < 5; ++level)
            {
                uint32_t bidVol = 0;
                uint32_t askVol = 0;
                // The five levels are reached through tables of byte offsets, which allows a loop
                // over separate fields. memcpy reads them without needing the address to be
                // aligned for a double.
                std::memcpy(&bids[level], lpBytes + kL2Bids[level].m_price, sizeof(double));
                std::memcpy(&asks[level], lpBytes + kL2Asks[level].m_price, sizeof(double));
                std::memcpy(&bidVol, lpBytes + kL2Bids[level].m_volume, sizeof(bidVol));
                std::memcpy(&askVol, lpBytes + kL2Asks[level].m_volume, sizeof(askVol));
                EXPECT_GT(bidVol, 0u);
                EXPECT_GT(askVol, 0u);
            }
            std::memcpy(time, r.gen_time, sizeof(r.gen_time));
        }
        lpTime = time;
        SCOPED_TRACE(name + " update " + std::to_string(i));
        ASSERT_EQ(tick.count(name.substr(0, 2)), 1u);
        const double step = tick[name.substr(0, 2)];
        // An exact comparison works because the tick sizes are whole numbers, which a double
        // represents exactly, as it does their multiples in this range.
        EXPECT_EQ(std::fmod(price, step), 0.0);
        // The last price may equal the best bid or the best ask, but the two may not meet each
        // other.
        EXPECT_LE(bids[0], price);
        EXPECT_GE(asks[0], price);
        EXPECT_LT(bids[0], asks[0]);
        for (int level = 0; level < 5; ++level)
        {
            EXPECT_EQ(std::fmod(bids[level], step), 0.0);
            EXPECT_EQ(std::fmod(asks[level], step), 0.0);
            if (level > 0)
            {
                EXPECT_LT(bids[level], bids[level - 1]);
                EXPECT_GT(asks[level], asks[level - 1]);
            }
        }
        // HH:MM:SS.mmm of the wall clock.
        ASSERT_EQ(std::strlen(lpTime), 12u);
        EXPECT_EQ(lpTime[2], ':');
        EXPECT_EQ(lpTime[5], ':');
        EXPECT_EQ(lpTime[8], '.');

        auto previous = last.find(name);
        // The first update of an instrument has nothing to be compared with and only sets the
        // starting point.
        if (previous != last.end())
        {
            const CLast& before = previous->second;
            // A changed total means a trade since the previous update. The growth must equal
            // last_match_qty, so one update can account for one trade only.
            if (now.m_total != before.m_total)
            {
                ++trades;
                EXPECT_EQ(now.m_total - before.m_total, qty);
                // For example, 2 lots of an si contract at 8505 with multiplier 5 must add 85050
                // to the turnover.
                EXPECT_DOUBLE_EQ(now.m_turnover - before.m_turnover, price * qty * multiplier[name.substr(0, 2)]);
                // Open interest can fall as well as rise. The subtraction is done in 64 signed
                // bits because the unsigned 32-bit difference would wrap on a fall.
                EXPECT_LE(std::abs(static_cast<int64_t>(now.m_oi) - before.m_oi), static_cast<int64_t>(qty));
            }
            else
            {
                EXPECT_EQ(now.m_turnover, before.m_turnover);
                EXPECT_EQ(now.m_oi, before.m_oi);
            }
            // Open interest and its change must move by the same amount, which keeps the base that
            // the change is counted from constant.
            EXPECT_EQ(static_cast<int64_t>(now.m_oiChange) - before.m_oiChange,
                      static_cast<int64_t>(now.m_oi) - before.m_oi);
        }
        last[name] = now;
    }
    EXPECT_EQ(last.size(), 7u);
    // Guards the test itself: if the generator hardly ever traded, the checks in the trade branch
    // would pass without having been run.
    EXPECT_GT(trades, 1000u);
}

namespace
{

// One's-complement sum of big-endian 16-bit words, folded; written apart
// from the tools' own.
uint32_t FoldedSum(const uint8_t* lpData, std::size_t nLength, uint32_t nSum = 0)
{
    // Even positions are the high byte of a word, so an odd last byte counts as if a zero followed
    // it. Each call starts a new word, so when sums are chained through nSum only the last part
    // may have an odd length. At frame sizes the 32-bit sum cannot overflow: 740 words of 0xFFFF
    // stay below 49 million.
    for (std::size_t i = 0; i < nLength; ++i)
    {
        nSum += (i % 2 == 0) ? static_cast<uint32_t>(lpData[i]) << 8 : lpData[i];
    }
    while (nSum > 0xFFFF)
    {
        // The carry is added back at the low end: 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF.
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    }
    return nSum;
}

// Reads two bytes, high byte first, so nOffset + 1 must still lie inside the frame.
uint16_t At16(const std::vector<uint8_t>& refFrame, std::size_t nOffset)
{
    return static_cast<uint16_t>((refFrame[nOffset] << 8) | refFrame[nOffset + 1]);
}

CFrameAddresses TestAddresses()
{
    CFrameAddresses addresses = {{0x01, 0x00, 0x5E, 0x4D, 0x00, 0x01}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
                                 inet_addr("10.77.0.2"), inet_addr("239.77.0.1"), 40001, 32100, 0, false};
    return addresses;
}

std::vector<uint8_t> Frame(const CFrameAddresses& refAddresses, const std::vector<uint8_t>& refPayload)
{
    // BuildUdpFrame writes into the caller's buffer, so the full size is allocated first. The
    // returned length has to match it, which shows that headers and payload fill the frame
    // completely.
    std::vector<uint8_t> frame(kFrameHeaders + refPayload.size());
    EXPECT_EQ(BuildUdpFrame(refAddresses, 0x1234, refPayload.data(), refPayload.size(), frame.data()), frame.size());
    return frame;
}

// The pseudo-header and the UDP header and payload, summed: 0xFFFF when
// the checksum in the frame is right.
uint32_t UdpSum(const std::vector<uint8_t>& refFrame)
{
    // The UDP header starts at byte 34, after 14 bytes of Ethernet and 20 of IPv4 header.
    const std::size_t udpLength = refFrame.size() - 34;
    uint8_t pseudo[12];
    // Source and destination address lie next to each other at byte 26, in the order the
    // pseudo-header needs. A zero byte, the protocol number 17 for UDP and the UDP length follow.
    std::memcpy(pseudo, &refFrame[26], 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>(udpLength >> 8);
    pseudo[11] = static_cast<uint8_t>(udpLength);
    // The pseudo-header is 12 bytes long, an even number, so the sum can go on into the UDP part
    // without shifting its words.
    return FoldedSum(&refFrame[34], udpLength, FoldedSum(pseudo, sizeof(pseudo)));
}

} // namespace

// Every header field of a frame --frames writes, and both checksums
// verified by a sum of our own, for payloads of even and odd lengths.
TEST(ToolsFrames, FramesCarryFullChecksums)
{
    const CFrameAddresses addresses = TestAddresses();
    // 0 gives a frame of headers alone, and 1472 is the largest payload that fits an Ethernet MTU
    // of 1500 after 20 bytes of IPv4 and 8 of UDP header.
    for (std::size_t length : {0u, 1u, 6u, 107u, 234u, 1400u, 1472u})
    {
        SCOPED_TRACE(length);
        std::vector<uint8_t> payload(length);
        for (std::size_t i = 0; i < length; ++i)
        {
            // The pattern wraps at 256, for example to 2 at index 7, so neighbouring bytes differ
            // and swapped or shifted payload bytes are noticed.
            payload[i] = static_cast<uint8_t>(0xA7 + i * 13);
        }
        const std::vector<uint8_t> frame = Frame(addresses, payload);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 6),
                  std::vector<uint8_t>(addresses.m_dstMac, addresses.m_dstMac + 6));
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 6, frame.begin() + 12),
                  std::vector<uint8_t>(addresses.m_srcMac, addresses.m_srcMac + 6));
        EXPECT_EQ(At16(frame, 12), 0x0800);
        EXPECT_EQ(frame[14], 0x45);
        EXPECT_EQ(At16(frame, 16), 28 + length) << "IPv4 total length";
        EXPECT_EQ(At16(frame, 18), 0x1234);
        EXPECT_EQ(At16(frame, 20), 0x4000) << "don't fragment, no offset";
        EXPECT_EQ(frame[22], 0) << "TTL";
        EXPECT_EQ(frame[23], 17);
        // Summed with its own checksum field included, an intact header gives all ones, so the
        // checksum need not be worked out separately.
        EXPECT_EQ(FoldedSum(&frame[14], 20), 0xFFFFu) << "IPv4 header checksum";
        EXPECT_EQ(std::memcmp(&frame[26], &addresses.m_srcIp, 4), 0);
        EXPECT_EQ(std::memcmp(&frame[30], &addresses.m_dstIp, 4), 0);
        EXPECT_EQ(At16(frame, 34), 40001);
        EXPECT_EQ(At16(frame, 36), 32100);
        EXPECT_EQ(At16(frame, 38), 8 + length);
        EXPECT_NE(At16(frame, 40), 0) << "a checksum, not 'none'";
        EXPECT_EQ(UdpSum(frame), 0xFFFFu) << "UDP checksum";
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 42, frame.end()), payload);
    }
}

// A UDP sum that computes to 0 is sent as 0xFFFF, its equal in one's
// complement: 0 in the field would say the datagram has no checksum.
TEST(ToolsFrames, ZeroUdpSumIsSentAsAllOnes)
{
    const CFrameAddresses addresses = TestAddresses();
    for (std::size_t length : {2u, 101u, 228u})
    {
        SCOPED_TRACE(length);
        std::vector<uint8_t> payload(length, 0x5A);
        payload[0] = 0;
        payload[1] = 0;
        // Two payload bytes set to the checksum they leave when zero make
        // the whole sum 0xFFFF, whose checksum is 0.
        const std::vector<uint8_t> first = Frame(addresses, payload);
        // The payload begins at an even offset, so these two bytes form one whole word of the sum.
        // If the rest sums to 0x1234, the checksum is 0xEDCB, and adding that word gives 0xFFFF.
        payload[0] = first[40];
        payload[1] = first[41];
        const std::vector<uint8_t> frame = Frame(addresses, payload);
        EXPECT_EQ(At16(frame, 40), 0xFFFF);
        // The receiver's check still holds with 0xFFFF in the field: 0xFFFF + 0xFFFF = 0x1FFFE,
        // which folds back to 0xFFFF.
        EXPECT_EQ(UdpSum(frame), 0xFFFFu);
    }
}
