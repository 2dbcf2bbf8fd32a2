// The comment words of the recorder's packets, written and read back.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "RecordFile.h"

namespace Kest_Tools
{

namespace
{

// Indexed by the values of ETimeSource, both when writing and when parsing, so the order must stay
// that of the enum.
const char* const kSourceNames[] = {"xdp", "kernel", "poll", "record"};

// Removes word from the front of the text, or leaves the text alone when it does not start with
// it. A text shorter than word simply compares unequal.
bool Take(std::string_view& refText, std::string_view word)
{
    if (refText.substr(0, word.size()) != word)
    {
        return false;
    }
    refText.remove_prefix(word.size());
    return true;
}

// Decimal digits, without a sign or a leading zero (but "0"), up to
// UINT64_MAX.
bool TakeUnsigned(std::string_view& refText, uint64_t& refValue)
{
    std::size_t n = 0;
    uint64_t value = 0;
    while (n < refText.size() && refText[n] >= '0' && refText[n] <= '9')
    {
        const uint64_t digit = static_cast<uint64_t>(refText[n] - '0');
        // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a 5 still fits and gives UINT64_MAX; a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
        {
            return false;
        }
        value = value * 10 + digit;
        ++n;
    }
    // "007" is refused, so each number has just the one spelling that the Format functions write.
    // The text is not advanced on failure.
    if (n == 0 || (n > 1 && refText[0] == '0'))
    {
        return false;
    }
    refText.remove_prefix(n);
    refValue = value;
    return true;
}

// On failure the minus sign may already be consumed, so the caller has to give up the text.
bool TakeSigned(std::string_view& refText, int64_t& refValue)
{
    const bool bNegative = Take(refText, "-");
    uint64_t magnitude = 0;
    if (!TakeUnsigned(refText, magnitude))
    {
        return false;
    }
    if (bNegative)
    {
        // "-0" is refused. The magnitude of INT64_MIN is one above INT64_MAX and cannot be negated
        // as an int64_t, so it gets a case of its own.
        if (magnitude == 0 || magnitude > static_cast<uint64_t>(INT64_MAX) + 1)
        {
            return false;
        }
        refValue = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return true;
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX))
    {
        return false;
    }
    refValue = static_cast<int64_t>(magnitude);
    return true;
}

// snprintf returns the length it wanted, not what it stored: 70 wanted in a buffer of 64 means 63
// characters are there. An error or a buffer of size 0 gives 0.
std::size_t Written(int nLength, std::size_t nSize)
{
    if (nLength < 0)
    {
        return 0;
    }
    return static_cast<std::size_t>(nLength) < nSize ? static_cast<std::size_t>(nLength) : (nSize > 0 ? nSize - 1 : 0);
}

} // namespace

const char* TimeSourceName(ETimeSource eSource)
{
    const unsigned index = static_cast<unsigned>(eSource);
    // A value outside the table is named "record" too.
    return index < sizeof(kSourceNames) / sizeof(kSourceNames[0]) ? kSourceNames[index] : "record";
}

std::size_t FormatTimeComment(ETimeSource eSource, bool bCard, int64_t nCardNs, char* lpText, std::size_t nSize)
{
    if (!bCard)
    {
        // Every packet without a card's stamp: a copy, not a format (the
        // recorder writes millions a second).
        const char* lpName = TimeSourceName(eSource);
        const std::size_t nName = std::strlen(lpName);
        // The terminator needs room as well: "time=xdp" takes 9 bytes. A smaller buffer falls
        // through to snprintf, which cuts the text.
        if (nSize > 5 + nName)
        {
            std::memcpy(lpText, "time=", 5);
            std::memcpy(lpText + 5, lpName, nName + 1);
            return 5 + nName;
        }
    }
    const int n = bCard ? std::snprintf(lpText, nSize, "time=%s card_ns=%" PRId64, TimeSourceName(eSource), nCardNs)
                        : std::snprintf(lpText, nSize, "time=%s", TimeSourceName(eSource));
    return Written(n, nSize);
}

std::size_t FormatGapComment(uint64_t nOverrun, uint64_t nDropped, char* lpText, std::size_t nSize)
{
    // An overrun of 3 and a drop of 2 read "gap=5 datagrams missing (3 overrun here, 2 dropped by
    // the publisher)". ParseGapComment matches these words exactly, so both must change together.
    const int n = std::snprintf(lpText, nSize,
                                "gap=%" PRIu64 " datagrams missing (%" PRIu64 " overrun here, %" PRIu64
                                " dropped by the publisher)",
                                nOverrun + nDropped, nOverrun, nDropped);
    return Written(n, nSize);
}

// The whole text must match, and the results are set only then; on false they keep their old
// values.
bool ParseTimeComment(std::string_view text, ETimeSource& refSource, bool& refCard, int64_t& refCardNs)
{
    if (!Take(text, "time="))
    {
        return false;
    }
    bool bFound = false;
    ETimeSource source = TIME_RECORD;
    for (unsigned i = 0; i < sizeof(kSourceNames) / sizeof(kSourceNames[0]) && !bFound; ++i)
    {
        const std::string_view name = kSourceNames[i];
        // The name must end at a space or at the end of the text, so "recorder" does not pass for
        // "record".
        if (text.substr(0, name.size()) == name && (text.size() == name.size() || text[name.size()] == ' '))
        {
            text.remove_prefix(name.size());
            source = static_cast<ETimeSource>(i);
            bFound = true;
        }
    }
    if (!bFound)
    {
        return false;
    }
    bool bCard = false;
    int64_t card = 0;
    if (!text.empty())
    {
        if (!Take(text, " card_ns=") || !TakeSigned(text, card) || !text.empty())
        {
            return false;
        }
        bCard = true;
    }
    refSource = source;
    refCard = bCard;
    refCardNs = card;
    return true;
}

bool ParseGapComment(std::string_view text, uint64_t& refMissing, uint64_t& refOverrun, uint64_t& refDropped)
{
    uint64_t missing = 0;
    uint64_t overrun = 0;
    uint64_t dropped = 0;
    if (!Take(text, "gap=") || !TakeUnsigned(text, missing) || !Take(text, " datagrams missing (") ||
        !TakeUnsigned(text, overrun) || !Take(text, " overrun here, ") || !TakeUnsigned(text, dropped) ||
        !Take(text, " dropped by the publisher)") || !text.empty())
    {
        return false;
    }
    // The first test keeps the sum from wrapping; the second refuses a total that is not the sum
    // of its parts.
    if (overrun > UINT64_MAX - dropped || missing != overrun + dropped)
    {
        return false;
    }
    refMissing = missing;
    refOverrun = overrun;
    refDropped = dropped;
    return true;
}

} // namespace Kest_Tools
