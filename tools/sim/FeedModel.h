// The simulator's market: a few instruments whose prices move by ticks, with
// a five-level book around the last price and trade totals that add up. The
// generator turns their updates into datagrams in a weighted mix of types.
#ifndef KEST_TOOLS_FEED_MODEL_H
#define KEST_TOOLS_FEED_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KestNetGfexMdStruct.h"

namespace Kest_Tools
{

// splitmix64: small, fast and the same sequence on every platform, unlike
// the standard distributions, so a seed reproduces a run anywhere.
class CRandom
{
public:
    explicit CRandom(uint64_t nSeed) : m_state(nSeed) {}
    uint64_t Next();
    // Uniform in [0, nBound); nBound > 0.
    uint32_t Below(uint32_t nBound) { return static_cast<uint32_t>(Next() % nBound); }

private:
    uint64_t m_state;
};

// Index into the mix weights and the per-type counts.
enum EMixSlot
{
    MIX_L1,
    MIX_L2_ARBI,
    MIX_L2_BEST,
    MIX_L1_EVENT,
    MIX_RAW0,
    MIX_SLOTS,
};

uint16_t WireTypeOfSlot(std::size_t nSlot);
// The slot's key in --mix and in the simulator's summary: l1, arbi, best,
// event, raw; null past the last slot.
const char* MixSlotName(std::size_t nSlot);

struct CInstrument
{
    char m_name[20];
    uint16_t m_contractNo;
    int64_t m_tick;          // price step, in yuan
    int64_t m_multiplier;    // units per lot, for turnover
    int64_t m_referenceTicks;
    int64_t m_lastTicks;
    uint32_t m_lastQty;
    uint32_t m_totalQty;
    double m_turnover;
    uint32_t m_openInterest;
    uint32_t m_startInterest;
    int64_t m_bid1Ticks;
    int64_t m_spreadTicks;
    uint32_t m_bidVol[5];
    uint32_t m_askVol[5];
    int32_t m_buyImply[5];
    int32_t m_sellImply[5];
    bool m_traded;           // the latest update carried a trade
};

class CFeedModel
{
public:
    CFeedModel(uint64_t nSeed, std::size_t nInstruments);

    std::size_t InstrumentCount() const { return m_instruments.size(); }
    const CInstrument& Instrument(std::size_t nIndex) const { return m_instruments[nIndex]; }

    // Picks an instrument and advances it by one update (a trade or a quote
    // change); returns its index.
    std::size_t Step();

    void FillL1(std::size_t nIndex, const char* lpTime, KestGfexL1MdType& refRecord) const;
    void FillL2(std::size_t nIndex, const char* lpTime, KestGfexL2MdType& refRecord) const;

private:
    void _Advance(CInstrument& refInstrument);

    CRandom m_random;
    std::vector<CInstrument> m_instruments;
};

// A producer of datagrams. The simulator pulls from one source and pushes to
// one sink; other sources (e.g. a capture being replayed) fit the same loop.
class CDatagramSource
{
public:
    virtual ~CDatagramSource() = default;
    // Writes the next datagram and returns its length; 0 when exhausted.
    // refSlot receives its EMixSlot.
    virtual std::size_t Next(uint8_t* lpBuffer, std::size_t nCapacity, std::size_t& refSlot) = 0;
};

// Datagrams of the model in a weighted, deterministic interleaving of types
// (smooth weighted round robin), so a given seed and mix always yield the same
// stream apart from the time texts.
class CFeedGenerator : public CDatagramSource
{
public:
    CFeedGenerator(uint64_t nSeed, std::size_t nInstruments, const uint32_t (&refWeights)[MIX_SLOTS]);

    std::size_t Next(uint8_t* lpBuffer, std::size_t nCapacity, std::size_t& refSlot) override;

    // Replaces the wall-clock time text (tests use it for exact comparisons).
    void SetFixedTime(const char* lpTime);
    const CFeedModel& Model() const { return m_model; }

private:
    std::size_t _NextSlot();
    void _TimeText(char (&refText)[16]) const;

    CFeedModel m_model;
    uint32_t m_weights[MIX_SLOTS];
    int64_t m_current[MIX_SLOTS];
    int64_t m_totalWeight;
    bool m_fixedTime;
    char m_fixedText[16];
};

// "HH:MM:SS.mmm" of the local wall clock.
void FormatClockTime(char (&refText)[16]);

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_MODEL_H
