// The receiver's configuration keys: one table that the receiver reads its
// file by (names, defaults, accepted values) and that the dump host's
// start-failure hints read the same file by, so the two cannot disagree.
//
// Header-only, on the C++ and C libraries and CIniReader alone: the dump
// host includes it from the source tree (docs/design.md says why it is not
// installed).
#ifndef KEST_CONFIG_KEYS_H
#define KEST_CONFIG_KEYS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/gfex/network/interface/KestGfexRing.h"
#include "public/config/IniReader.h"

namespace Kest_J62
{

// Every key is read from this section; the others are ignored.
inline constexpr char kConfigSection[] = "config";
// A real file is a few hundred bytes; a larger one fails the start.
inline constexpr std::size_t kConfigMaxSize = 1 << 20;

// How a key's text is taken.
enum EConfigKind : uint8_t
{
    // A number read as atoi reads it (64 bits, saturated), then cut to the
    // field's width; every text gives a number, none is refused.
    CONFIG_INTEGER,
    // A number read as CONFIG_INTEGER, 64 bits wide, checked against
    // [m_min, m_max] as written: outside it is a warning and the default.
    CONFIG_NUMBER,
    // Text, at most 255 characters kept.
    CONFIG_TEXT,
    // One of the words of m_words, matched byte for byte; any other text
    // fails the start.
    CONFIG_WORD,
    // Decimal digits only, no more of them than m_max has, within
    // [m_min, m_max]; any other text (a sign, a blank, nothing at all) fails
    // the start.
    CONFIG_DIGITS,
    // As CONFIG_DIGITS, and a power of two.
    CONFIG_POWER_OF_TWO,
    // A ring's file mode: 3 or 4 octal digits giving 0600, plus 0040 and
    // 0004 as asked, and nothing else.
    CONFIG_FILE_MODE,
    // Empty, or a ring name (KestGfexRingNameValid).
    CONFIG_RING_NAME,
};

struct CConfigKey
{
    const char* m_name;
    EConfigKind m_kind;
    // Absent is the usual case: logged only when present, and no hint
    // lists it as not found.
    bool m_optional;
    // What an absent key reads as, as the file would write it.
    const char* m_default;
    // CONFIG_NUMBER and CONFIG_DIGITS: the accepted range.
    int64_t m_min;
    int64_t m_max;
    // CONFIG_WORD: the accepted words, '|' between them; an empty word
    // (a leading '|') accepts the empty value.
    const char* m_words;
    // The accepted values as log lines and hints name them.
    const char* m_accepted;
    // What the default does, where its text alone does not say.
    const char* m_defaultMeans;
    // What the key sets.
    const char* m_meaning;
};

// A NEW KEY IS ONE ROW HERE, plus a row in the table of
// tests/config/ConfigKeysTest.cpp (a test fails for a key without one), and
// the receiver's line that stores it: the dump host's hints know it at once.
// The receiver reads it with ReadConfigText and CheckConfigValue, and logs a
// refused value as "KEY[VALUE] is not accepted: <m_accepted>" and a number
// out of range as "KEY[NUMBER] is outside ...", as that test expects.
// Rows are in the order of docs/configuration.md's table; each is
// {name, kind, optional, default, min, max, words, accepted, default means,
// meaning}.
inline constexpr CConfigKey kConfigKeys[] = {
    {"log_level", CONFIG_INTEGER, false, "15", 0, 0, "", "a number, its low 32 bits kept", "",
     "log mask: the sum of 1 errors, 2 warnings, 4 information, 8 debug, 16 extended debug"},
    {"cpucore", CONFIG_INTEGER, false, "-1", 0, 0, "", "a number, its low 32 bits kept", "not pinned",
     "processor (from 0) the starting thread is pinned to; -1 does not pin"},
    {"multicast_addr", CONFIG_TEXT, false, "239.6.7.8", 0, 0, "", "a dotted IPv4 multicast group", "",
     "multicast group joined"},
    {"multicast_port", CONFIG_INTEGER, false, "1234", 0, 0, "", "a number, its low 16 bits kept", "",
     "UDP port of the group"},
    {"local_addr", CONFIG_TEXT, false, "", 0, 0, "", "the dotted IPv4 address of a local interface",
     "no interface to join on", "address of the local interface that joins the group"},
    // The kernel caps a receive buffer at INT_MAX/2: asking for more is a
    // mistake, not a wish for the largest.
    {"rcvbuf", CONFIG_NUMBER, true, "0", 0, (1 << 30) - 1, "", "0 to 1073741823 bytes", "the kernel's default",
     "receive buffer to ask the kernel for, in bytes"},
    {"recv_batch", CONFIG_NUMBER, true, "1", 1, 64, "", "1 to 64", "one datagram a system call",
     "datagrams fetched by one recvmmsg (burst mode from 2)"},
    {"receive_mode", CONFIG_WORD, true, "socket", 0, 0, "|socket|xdp|ring", "socket, xdp or ring", "a recv per poll",
     "how polls take datagrams: the kernel socket, an AF_XDP socket without a system call, or another "
     "receiver's shared-memory ring"},
    {"xdp_queue", CONFIG_DIGITS, true, "0", 0, INT32_MAX, "", "a receive queue number, 0 or more", "",
     "in xdp mode, the interface's receive queue to attach to"},
    {"xdp_copy", CONFIG_WORD, true, "0", 0, 0, "0|1", "0 or 1", "zero-copy where the driver grants it",
     "in xdp mode, 1 forces copy mode"},
    {"rx_timestamp", CONFIG_WORD, true, "off", 0, 0, "|off|sw|hw", "off, sw or hw",
     "no timestamp option on any socket",
     "receive stamps: sw the kernel's software stamp (in xdp mode the XDP program's), hw the card's too"},
    // The shared-memory ring: a publisher's three keys, then a reader's.
    {"publish_ring", CONFIG_RING_NAME, true, "", 0, 0, "",
     "a ring name: 1 to 200 letters, digits, _, - and ., starting with neither . nor -, not ending in .readers", "no ring",
     "the ring " KEST_GFEX_RING_DIR "NAME every datagram taken is also written into"},
    {"ring_slots", CONFIG_POWER_OF_TWO, true, "65536", 2, 1 << 20, "", "a power of two from 2 to 1048576", "",
     "the published ring's slots (1088 bytes each)"},
    {"ring_mode", CONFIG_FILE_MODE, true, "0640", 0, 0, "",
     "0600, 0640, 0604 or 0644: the owner reads and writes, its group and others may read", "",
     "the published ring's file mode"},
    {"ring_name", CONFIG_RING_NAME, true, "", 0, 0, "",
     "a ring name: 1 to 200 letters, digits, _, - and ., starting with neither . nor -, not ending in .readers", "none: receive_mode ring fails",
     "in ring mode, the ring read"},
    // A name is looked up in the user database by the receiver, not here.
    {"ring_owner", CONFIG_TEXT, true, "", 0, 0, "", "a user name or uid", "the reader's own user",
     "in ring mode, the user that must own the ring (root always may)"},
    {"ring_timeout_ms", CONFIG_DIGITS, true, "1000", 1, 3600 * 1000, "",
     "a number of milliseconds from 1 to 3600000", "",
     "in ring mode, a publisher whose heartbeat is older than this is taken for stopped"},
};

inline constexpr std::size_t kConfigKeyCount = sizeof(kConfigKeys) / sizeof(kConfigKeys[0]);

namespace ConfigKeysDetail
{
// Not constexpr on purpose: a name missing from the table, looked up in a
// constant expression, stops the build here.
inline const CConfigKey& NoSuchConfigKey()
{
    return kConfigKeys[0];
}
} // namespace ConfigKeysDetail

// The row of the key called name. Bind it to a constexpr reference, so that
// a name not in the table does not compile.
constexpr const CConfigKey& ConfigKey(std::string_view name)
{
    for (const CConfigKey& refKey : kConfigKeys)
    {
        if (name == refKey.m_name)
        {
            return refKey;
        }
    }
    return ConfigKeysDetail::NoSuchConfigKey();
}

// The row of the key called name, or null when no key has that name.
inline const CConfigKey* FindConfigKey(std::string_view name)
{
    for (const CConfigKey& refKey : kConfigKeys)
    {
        if (name == refKey.m_name)
        {
            return &refKey;
        }
    }
    return nullptr;
}

// What a value gives.
enum EConfigCheck : uint8_t
{
    CONFIG_VALUE_USED,       // taken as read
    CONFIG_VALUE_DEFAULTED,  // a number outside the range: a warning, and the default
    CONFIG_VALUE_REFUSED,    // not an accepted value: the start fails
};

namespace ConfigKeysDetail
{
inline bool IsWord(std::string_view words, std::string_view text)
{
    for (;;)
    {
        const std::size_t nBar = words.find('|');
        if (words.substr(0, nBar) == text)
        {
            return true;
        }
        if (nBar == std::string_view::npos)
        {
            return false;
        }
        words.remove_prefix(nBar + 1);
    }
}

// Digits only, no more of them than nMax has (leading zeros count), so the
// number cannot overflow.
inline bool ReadDigits(std::string_view text, int64_t nMax, int64_t& refNumber)
{
    std::size_t nDigits = 1;
    for (int64_t rest = nMax / 10; rest > 0; rest /= 10)
    {
        ++nDigits;
    }
    if (text.empty() || text.size() > nDigits)
    {
        return false;
    }
    int64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    refNumber = value;
    return true;
}
} // namespace ConfigKeysDetail

// Checks refText, the key's value as read (or its default), against the key's
// row. refNumber gets the number the text holds for the numeric kinds (the
// number as written when it is out of range; untouched for a refused text
// and for the other kinds). Allocates nothing.
inline EConfigCheck CheckConfigValue(const CConfigKey& refKey, std::string_view text, int64_t& refNumber)
{
    switch (refKey.m_kind)
    {
    case CONFIG_INTEGER:
        refNumber = CIniReader::ParseInteger(text);
        return CONFIG_VALUE_USED;
    case CONFIG_NUMBER:
        refNumber = CIniReader::ParseInteger(text);
        return refNumber < refKey.m_min || refNumber > refKey.m_max ? CONFIG_VALUE_DEFAULTED : CONFIG_VALUE_USED;
    case CONFIG_TEXT:
        return CONFIG_VALUE_USED;
    case CONFIG_WORD:
        return ConfigKeysDetail::IsWord(refKey.m_words, text) ? CONFIG_VALUE_USED : CONFIG_VALUE_REFUSED;
    case CONFIG_DIGITS:
    case CONFIG_POWER_OF_TWO:
    {
        int64_t value = 0;
        if (!ConfigKeysDetail::ReadDigits(text, refKey.m_max, value) || value < refKey.m_min || value > refKey.m_max ||
            (refKey.m_kind == CONFIG_POWER_OF_TWO && (value & (value - 1)) != 0))
        {
            return CONFIG_VALUE_REFUSED;
        }
        refNumber = value;
        return CONFIG_VALUE_USED;
    }
    case CONFIG_FILE_MODE:
    {
        if (text.size() != 3 && text.size() != 4)
        {
            return CONFIG_VALUE_REFUSED;
        }
        int64_t mode = 0;
        for (char c : text)
        {
            if (c < '0' || c > '7')
            {
                return CONFIG_VALUE_REFUSED;
            }
            mode = mode * 8 + (c - '0');
        }
        // The owner reads and writes, its group and others may read: a ring
        // anyone else may write is one every reader refuses, and an execute,
        // set-id or sticky bit means nothing on it (set-id on a file others
        // can reach is worse than nothing).
        if ((mode & ~int64_t{0044}) != 0600)
        {
            return CONFIG_VALUE_REFUSED;
        }
        refNumber = mode;
        return CONFIG_VALUE_USED;
    }
    case CONFIG_RING_NAME:
    {
        char name[KEST_GFEX_RING_MAX_NAME + 1];
        if (text.empty())
        {
            return CONFIG_VALUE_USED;
        }
        if (text.size() > KEST_GFEX_RING_MAX_NAME)
        {
            return CONFIG_VALUE_REFUSED;
        }
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            name[i] = text[i];
        }
        name[text.size()] = '\0';
        // A NUL inside the value ends the name early: refused.
        return KestGfexRingNameValid(name) && std::string_view(name).size() == text.size() ? CONFIG_VALUE_USED
                                                                                            : CONFIG_VALUE_REFUSED;
    }
    }
    return CONFIG_VALUE_REFUSED;
}

