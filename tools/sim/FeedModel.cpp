/*
 * Produces a repeatable stream of simulated market datagrams. For each one the generator picks a
 * type by weight; for the L1 and L2 types it advances one instrument of the model, fills a record
 * from that instrument and encodes it into the caller's buffer, while the other types get
 * pseudo-random bytes. Prices are held as whole ticks and become yuan only when a record is
 * filled. All model randomness comes from one seeded sequence, so adding, removing or reordering
 * draws changes every later value of a run.
 */
#include "FeedModel.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "GfexWire.h"

namespace Kest_Tools
{

namespace
{

struct CProduct
{
    const char* m_code;
    int64_t m_tick;
    int64_t m_reference;  // yuan
    int64_t m_multiplier;
};

// Industrial silicon, lithium carbonate and polysilicon, with their real
// tick sizes and lot multipliers and prices of a plausible order.
const CProduct kProducts[] = {
    {"si", 5, 8500, 5},
    {"lc", 20, 76000, 1},
    {"ps", 5, 42000, 3},
};
constexpr std::size_t kProductCount = sizeof(kProducts) / sizeof(kProducts[0]);

// Daily price band of a contract, in per cent of its reference price.
constexpr int64_t kLimitPercent = 7;

// Zeroes the whole field, then copies at most nSize - 1 characters, so the text stays terminated
// and no stale bytes follow it. A 16-byte field takes up to 15 characters; null leaves it all
// zero. nSize must be at least 1.
void CopyText(char* lpField, std::size_t nSize, const char* lpText)
{
    std::memset(lpField, 0, nSize);
    if (lpText != nullptr)
    {
        std::memcpy(lpField, lpText, strnlen(lpText, nSize - 1));
    }
}

} // namespace

uint64_t CRandom::Next()
{
    // The state only ever grows by a constant, modulo 2^64; the shifts and multiplications
    // scramble a copy of it. The unsigned wrap-around is part of the algorithm.
    uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint16_t WireTypeOfSlot(std::size_t nSlot)
{
    // The entries must stay in the order of EMixSlot, as the slot number is the index.
    static const uint16_t kTypes[MIX_SLOTS] = {DMA_LEVEL1_DATA, DMA_LEVEL2_ARBI, DMA_LEVEL2_BEST,
                                               DMA_LEVEL1_EVENT, DMA_RAW0_DATA};
    return nSlot < MIX_SLOTS ? kTypes[nSlot] : 0;
}

const char* MixSlotName(std::size_t nSlot)
{
    static const char* const kNames[MIX_SLOTS] = {"l1", "arbi", "best", "event", "raw"};
    return nSlot < MIX_SLOTS ? kNames[nSlot] : nullptr;
}

CFeedModel::CFeedModel(uint64_t nSeed, std::size_t nInstruments) : m_random(nSeed)
{
    m_instruments.resize(nInstruments);
    for (std::size_t i = 0; i < nInstruments; ++i)
    {
        // Instruments cycle through the products first and then the months: 0, 1 and 2 become
        // si2601, lc2601 and ps2601, 3 becomes si2602, and 36 starts the next year with si2701.
        const CProduct& product = kProducts[i % kProductCount];
        const std::size_t month = i / kProductCount;
        CInstrument& inst = m_instruments[i];
        std::memset(&inst, 0, sizeof(inst));
        std::snprintf(inst.m_name, sizeof(inst.m_name), "%s%02u%02u", product.m_code,
                      static_cast<unsigned>((26 + month / 12) % 100), static_cast<unsigned>(1 + month % 12));
        inst.m_contractNo = static_cast<uint16_t>(i + 1);
        inst.m_tick = product.m_tick;
        inst.m_multiplier = product.m_multiplier;
        // The reference must be a multiple of the tick to survive this division: 8500 / 5 gives
        // 1700 ticks for si.
        inst.m_referenceTicks = product.m_reference / product.m_tick;
        // Starts within 20 ticks of the reference on either side, so between 1680 and 1720 ticks
        // for si.
        inst.m_lastTicks = inst.m_referenceTicks + static_cast<int64_t>(m_random.Below(41)) - 20;
        // The session has already traded some volume at the opening price.
        inst.m_lastQty = 1 + m_random.Below(10);
        inst.m_totalQty = 100 + m_random.Below(900);
        inst.m_turnover = static_cast<double>(inst.m_lastTicks * inst.m_tick * inst.m_multiplier) * inst.m_totalQty;
        inst.m_startInterest = 20000 + m_random.Below(30000);
        inst.m_openInterest = inst.m_startInterest;
        // This first update fills the book, so an instrument can be put into a record before Step
        // has ever picked it.
        _Advance(inst);
    }
}

std::size_t CFeedModel::Step()
{
    // Needs at least one instrument, since Below takes the remainder by this count.
    const std::size_t index = m_random.Below(static_cast<uint32_t>(m_instruments.size()));
    _Advance(m_instruments[index]);
    return index;
}

// Makes one update: in six cases of ten a trade that moves price, volume, turnover and open
// interest, and in every case a fresh book. The book is drawn last because it is placed around the
// new last price.
void CFeedModel::_Advance(CInstrument& refInstrument)
{
    CInstrument& inst = refInstrument;
    inst.m_traded = m_random.Below(10) < 6;
    if (inst.m_traded)
    {
        // Mostly unchanged, sometimes one tick, rarely two.
        static const int64_t kMoves[16] = {-2, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2};
        // Whole ticks, rounded down: 1700 * 7 / 100 gives 119, so si stays between 1581 and 1819
        // ticks. A move past the band is cut back to its edge.
        const int64_t limit = inst.m_referenceTicks * kLimitPercent / 100;
        int64_t last = inst.m_lastTicks + kMoves[m_random.Below(16)];
        if (last > inst.m_referenceTicks + limit)
        {
            last = inst.m_referenceTicks + limit;
        }
        if (last < inst.m_referenceTicks - limit)
        {
            last = inst.m_referenceTicks - limit;
        }
        inst.m_lastTicks = last;
        inst.m_lastQty = 1 + m_random.Below(30);
        inst.m_totalQty += inst.m_lastQty;
        inst.m_turnover += static_cast<double>(last * inst.m_tick * inst.m_multiplier) * inst.m_lastQty;
        // A trade opens or closes at most as many positions as it has lots.
        const int64_t change = static_cast<int64_t>(m_random.Below(2 * inst.m_lastQty + 1)) - inst.m_lastQty;
        // The change lies between -m_lastQty and +m_lastQty. Signed 64-bit arithmetic lets a
        // result below zero show up, and it is then stored as 0 instead of wrapping.
        const int64_t interest = static_cast<int64_t>(inst.m_openInterest) + change;
        inst.m_openInterest = interest < 0 ? 0 : static_cast<uint32_t>(interest);
    }
    // The best quotes straddle the last price: bid1 <= last <= ask1.
    inst.m_spreadTicks = m_random.Below(5) == 0 ? 2 : 1;
    // The draw runs from 0 to the spread inclusive, which keeps the last price between the quotes.
    // With last 1700, spread 2 and a draw of 1, bid1 is 1699 and ask1 is 1701.
    inst.m_bid1Ticks = inst.m_lastTicks - static_cast<int64_t>(m_random.Below(static_cast<uint32_t>(inst.m_spreadTicks) + 1));
    for (std::size_t level = 0; level < 5; ++level)
    {
        // Deeper levels may hold more: 1 to 40 lots at the first, up to 200 at the fifth.
        inst.m_bidVol[level] = 1 + m_random.Below(static_cast<uint32_t>(40 * (level + 1)));
        inst.m_askVol[level] = 1 + m_random.Below(static_cast<uint32_t>(40 * (level + 1)));
        inst.m_buyImply[level] = m_random.Below(3) == 0 ? static_cast<int32_t>(1 + m_random.Below(20)) : 0;
        inst.m_sellImply[level] = m_random.Below(3) == 0 ? static_cast<int32_t>(1 + m_random.Below(20)) : 0;
    }
}

void CFeedModel::FillL1(std::size_t nIndex, const char* lpTime, KestGfexL1MdType& refRecord) const
{
    const CInstrument& inst = m_instruments[nIndex];
    std::memset(&refRecord, 0, sizeof(refRecord));
    refRecord.contract_no = inst.m_contractNo;
    CopyText(refRecord.contract_name, sizeof(refRecord.contract_name), inst.m_name);
    CopyText(refRecord.send_time, sizeof(refRecord.send_time), lpTime);
    refRecord.last_price = static_cast<double>(inst.m_lastTicks * inst.m_tick);
    refRecord.last_match_qty = inst.m_lastQty;
    refRecord.total_match_qty = inst.m_totalQty;
    refRecord.turn_over = inst.m_turnover;
    refRecord.open_interest = inst.m_openInterest;
    // Subtracted in 64 bits so that a fall since the start comes out negative: 24990 against 25000
    // gives -10.
    refRecord.open_interest_change =
        static_cast<int32_t>(static_cast<int64_t>(inst.m_openInterest) - inst.m_startInterest);
    refRecord.bid_price = static_cast<double>(inst.m_bid1Ticks * inst.m_tick);
    refRecord.bid_qty = static_cast<int32_t>(inst.m_bidVol[0]);
    refRecord.ask_price = static_cast<double>((inst.m_bid1Ticks + inst.m_spreadTicks) * inst.m_tick);
    refRecord.ask_qty = static_cast<int32_t>(inst.m_askVol[0]);
    // Turnover divided by lots times units per lot gives yuan: 4250000 / (100 * 5) is 8500. The
    // test avoids dividing by zero.
    refRecord.avg_price = inst.m_totalQty == 0 ? 0.0
                                               : inst.m_turnover / (static_cast<double>(inst.m_totalQty) *
                                                                    static_cast<double>(inst.m_multiplier));
    refRecord.update_flag = inst.m_traded ? 1 : 0;
}

void CFeedModel::FillL2(std::size_t nIndex, const char* lpTime, KestGfexL2MdType& refRecord) const
{
    const CInstrument& inst = m_instruments[nIndex];
    std::memset(&refRecord, 0, sizeof(refRecord));
    CopyText(refRecord.contract_name, sizeof(refRecord.contract_name), inst.m_name);
    refRecord.last_price = static_cast<double>(inst.m_lastTicks * inst.m_tick);
    refRecord.last_match_qty = inst.m_lastQty;
    refRecord.match_total_qty = inst.m_totalQty;
    refRecord.turn_over = inst.m_turnover;
    refRecord.open_interest = inst.m_openInterest;
    refRecord.open_interest_change =
        static_cast<int32_t>(static_cast<int64_t>(inst.m_openInterest) - inst.m_startInterest);
    CopyText(refRecord.gen_time, sizeof(refRecord.gen_time), lpTime);

    // The book fields are reached by byte offsets from the wire tables, so one loop serves all
    // five levels; memcpy keeps the writes independent of alignment.
    uint8_t* lpBytes = reinterpret_cast<uint8_t*>(&refRecord);
    for (std::size_t level = 0; level < 5; ++level)
    {
        // Each level lies one tick further out: from bid1 1699 at tick 5 the bids are 8495, 8490
        // and so on to 8475.
        const double bid = static_cast<double>((inst.m_bid1Ticks - static_cast<int64_t>(level)) * inst.m_tick);
        const double ask = static_cast<double>(
            (inst.m_bid1Ticks + inst.m_spreadTicks + static_cast<int64_t>(level)) * inst.m_tick);
        std::memcpy(lpBytes + kL2Bids[level].m_price, &bid, sizeof(bid));
        std::memcpy(lpBytes + kL2Bids[level].m_volume, &inst.m_bidVol[level], sizeof(uint32_t));
        std::memcpy(lpBytes + kL2Asks[level].m_price, &ask, sizeof(ask));
        std::memcpy(lpBytes + kL2Asks[level].m_volume, &inst.m_askVol[level], sizeof(uint32_t));
        std::memcpy(lpBytes + kL2BuyImplied[level], &inst.m_buyImply[level], sizeof(int32_t));
        std::memcpy(lpBytes + kL2SellImplied[level], &inst.m_sellImply[level], sizeof(int32_t));
    }
}

CFeedGenerator::CFeedGenerator(uint64_t nSeed, std::size_t nInstruments, const uint32_t (&refWeights)[MIX_SLOTS])
    : m_model(nSeed, nInstruments), m_totalWeight(0), m_fixedTime(false)
{
    for (std::size_t i = 0; i < MIX_SLOTS; ++i)
    {
        m_weights[i] = refWeights[i];
        m_current[i] = 0;
        m_totalWeight += refWeights[i];
    }
    std::memset(m_fixedText, 0, sizeof(m_fixedText));
}

// Null switches back to the wall clock.
void CFeedGenerator::SetFixedTime(const char* lpTime)
{
    m_fixedTime = lpTime != nullptr;
    CopyText(m_fixedText, sizeof(m_fixedText), lpTime);
}

// Every slot gains its weight, the largest counter wins and pays the total, so the counters sum to
// zero again after each pick. Weights 2, 1, 0, 0, 0 give slots 0, 1, 0 and then repeat. A slot of
// weight 0 is not picked while the total is positive.
std::size_t CFeedGenerator::_NextSlot()
{
    std::size_t best = 0;
    for (std::size_t i = 0; i < MIX_SLOTS; ++i)
    {
        m_current[i] += m_weights[i];
        // The strict comparison gives a tie to the lower slot.
        if (m_current[i] > m_current[best])
        {
            best = i;
        }
    }
    m_current[best] -= m_totalWeight;
    return best;
}

void CFeedGenerator::_TimeText(char (&refText)[16]) const
{
    if (m_fixedTime)
    {
        std::memcpy(refText, m_fixedText, sizeof(refText));
    }
    else
    {
        FormatClockTime(refText);
    }
}

std::size_t CFeedGenerator::Next(uint8_t* lpBuffer, std::size_t nCapacity, std::size_t& refSlot)
{
    // Without any weight there is nothing to choose, so the source reports itself exhausted and
    // leaves refSlot untouched.
    if (m_totalWeight == 0)
    {
        return 0;
    }
    refSlot = _NextSlot();
    char timeText[16];
    switch (refSlot)
    {
    case MIX_L1:
    {
        _TimeText(timeText);
        KestGfexL1MdType record;
        m_model.FillL1(m_model.Step(), timeText, record);
        return EncodeL1(record, lpBuffer, nCapacity);
    }
    case MIX_L2_ARBI:
    case MIX_L2_BEST:
    {
        _TimeText(timeText);
        KestGfexL2MdType record;
        m_model.FillL2(m_model.Step(), timeText, record);
        return EncodeL2(record, WireTypeOfSlot(refSlot), lpBuffer, nCapacity);
    }
    default:
    {
        // Types the receiver ignores carry an opaque payload of their own size.
        uint8_t payload[48];
        // A separate generator, seeded from the slot and a round-robin counter, keeps these bytes
        // repeatable without drawing from the model's sequence.
        CRandom noise(static_cast<uint64_t>(refSlot) * 7919 + m_current[0]);
        for (uint8_t& b : payload)
        {
            b = static_cast<uint8_t>(noise.Next());
        }
        return EncodeRaw(WireTypeOfSlot(refSlot), payload, refSlot == MIX_L1_EVENT ? 16 : sizeof(payload), lpBuffer,
                         nCapacity);
    }
    }
}

void FormatClockTime(char (&refText)[16])
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    localtime_r(&now.tv_sec, &local);
    // The remainders bound each number to its width, so the text is 12 characters and fits the
    // array. Seconds may reach 60 for a leap second.
    std::snprintf(refText, sizeof(refText), "%02u:%02u:%02u.%03u", static_cast<unsigned>(local.tm_hour) % 24,
                  static_cast<unsigned>(local.tm_min) % 60, static_cast<unsigned>(local.tm_sec) % 61,
                  static_cast<unsigned>(now.tv_nsec / 1000000) % 1000);
}

} // namespace Kest_Tools
