// Wire encoding of Gfex market-data datagrams, shared by the simulator, the
// dump host and their tests.
//
// A datagram is a 6-byte header followed by one record. The header is in
// network order (big-endian); the record is byte-packed with every numeric
// field little-endian, as the FPGA feed handler writes it. The record layout
// is that of the public structs, so on a little-endian host the encoded
// record and the struct have the same bytes.
#ifndef KEST_TOOLS_GFEX_WIRE_H
#define KEST_TOOLS_GFEX_WIRE_H

#include <cstddef>
#include <cstdint>

#include "FpgaStructCommon.h"
#include "KestNetGfexMdStruct.h"

namespace Kest_Tools
{

// The library's message types (data_type). Only 0x0001, 0x1001 and 0x1002
// reach a callback; the receiver delivers 0x1001 and 0x1002 alike.
using Kest_J62::EDmaMsgType;
using Kest_J62::DMA_LEVEL1_DATA;
using Kest_J62::DMA_LEVEL1_EVENT;
using Kest_J62::DMA_RAW0_DATA;
using Kest_J62::DMA_LEVEL2_ARBI;
using Kest_J62::DMA_LEVEL2_BEST;

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kL1RecordSize = sizeof(KestGfexL1MdType);
constexpr std::size_t kL2RecordSize = sizeof(KestGfexL2MdType);
// The receiver reads at most this much of a datagram.
constexpr std::size_t kMaxDatagram = 1024;

struct CWireHeader
{
    uint16_t m_netFlag;
    uint16_t m_dataType;
    uint16_t m_dataLen;
};

enum EFieldKind
{
    FIELD_U16,
    FIELD_I16,
    FIELD_U32,
    FIELD_I32,
    FIELD_F64,
    FIELD_TEXT,
};

// One field of a record: name, kind, offset and size within the record.
struct CFieldDesc
{
    const char* m_name;
    EFieldKind m_kind;
    uint16_t m_offset;
    uint16_t m_size;
};

#define KEST_FIELD(rec, name, kind) CFieldDesc{#name, kind, offsetof(rec, name), sizeof(rec::name)}

// Every field of each record, in wire order, named as in the public header:
// the one table the formats, the encoder and decoder, and the tests of the
// captures and of the dissector walk.
inline constexpr CFieldDesc kL1Fields[] = {
    KEST_FIELD(KestGfexL1MdType, contract_no, FIELD_U16),
    KEST_FIELD(KestGfexL1MdType, contract_name, FIELD_TEXT),
    KEST_FIELD(KestGfexL1MdType, send_time, FIELD_TEXT),
    KEST_FIELD(KestGfexL1MdType, last_price, FIELD_F64),
    KEST_FIELD(KestGfexL1MdType, last_match_qty, FIELD_U32),
    KEST_FIELD(KestGfexL1MdType, total_match_qty, FIELD_U32),
    KEST_FIELD(KestGfexL1MdType, turn_over, FIELD_F64),
    KEST_FIELD(KestGfexL1MdType, open_interest, FIELD_U32),
    KEST_FIELD(KestGfexL1MdType, open_interest_change, FIELD_I32),
    KEST_FIELD(KestGfexL1MdType, bid_price, FIELD_F64),
    KEST_FIELD(KestGfexL1MdType, bid_qty, FIELD_I32),
    KEST_FIELD(KestGfexL1MdType, ask_price, FIELD_F64),
    KEST_FIELD(KestGfexL1MdType, ask_qty, FIELD_I32),
    KEST_FIELD(KestGfexL1MdType, avg_price, FIELD_F64),
    KEST_FIELD(KestGfexL1MdType, update_flag, FIELD_I16),
};

inline constexpr CFieldDesc kL2Fields[] = {
    KEST_FIELD(KestGfexL2MdType, contract_name, FIELD_TEXT),
    KEST_FIELD(KestGfexL2MdType, last_price, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, last_match_qty, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, match_total_qty, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, turn_over, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, open_interest, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, open_interest_change, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, gen_time, FIELD_TEXT),
    KEST_FIELD(KestGfexL2MdType, bid1_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, bid1_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, bid2_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, bid2_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, bid3_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, bid3_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, bid4_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, bid4_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, bid5_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, bid5_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, ask1_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, ask1_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, ask2_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, ask2_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, ask3_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, ask3_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, ask4_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, ask4_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, ask5_px, FIELD_F64),
    KEST_FIELD(KestGfexL2MdType, ask5_vol, FIELD_U32),
    KEST_FIELD(KestGfexL2MdType, buy_imply_qty_1, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, buy_imply_qty_2, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, buy_imply_qty_3, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, buy_imply_qty_4, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, buy_imply_qty_5, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, sell_imply_qty_1, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, sell_imply_qty_2, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, sell_imply_qty_3, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, sell_imply_qty_4, FIELD_I32),
    KEST_FIELD(KestGfexL2MdType, sell_imply_qty_5, FIELD_I32),
};

#undef KEST_FIELD

inline constexpr std::size_t kL1FieldCount = sizeof(kL1Fields) / sizeof(kL1Fields[0]);
inline constexpr std::size_t kL2FieldCount = sizeof(kL2Fields) / sizeof(kL2Fields[0]);

// The book of a level-2 record level by level (index 0 is level 1), for
// code that walks the levels: offsets of each level's price (double) and
// volume (uint32_t), and of the implied quantities (int32_t).
struct CL2Level
{
    uint16_t m_price;
    uint16_t m_volume;
};

#define KEST_LEVEL(side, n) CL2Level{offsetof(KestGfexL2MdType, side##n##_px), offsetof(KestGfexL2MdType, side##n##_vol)}
inline constexpr CL2Level kL2Bids[5] = {KEST_LEVEL(bid, 1), KEST_LEVEL(bid, 2), KEST_LEVEL(bid, 3), KEST_LEVEL(bid, 4),
                                        KEST_LEVEL(bid, 5)};
inline constexpr CL2Level kL2Asks[5] = {KEST_LEVEL(ask, 1), KEST_LEVEL(ask, 2), KEST_LEVEL(ask, 3), KEST_LEVEL(ask, 4),
                                        KEST_LEVEL(ask, 5)};
#undef KEST_LEVEL
inline constexpr uint16_t kL2BuyImplied[5] = {
    offsetof(KestGfexL2MdType, buy_imply_qty_1), offsetof(KestGfexL2MdType, buy_imply_qty_2),
    offsetof(KestGfexL2MdType, buy_imply_qty_3), offsetof(KestGfexL2MdType, buy_imply_qty_4),
    offsetof(KestGfexL2MdType, buy_imply_qty_5)};
inline constexpr uint16_t kL2SellImplied[5] = {
    offsetof(KestGfexL2MdType, sell_imply_qty_1), offsetof(KestGfexL2MdType, sell_imply_qty_2),
    offsetof(KestGfexL2MdType, sell_imply_qty_3), offsetof(KestGfexL2MdType, sell_imply_qty_4),
    offsetof(KestGfexL2MdType, sell_imply_qty_5)};

constexpr bool IsSignedField(const CFieldDesc& refField)
{
    return refField.m_kind == FIELD_I16 || refField.m_kind == FIELD_I32;
}


// Each Encode writes header and record into lpBuffer and returns the datagram
// length, or 0 when nCapacity is too small. data_len is the record length.
std::size_t EncodeL1(const KestGfexL1MdType& refRecord, uint8_t* lpBuffer, std::size_t nCapacity);
std::size_t EncodeL2(const KestGfexL2MdType& refRecord, uint16_t nType, uint8_t* lpBuffer, std::size_t nCapacity);
// A datagram of any type with an opaque payload (used for unhandled types).
std::size_t EncodeRaw(uint16_t nType, const uint8_t* lpPayload, std::size_t nPayload, uint8_t* lpBuffer,
                      std::size_t nCapacity);

// Header of a received datagram; -1 when it is shorter than the header.
int32_t DecodeHeader(const uint8_t* lpData, std::size_t nLength, CWireHeader& refHeader);
// Record from the bytes after the header. Bytes a short datagram lacks read
// as zero, as they do for the receiver; returns -1 when the record was short.
int32_t DecodeL1(const uint8_t* lpRecord, std::size_t nLength, KestGfexL1MdType& refRecord);
int32_t DecodeL2(const uint8_t* lpRecord, std::size_t nLength, KestGfexL2MdType& refRecord);

// Field access on a record in host order. Unaligned-safe.
int64_t ReadIntField(const void* lpRecord, const CFieldDesc& refField);
double ReadDoubleField(const void* lpRecord, const CFieldDesc& refField);
// Text up to its first NUL or its full size; the field need not be terminated.
std::size_t TextFieldLength(const void* lpRecord, const CFieldDesc& refField);

} // namespace Kest_Tools

#endif // KEST_TOOLS_GFEX_WIRE_H
