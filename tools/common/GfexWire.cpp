/*
 * Builds datagrams from level-1 and level-2 records and reads them back by walking the tables
 * kL1Fields and kL2Fields. An encoder writes the header first and touches the bytes behind it only
 * if that succeeded. Decoding takes two calls: DecodeHeader on the datagram, then DecodeL1 or
 * DecodeL2 on the bytes after the header. Records go through ConvertRecord in both directions, and
 * nothing is kept between calls. The field readers at the end expect a record already in host
 * order.
 */
#include "GfexWire.h"

#include <cstring>

namespace Kest_Tools
{

namespace
{

void PutBig16(uint8_t* lpOut, uint16_t nValue)
{
    lpOut[0] = static_cast<uint8_t>(nValue >> 8);
    lpOut[1] = static_cast<uint8_t>(nValue);
}

uint16_t GetBig16(const uint8_t* lpIn)
{
    // The bytes widen to int before the shift, so no bits are lost: 0x10, 0x01 gives 0x1001.
    return static_cast<uint16_t>((lpIn[0] << 8) | lpIn[1]);
}

// Numeric fields go to and from little-endian byte by byte, so the encoding
// does not depend on the host's own order.
void HostToLittle(const uint8_t* lpHost, uint8_t* lpWire, std::size_t nSize)
{
    uint64_t value = 0;
    std::memcpy(&value, lpHost, nSize);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // On a big-endian host the copy fills the top bytes of value. For the two-byte 0x1234 the
    // shift is 48 bits and brings it down to 0x1234. nSize must be 1 to 8, since 0 would shift by
    // the full 64 bits.
    value >>= 8 * (8 - nSize);
#endif
    for (std::size_t i = 0; i < nSize; ++i)
    {
        lpWire[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void LittleToHost(const uint8_t* lpWire, uint8_t* lpHost, std::size_t nSize)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < nSize; ++i)
    {
        value |= static_cast<uint64_t>(lpWire[i]) << (8 * i);
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The copy below takes the first nSize bytes in memory, which are the top ones on a big-endian
    // host, so the value has to move up first.
    value <<= 8 * (8 - nSize);
#endif
    std::memcpy(lpHost, &value, nSize);
}

// Each field keeps its offset, so lpIn and lpOut must both span the whole record. Text is copied
// at full size, including whatever follows a NUL.
void ConvertRecord(const CFieldDesc* lpFields, std::size_t nCount, const uint8_t* lpIn, uint8_t* lpOut, bool bToWire)
{
    for (std::size_t i = 0; i < nCount; ++i)
    {
        const CFieldDesc& field = lpFields[i];
        if (field.m_kind == FIELD_TEXT)
        {
            std::memcpy(lpOut + field.m_offset, lpIn + field.m_offset, field.m_size);
        }
        else if (bToWire)
        {
            HostToLittle(lpIn + field.m_offset, lpOut + field.m_offset, field.m_size);
        }
        else
        {
            LittleToHost(lpIn + field.m_offset, lpOut + field.m_offset, field.m_size);
        }
    }
}

std::size_t WriteHeader(uint16_t nType, std::size_t nRecord, uint8_t* lpBuffer, std::size_t nCapacity)
{
    // The length field has 16 bits, hence the 0xffff limit, which also rejects an nRecord so large
    // that the sum before it wrapped.
    if (lpBuffer == nullptr || nCapacity < kHeaderSize + nRecord || nRecord > 0xffff)
    {
        return 0;
    }
    PutBig16(lpBuffer, 0);
    PutBig16(lpBuffer + 2, nType);
    PutBig16(lpBuffer + 4, static_cast<uint16_t>(nRecord));
    // The returned length already counts the record, which the caller still has to write.
    return kHeaderSize + nRecord;
}

int32_t DecodeRecord(const CFieldDesc* lpFields, std::size_t nCount, std::size_t nSize, const uint8_t* lpRecord,
                     std::size_t nLength, void* lpOut)
{
    // Sized for the larger record, so nSize must not exceed either maximum.
    uint8_t wire[kL2RecordSize > kL1RecordSize ? kL2RecordSize : kL1RecordSize];
    std::memset(wire, 0, sizeof(wire));
    // Bytes beyond nSize are ignored and do not count as an error.
    const std::size_t taken = nLength < nSize ? nLength : nSize;
    if (lpRecord != nullptr && taken > 0)
    {
        std::memcpy(wire, lpRecord, taken);
    }
    // The output is filled even when -1 follows. A number cut midway keeps its low bytes:
    // 0x00012345 cut after two bytes reads 0x2345.
    ConvertRecord(lpFields, nCount, wire, static_cast<uint8_t*>(lpOut), false);
    return nLength < nSize ? -1 : 0;
}

} // namespace

std::size_t EncodeL1(const KestGfexL1MdType& refRecord, uint8_t* lpBuffer, std::size_t nCapacity)
{
    const std::size_t length = WriteHeader(DMA_LEVEL1_DATA, kL1RecordSize, lpBuffer, nCapacity);
    if (length != 0)
    {
        ConvertRecord(kL1Fields, kL1FieldCount, reinterpret_cast<const uint8_t*>(&refRecord), lpBuffer + kHeaderSize,
                      true);
    }
    return length;
}

// nType goes into the header unchecked.
std::size_t EncodeL2(const KestGfexL2MdType& refRecord, uint16_t nType, uint8_t* lpBuffer, std::size_t nCapacity)
{
    const std::size_t length = WriteHeader(nType, kL2RecordSize, lpBuffer, nCapacity);
    if (length != 0)
    {
        ConvertRecord(kL2Fields, kL2FieldCount, reinterpret_cast<const uint8_t*>(&refRecord), lpBuffer + kHeaderSize,
                      true);
    }
    return length;
}

std::size_t EncodeRaw(uint16_t nType, const uint8_t* lpPayload, std::size_t nPayload, uint8_t* lpBuffer,
                      std::size_t nCapacity)
{
    const std::size_t length = WriteHeader(nType, nPayload, lpBuffer, nCapacity);
    // With an empty payload lpPayload is not read, and the datagram is the header alone.
    if (length != 0 && nPayload > 0)
    {
        std::memcpy(lpBuffer + kHeaderSize, lpPayload, nPayload);
    }
    return length;
}

// On failure refHeader is left untouched. m_dataLen is reported as received and not compared with
// nLength.
int32_t DecodeHeader(const uint8_t* lpData, std::size_t nLength, CWireHeader& refHeader)
{
    if (lpData == nullptr || nLength < kHeaderSize)
    {
        return -1;
    }
    refHeader.m_netFlag = GetBig16(lpData);
    refHeader.m_dataType = GetBig16(lpData + 2);
    refHeader.m_dataLen = GetBig16(lpData + 4);
    return 0;
}

int32_t DecodeL1(const uint8_t* lpRecord, std::size_t nLength, KestGfexL1MdType& refRecord)
{
    return DecodeRecord(kL1Fields, kL1FieldCount, kL1RecordSize, lpRecord, nLength, &refRecord);
}

int32_t DecodeL2(const uint8_t* lpRecord, std::size_t nLength, KestGfexL2MdType& refRecord)
{
    return DecodeRecord(kL2Fields, kL2FieldCount, kL2RecordSize, lpRecord, nLength, &refRecord);
}

int64_t ReadIntField(const void* lpRecord, const CFieldDesc& refField)
{
    const uint8_t* lpAt = static_cast<const uint8_t*>(lpRecord) + refField.m_offset;
    switch (refField.m_kind)
    {
    case FIELD_U16:
    {
        uint16_t v;
        std::memcpy(&v, lpAt, sizeof(v));
        // Widening keeps the value by kind: bytes 0xFF 0xFF give 65535 here but -1 as FIELD_I16.
        return v;
    }
    case FIELD_I16:
    {
        int16_t v;
        std::memcpy(&v, lpAt, sizeof(v));
        return v;
    }
    case FIELD_U32:
    {
        uint32_t v;
        std::memcpy(&v, lpAt, sizeof(v));
        return v;
    }
    case FIELD_I32:
    {
        int32_t v;
        std::memcpy(&v, lpAt, sizeof(v));
        return v;
    }
    default:
        // Doubles and text give 0, which looks like a real zero, so callers need to check m_kind
        // first.
        return 0;
    }
}

double ReadDoubleField(const void* lpRecord, const CFieldDesc& refField)
{
    double v = 0.0;
    if (refField.m_kind == FIELD_F64)
    {
        std::memcpy(&v, static_cast<const uint8_t*>(lpRecord) + refField.m_offset, sizeof(v));
    }
    return v;
}

std::size_t TextFieldLength(const void* lpRecord, const CFieldDesc& refField)
{
    const char* lpText = static_cast<const char*>(lpRecord) + refField.m_offset;
    const void* lpNul = std::memchr(lpText, '\0', refField.m_size);
    // The search stops at m_size, so a full field never runs into the next one.
    return lpNul == nullptr ? refField.m_size : static_cast<std::size_t>(static_cast<const char*>(lpNul) - lpText);
}

} // namespace Kest_Tools
