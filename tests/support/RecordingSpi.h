// Callback objects for tests that see the library's public header (those
// that link the library, or load it and add its interface directory); the
// support library itself depends on nothing of the library, so this header
// is not part of it. Header-only.
#ifndef KEST_RECORDING_SPI_H
#define KEST_RECORDING_SPI_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace KestTest
{

// Takes every record and does nothing with it.
struct CNullSpi : public CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

enum ECallback
{
    CALLBACK_NONE,
    CALLBACK_L1,
    CALLBACK_L2,
};

// One callback as it happened: which one, the record's address, the 1024
// bytes of the receive buffer from the datagram's start (the 6-byte header
// in front of the record included) as they read during the call, and the
// address of a local of the callback, which bounds the stack from below.
struct CRecordedCall
{
    ECallback m_kind;
    const uint8_t* m_record;
    CBytes m_buffer;
    const void* m_calleeFrame;

    // The same callback over the same bytes, wherever they lay: two
    // receivers, or two receive modes, have buffers of their own.
    bool operator==(const CRecordedCall& refOther) const
    {
        return m_kind == refOther.m_kind && m_buffer == refOther.m_buffer;
    }
};

// Records every callback. The record lies at byte 6 of a 1024-byte buffer
// in every receive mode, so the whole buffer is readable while the callback
// runs.
class CRecordingSpi : public CKestNetGfexMdSpi
{
public:
    static constexpr std::size_t kHeader = 6;
    static constexpr std::size_t kBuffer = 1024;

    void OnGfexL1Md(KestGfexL1MdType* pMd) override { _Record(CALLBACK_L1, pMd); }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override { _Record(CALLBACK_L2, pMd); }

    std::vector<CRecordedCall> m_calls;

private:
    void _Record(ECallback nKind, const void* lpRecord)
    {
        volatile char local = 0;
        const uint8_t* lpBytes = static_cast<const uint8_t*>(lpRecord);
        m_calls.push_back({nKind, lpBytes, CBytes(lpBytes - kHeader, lpBytes - kHeader + kBuffer),
                           const_cast<const char*>(&local)});
    }
};

} // namespace KestTest

#endif // KEST_RECORDING_SPI_H
