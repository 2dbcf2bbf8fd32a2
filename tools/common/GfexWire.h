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

#include "KestNetGfexMdStruct.h"

namespace Kest_Tools
{

// Message types in data_type. Only 0x0001, 0x1001 and 0x1002 reach a
// callback; the receiver delivers 0x1001 and 0x1002 alike.
enum EWireType : uint16_t
{
    WIRE_LEVEL1_DATA = 0x0001,
    WIRE_LEVEL1_EVENT = 0x0002,
    WIRE_RAW0_DATA = 0x0003,
    WIRE_LEVEL2_ARBI = 0x1001,
    WIRE_LEVEL2_BEST = 0x1002,
};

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

// Every field of each record, in wire order. Formatting and encoding walk
// these tables, so names and order live in one place.
extern const CFieldDesc kL1Fields[];
extern const std::size_t kL1FieldCount;
extern const CFieldDesc kL2Fields[];
extern const std::size_t kL2FieldCount;

const char* WireTypeName(uint16_t nType);
bool IsLevel2Type(uint16_t nType);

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
