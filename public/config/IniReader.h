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
#ifndef KEST_INI_READER_H
#define KEST_INI_READER_H

#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace Kest_J62
{

class CIniReader
{
public:
    // Clears what was read before and parses filename. Returns false only
    // when the file cannot be opened; any content that opens gives true.
    bool ReadConfig(const std::string& filename)
    {
        m_configMap.clear();
        std::ifstream file(filename.c_str(), std::ios::in | std::ios::binary);
        if (!file.is_open())
        {
            return false;
        }
        std::string line;
        std::string section;
        std::string key;
        std::string value;
        std::map<std::string, std::string> keyMap;
        while (std::getline(file, line))
        {
            if (AnalyseLine(line, section, key, value))
            {
                auto found = m_configMap.find(section);
                if (found == m_configMap.end())
                {
                    keyMap.clear();
                    m_configMap[section] = std::map<std::string, std::string>();
                }
                else
                {
                    keyMap[key] = value;
                    found->second = keyMap;
                }
            }
            key.clear();
            value.clear();
        }
        return true;
    }

    // The stored text, or default_value when the section or key is absent.
    std::string ReadString(const char* section, const char* item, const char* default_value)
    {
        std::string value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return value;
    }

    // The value's leading decimal integer (atoi-style, on a 64-bit number
    // that stops at the 64-bit limits; 0 without digits), low 32 bits kept.
    int32_t ReadInt32(const char* section, const char* item, int32_t default_value)
    {
        std::string value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value))));
    }

    // As ReadInt32, keeping the low 16 bits.
    uint16_t ReadUInt16(const char* section, const char* item, uint16_t default_value)
    {
        std::string value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<uint16_t>(static_cast<uint64_t>(ToInt64(value)));
    }

    // As ReadInt32, keeping all 64 bits.
    int64_t ReadInt64(const char* section, const char* item, int64_t default_value)
    {
        std::string value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return ToInt64(value);
    }

    // As ReadInt32, keeping the low 32 bits unsigned.
    uint32_t ReadUInt32(const char* section, const char* item, uint32_t default_value)
    {
        std::string value;
        if (!ReadCommon(section, item, value))
        {
            return default_value;
        }
        return static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value)));
    }

private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t'; }

    static void Trim(std::string& str)
    {
        if (str.empty())
        {
            return;
        }
        std::size_t first = 0;
        while (first < str.size() && IsSpace(str[first]))
        {
            ++first;
        }
        if (first == str.size())
        {
            str.clear();
            return;
        }
        std::size_t last = str.size() - 1;
        while (IsSpace(str[last]))
        {
            --last;
        }
        str = str.substr(first, last - first + 1);
    }

    static bool AnalyseLine(const std::string& line, std::string& section, std::string& key, std::string& value)
    {
        if (line.empty())
        {
            return false;
        }
        std::size_t contentEnd = line.size();
        const std::size_t hash = line.find('#');
        if (hash == 0)
        {
            return false;
        }
        if (hash != std::string::npos)
        {
            contentEnd = hash;
        }

        const std::size_t open = line.find('[');
        if (open != std::string::npos && line.find(']') != std::string::npos)
        {
            const std::size_t close = line.find(']', open + 1);
            section = close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
            return true;
        }

        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals >= contentEnd)
        {
            return false;
        }
        key = line.substr(0, equals);
        value = line.substr(equals + 1, contentEnd - equals - 1);
        Trim(key);
        if (key.empty())
        {
            return false;
        }
        Trim(value);
        const std::size_t cr = value.find('\r');
        if (cr != std::string::npos && cr > 0)
        {
            value.erase(cr, 1);
        }
        return true;
    }

    bool ReadCommon(const char* section, const char* item, std::string& refValue)
    {
        auto found = m_configMap.find(section);
        if (found == m_configMap.end())
        {
            return false;
        }
        const std::map<std::string, std::string> keys = found->second;
        auto entry = keys.find(item);
        if (entry == keys.end())
        {
            return false;
        }
        refValue = entry->second;
        return true;
    }

    // atoll semantics with defined saturation instead of overflow.
    static int64_t ToInt64(const std::string& text)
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

    std::map<std::string, std::map<std::string, std::string>> m_configMap;
};

} // namespace Kest_J62

#endif // KEST_INI_READER_H
