// CIniReader: reads an INI-style file into memory and answers typed look-ups
// with a caller-supplied default.
//
// Syntax (the configuration file format; existing files rely on every rule):
// - Lines split at line feeds only; a last line without one is read too.
// - "#" at the start of a line makes it a comment; elsewhere it ends the
//   line's content.
// - A line holding both "[" and "]" anywhere, comment included, is a section
//   header naming the text between the first "[" and the first "]" after it
//   (the empty name when no "]" follows the first "[").
// - Otherwise "key = value" on the content: spaces and tabs around key and
//   value are trimmed (nothing else), an empty key skips the line, and the
//   first carriage return of the value is dropped unless the value starts
//   with it.
// - Each key line re-stores its section from a running key map that is
//   cleared only when a new section is met; a header of a section seen
//   before is treated as a key line with an empty key.
// Names are case-sensitive and matched byte for byte. A key present with an
// empty value is present: the text is empty and numbers read 0.
//
// Cost: reading is linear in the file's size (plus one sort of the header
// lines), whatever the file holds; nothing is copied per key line. The file's
// bytes are kept in one block, and every line that counts becomes one entry
// (a key and a value, both pointing into that block) in an append-only list.
// The running key map is never built: the map a section ends up with is the
// run of entries from the last clearing up to that section's last line, and
// a look-up searches that run backwards, so the last assignment of a key wins.
//
// Nothing here throws, for any content or any failure to allocate: memory
// comes from malloc, and a reader that cannot get it fails the read. Only
// ReadString allocates a std::string, the caller's copy; code built without
// exceptions uses HasKey, ReadStringView and the numeric look-ups instead.
#ifndef KEST_INI_READER_H
#define KEST_INI_READER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace Kest_J62
{

class CIniReader
{
public:
    static constexpr std::size_t kNoSizeLimit = ~static_cast<std::size_t>(0);

    CIniReader() = default;
    ~CIniReader() { _Release(); }
    CIniReader(const CIniReader&) = delete;
    CIniReader& operator=(const CIniReader&) = delete;

    bool ReadConfig(const std::string& filename) { return ReadConfig(filename.c_str()); }

    // Clears what was read before and parses the file lpFileName. The file is
    // opened without blocking and close-on-exec. Returns false when it cannot
    // be opened, is not a regular file (a FIFO, a device, a directory), holds
    // more than nMaxSize bytes, cannot be read, or memory runs out; any
    // content that is read gives true.
    bool ReadConfig(const char* lpFileName, std::size_t nMaxSize = kNoSizeLimit)
    {
        _Release();
        if (lpFileName == nullptr || !_Load(lpFileName, nMaxSize) || !_Parse() || !_ResolveSections())
        {
            _Release();
            return false;
        }
        return true;
    }

    // Whether the section holds the key, whatever its value (an empty one
    // included): an optional key is told from one set to any text. Allocates
    // nothing.
    bool HasKey(const char* section, const char* item) const
    {
        std::string_view value;
        return ReadCommon(section, item, value);
    }

    // The stored bytes (valid until the next ReadConfig or the reader's end),
    // or default_value when the section or key is absent. Allocates nothing.
    std::string_view ReadStringView(const char* section, const char* item, std::string_view default_value) const
    {
        std::string_view value;
        return ReadCommon(section, item, value) ? value : default_value;
    }

    // As ReadStringView, copied into a std::string for the caller.
    std::string ReadString(const char* section, const char* item, const char* default_value) const
    {
        return std::string(ReadStringView(section, item, default_value));
    }

    // The value's leading decimal integer (atoi-style, on a 64-bit number
    // that stops at the 64-bit limits; 0 without digits), low 32 bits kept.
    int32_t ReadInt32(const char* section, const char* item, int32_t default_value) const
    {
        std::string_view value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value))));
    }

    // As ReadInt32, keeping the low 16 bits.
    uint16_t ReadUInt16(const char* section, const char* item, uint16_t default_value) const
    {
        std::string_view value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<uint16_t>(static_cast<uint64_t>(ToInt64(value)));
    }

    // As ReadInt32, keeping all 64 bits.
    int64_t ReadInt64(const char* section, const char* item, int64_t default_value) const
    {
        std::string_view value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return ToInt64(value);
    }

    // As ReadInt32, keeping the low 32 bits unsigned.
    uint32_t ReadUInt32(const char* section, const char* item, uint32_t default_value) const
    {
        std::string_view value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value)));
    }

    // Calls visit(name) with the name of every section the file has, in byte
    // order of the names, each once. Lines before the first header make the
    // section with the empty name. Allocates nothing.
    template <typename F>
    void ForEachSection(F&& visit) const
    {
        for (std::size_t i = 0; i < m_sections.m_size; ++i)
        {
            if (m_sections.m_data[i].m_met)
            {
                visit(View(m_sections.m_data[i].m_name));
            }
        }
    }

    // Calls visit(key, value) for every key line that the section holds as
    // the look-ups see it, in file order: a key repeated within it once per
    // line, the last of them being the value the look-ups return. Nothing
    // for a section the file does not have. Allocates nothing.
    template <typename F>
    void ForEachKey(const char* section, F&& visit) const
    {
        const CSection* lpSection = _FindSection(section);
        if (lpSection == nullptr)
        {
            return;
        }
        for (uint32_t i = lpSection->m_first; i < lpSection->m_end; ++i)
        {
            const CEntry& refEntry = m_entries.m_data[i];
            if (refEntry.m_key.m_length != 0)
            {
                visit(View(refEntry.m_key), View(refEntry.m_value));
            }
        }
    }

    // The leading decimal integer of text as the numeric look-ups read it
    // (64 bits, stopping at the 64-bit limits; 0 without digits).
    static int64_t ParseInteger(std::string_view text) { return ToInt64(text); }