// The number an absent key reads as, for the numeric kinds.
inline int64_t ConfigDefaultNumber(const CConfigKey& refKey)
{
    return CIniReader::ParseInteger(refKey.m_default);
}

// The key's value in section kConfigSection, or its default when absent (a
// view into the reader's block, or the table's text). Allocates nothing.
inline std::string_view ReadConfigText(const CIniReader& refReader, const CConfigKey& refKey)
{
    return refReader.ReadStringView(kConfigSection, refKey.m_name, refKey.m_default);
}

// How an address key's text (multicast_addr, local_addr) reads.
enum EAddressForm : uint8_t
{
    ADDRESS_DOTTED_QUAD,  // four decimal numbers of 0 to 255, as written
    // Another form inet_addr takes: fewer parts ("239.6.7" is 239.6.0.7),
    // octal or hexadecimal parts ("239.010.7.8" is 239.8.7.8).
    ADDRESS_OTHER_FORM,
    ADDRESS_INVALID,  // no address at all: the join fails on it
};

// Reads lpText as the socket's set-up does (inet_addr) into refAddress, and
// says in which form it was written.
inline EAddressForm ReadConfigAddress(const char* lpText, struct in_addr& refAddress)
{
    if (::inet_pton(AF_INET, lpText, &refAddress) == 1)
    {
        return ADDRESS_DOTTED_QUAD;
    }
    refAddress.s_addr = ::inet_addr(lpText);
    return refAddress.s_addr != INADDR_NONE ? ADDRESS_OTHER_FORM : ADDRESS_INVALID;
}

} // namespace Kest_J62

#endif // KEST_CONFIG_KEYS_H