private:
    // Offsets into m_text; files are refused at 4 GiB.
    struct CSpan
    {
        uint32_t m_offset;
        uint32_t m_length;
    };

    // One line that counts, in file order. A header line is an entry with an
    // empty key and value: that is what it stores when its section exists.
    struct CEntry
    {
        CSpan m_key;
        CSpan m_value;
    };

    struct CHeader
    {
        uint32_t m_entry;
        CSpan m_name;
    };

    // A distinct section name. Its map is entries [m_first, m_end); absent
    // until a line met it (only the nameless section can be named and never
    // met: it stands for the lines before the first header).
    struct CSection
    {
        CSpan m_name;
        uint32_t m_first;
        uint32_t m_end;
        bool m_met;
    };

    // A growable array on malloc: never throws, reports failure instead.
    template <typename T>
    struct CArray
    {
        T* m_data = nullptr;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;

        bool Reserve(std::size_t nCapacity)
        {
            if (nCapacity <= m_capacity)
            {
                return true;
            }
            if (nCapacity > kNoSizeLimit / sizeof(T))
            {
                return false;
            }
            T* lpData = static_cast<T*>(std::realloc(m_data, nCapacity * sizeof(T)));
            if (lpData == nullptr)
            {
                return false;
            }
            m_data = lpData;
            m_capacity = nCapacity;
            return true;
        }
        bool Push(const T& refItem)
        {
            if (m_size == m_capacity && !Reserve(m_capacity < 64 ? 64 : m_capacity * 2))
            {
                return false;
            }
            m_data[m_size++] = refItem;
            return true;
        }
        void Release()
        {
            std::free(m_data);
            m_data = nullptr;
            m_size = 0;
            m_capacity = 0;
        }
    };

    static constexpr std::size_t kMaxFileSize = 0xFFFFFFFEu;

    static bool IsSpace(char c) { return c == ' ' || c == '\t'; }

    // Narrows [refBegin, refEnd) to its first and last character that is not
    // a space or a tab (empty when there is none).
    static void Trim(const char* lpText, std::size_t& refBegin, std::size_t& refEnd)
    {
        while (refBegin < refEnd && IsSpace(lpText[refBegin]))
        {
            ++refBegin;
        }
        while (refEnd > refBegin && IsSpace(lpText[refEnd - 1]))
        {
            --refEnd;
        }
    }

    static CSpan Span(std::size_t nBegin, std::size_t nEnd)
    {
        return CSpan{static_cast<uint32_t>(nBegin), static_cast<uint32_t>(nEnd - nBegin)};
    }

    std::string_view View(CSpan span) const { return std::string_view(m_text + span.m_offset, span.m_length); }

    void _Release()
    {
        std::free(m_text);
        m_text = nullptr;
        m_textLength = 0;
        m_entries.Release();
        m_headers.Release();
        m_sections.Release();
    }

    // The whole file into m_text. Regular files only, so a FIFO or a device
    // never blocks or feeds the reader without end.
    bool _Load(const char* lpFileName, std::size_t nMaxSize)
    {
        const std::size_t nLimit = nMaxSize < kMaxFileSize ? nMaxSize : kMaxFileSize;
        const int fd = ::open(lpFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
        {
            return false;
        }
        struct stat st;
        bool bOk = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                   static_cast<uint64_t>(st.st_size) <= nLimit;
        // One byte more than the size seen, so the end of the file shows as a
        // read of 0 without growing; a file that grows meanwhile grows the
        // block, up to the limit.
        std::size_t nCapacity = bOk ? static_cast<std::size_t>(st.st_size) + 1 : 0;
        if (bOk)
        {
            m_text = static_cast<char*>(std::malloc(nCapacity));
            bOk = m_text != nullptr;
        }
        while (bOk)
        {
            const ssize_t n = ::read(fd, m_text + m_textLength, nCapacity - m_textLength);
            if (n < 0)
            {
                bOk = errno == EINTR;
                continue;
            }
            if (n == 0)
            {
                break;
            }
            m_textLength += static_cast<std::size_t>(n);
            if (m_textLength == nCapacity)
            {
                if (m_textLength > nLimit)
                {
                    bOk = false;
                    break;
                }
                const std::size_t nGrown = nCapacity > nLimit / 2 ? nLimit + 1 : nCapacity * 2;
                char* lpGrown = static_cast<char*>(std::realloc(m_text, nGrown));
                bOk = lpGrown != nullptr;
                if (bOk)
                {
                    m_text = lpGrown;
                    nCapacity = nGrown;
                }
            }
        }
        ::close(fd);
        return bOk;
    }

    // One pass over the lines: every header and key line becomes an entry.
    bool _Parse()
    {
        char* const lpText = m_text;
        std::size_t start = 0;
        while (start < m_textLength)
        {
            const char* lpEnd = static_cast<const char*>(std::memchr(lpText + start, '\n', m_textLength - start));
            const std::size_t end = lpEnd != nullptr ? static_cast<std::size_t>(lpEnd - lpText) : m_textLength;
            if (!_ParseLine(lpText, start, end))
            {
                return false;
            }
            start = end + 1;
        }
        return true;
    }

    // Line [nStart, nEnd). False only when memory runs out.
    bool _ParseLine(char* lpText, std::size_t nStart, std::size_t nEnd)
    {
        const std::size_t nLength = nEnd - nStart;
        if (nLength == 0)
        {
            return true;
        }
        const char* lpLine = lpText + nStart;
        const char* lpHash = static_cast<const char*>(std::memchr(lpLine, '#', nLength));
        if (lpHash == lpLine)
        {
            return true;
        }
        const std::size_t contentEnd = lpHash != nullptr ? static_cast<std::size_t>(lpHash - lpText) : nEnd;

        const char* lpOpen = static_cast<const char*>(std::memchr(lpLine, '[', nLength));
        if (lpOpen != nullptr && std::memchr(lpLine, ']', nLength) != nullptr)
        {
            const std::size_t nameBegin = static_cast<std::size_t>(lpOpen - lpText) + 1;
            const char* lpClose = static_cast<const char*>(std::memchr(lpText + nameBegin, ']', nEnd - nameBegin));
            const std::size_t nameEnd = lpClose != nullptr ? static_cast<std::size_t>(lpClose - lpText) : nameBegin;
            const CHeader header{static_cast<uint32_t>(m_entries.m_size), Span(nameBegin, nameEnd)};
            return m_headers.Push(header) && m_entries.Push(CEntry{Span(0, 0), Span(0, 0)});
        }

        const char* lpEquals = static_cast<const char*>(std::memchr(lpLine, '=', nLength));
        if (lpEquals == nullptr || static_cast<std::size_t>(lpEquals - lpText) >= contentEnd)
        {
            return true;
        }
        const std::size_t equals = static_cast<std::size_t>(lpEquals - lpText);
        std::size_t keyBegin = nStart;
        std::size_t keyEnd = equals;
        Trim(lpText, keyBegin, keyEnd);
        if (keyBegin == keyEnd)
        {
            return true;
        }
        std::size_t valueBegin = equals + 1;
        std::size_t valueEnd = contentEnd;
        Trim(lpText, valueBegin, valueEnd);
        // The block is the reader's own copy: dropping the carriage return in
        // place keeps the value one run of bytes.
        char* lpCr = static_cast<char*>(std::memchr(lpText + valueBegin, '\r', valueEnd - valueBegin));
        if (lpCr != nullptr && lpCr > lpText + valueBegin)
        {
            std::memmove(lpCr, lpCr + 1, static_cast<std::size_t>(lpText + valueEnd - lpCr - 1));
            --valueEnd;
        }
        return m_entries.Push(CEntry{Span(keyBegin, keyEnd), Span(valueBegin, valueEnd)});
    }

    // Byte order of std::string: the common prefix, then the shorter first.
    int Compare(CSpan a, std::string_view b) const
    {
        const std::string_view textA = View(a);
        return textA.compare(b);
    }

    // Gives every header its section, then replays the lines: a line that
    // meets its section for the first time clears the running map (the
    // entries after it start the new run) and stores nothing; any other line
    // stores its entry, and its section's map becomes the run up to it.
    bool _ResolveSections()
    {
        // The names to sort: every header's, and the nameless section of the
        // lines before the first header (index m_headers.m_size).
        const std::size_t nNames = m_headers.m_size + 1;
        CArray<uint32_t> order;
        CArray<uint32_t> sectionOf;
        if (!order.Reserve(nNames) || !sectionOf.Reserve(nNames))
        {
            order.Release();
            sectionOf.Release();
            return false;
        }
        for (std::size_t i = 0; i < nNames; ++i)
        {
            order.m_data[i] = static_cast<uint32_t>(i);
        }
        order.m_size = nNames;
        sectionOf.m_size = nNames;
        const auto nameOf = [this](uint32_t nIndex) {
            return nIndex < m_headers.m_size ? View(m_headers.m_data[nIndex].m_name) : std::string_view();
        };
        std::sort(order.m_data, order.m_data + nNames,
                  [&nameOf](uint32_t a, uint32_t b) { return nameOf(a) < nameOf(b); });

        bool bOk = true;
        for (std::size_t i = 0; i < nNames && bOk; ++i)
        {
            const uint32_t nIndex = order.m_data[i];
            if (m_sections.m_size == 0 || nameOf(nIndex) != View(m_sections.m_data[m_sections.m_size - 1].m_name))
            {
                const CSpan name = nIndex < m_headers.m_size ? m_headers.m_data[nIndex].m_name : Span(0, 0);
                bOk = m_sections.Push(CSection{name, 0, 0, false});
            }
            sectionOf.m_data[nIndex] = static_cast<uint32_t>(m_sections.m_size - 1);
        }
        if (bOk)
        {
            uint32_t running = sectionOf.m_data[m_headers.m_size];
            uint32_t runFirst = 0;
            std::size_t nextHeader = 0;
            for (std::size_t i = 0; i < m_entries.m_size; ++i)
            {
                if (nextHeader < m_headers.m_size && m_headers.m_data[nextHeader].m_entry == i)
                {
                    running = sectionOf.m_data[nextHeader++];
                }
                CSection& refSection = m_sections.m_data[running];
                if (!refSection.m_met)
                {
                    refSection.m_met = true;
                    runFirst = static_cast<uint32_t>(i + 1);
                    refSection.m_first = runFirst;
                    refSection.m_end = runFirst;
                }
                else
                {
                    refSection.m_first = runFirst;
                    refSection.m_end = static_cast<uint32_t>(i + 1);
                }
            }
        }
        order.Release();
        sectionOf.Release();
        return bOk;
    }

    // The section called section, if the file has it; null otherwise.
    const CSection* _FindSection(const char* section) const
    {
        if (section == nullptr || m_sections.m_size == 0)
        {
            return nullptr;
        }
        const std::string_view name(section);
        const CSection* lpBegin = m_sections.m_data;
        const CSection* lpEnd = m_sections.m_data + m_sections.m_size;
        const CSection* lpFound = std::lower_bound(
            lpBegin, lpEnd, name, [this](const CSection& refSection, std::string_view key) {
                return Compare(refSection.m_name, key) < 0;
            });
        if (lpFound == lpEnd || !lpFound->m_met || View(lpFound->m_name) != name)
        {
            return nullptr;
        }
        return lpFound;
    }

    bool ReadCommon(const char* section, const char* item, std::string_view& refValue) const
    {
        const CSection* lpFound = item != nullptr ? _FindSection(section) : nullptr;
        if (lpFound == nullptr)
        {
            return false;
        }
        const std::string_view key(item);
        for (uint32_t i = lpFound->m_end; i > lpFound->m_first; --i)
        {
            const CEntry& refEntry = m_entries.m_data[i - 1];
            if (View(refEntry.m_key) == key)
            {
                refValue = View(refEntry.m_value);
                return true;
            }
        }
        return false;
    }

    // atoll semantics with defined saturation instead of overflow.
    static int64_t ToInt64(std::string_view text)
    {
        std::size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        {
            ++i;
        }
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        {
            negative = text[i] == '-';
            ++i;
        }
        uint64_t magnitude = 0;
        const uint64_t limit = negative ? static_cast<uint64_t>(LLONG_MAX) + 1 : static_cast<uint64_t>(LLONG_MAX);
        bool saturated = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        {
            const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
            if (saturated || magnitude > (limit - digit) / 10)
            {
                saturated = true;
                continue;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (saturated)
        {
            magnitude = limit;
        }
        return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }

    char* m_text = nullptr;
    std::size_t m_textLength = 0;
    CArray<CEntry> m_entries;
    CArray<CHeader> m_headers;
    // Sorted by name, each name once.
    CArray<CSection> m_sections;
};

} // namespace Kest_J62

#endif // KEST_INI_READER_H
