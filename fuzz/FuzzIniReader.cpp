// Fuzzes the configuration reader: the input becomes the contents of a real
// file, CIniReader parses it, and every typed look-up runs on each section and
// key named in the input (plus the receiver's own). The answers are checked
// against each other, against strtoll, whose base-10 rules (C locale blanks,
// sign, saturation at the 64-bit limits) are those of the reader, and
// against a reference reader that follows the format's rules literally: it
// re-stores a copy of the running key map into the section at every line,
// which is quadratic but plainly right, and fine for a fuzzer's inputs. The
// enumeration of sections and keys is checked against the same reader.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "public/config/IniReader.h"

namespace
{

// Set once by LLVMFuzzerInitialize and rewritten in place by every run. The exit handler reads it
// too, so it has to be a global rather than a local of the initializer.
std::string g_path;

// abort() never returns, so callers treat a passed check as established from there on. The names
// are printed as C strings, so one holding a NUL is cut at that point in the message.
void Fail(const char* lpWhat, const std::string& refSection, const std::string& refKey)
{
    fprintf(stderr, "FuzzIniReader: %s (section [%s], key [%s])\n", lpWhat, refSection.c_str(), refKey.c_str());
    abort();
}

// Carriage return is not a blank here. That is why ModelLine handles it separately, after
// trimming.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Text made only of blanks gives the empty string: the first loop runs up to last, and the second
// then has nothing left to do.
std::string Trimmed(const std::string& refText)
{
    std::size_t first = 0;
    std::size_t last = refText.size();
    while (first < last && IsBlank(refText[first]))
    {
        ++first;
    }
    while (last > first && IsBlank(refText[last - 1]))
    {
        --last;
    }
    return refText.substr(first, last - first);
}

// Section names and keys the input could define, raw and trimmed; bounded so
// one input costs at most a few thousand look-ups.
void CollectNames(const uint8_t* lpData, std::size_t nSize, std::set<std::string>& refSections,
                  std::set<std::string>& refKeys)
{
    // With the seeded names counted in, each set ends with at most 24 entries, so the cross
    // product in the entry point is at most 24 * 24 = 576 pairs.
    constexpr std::size_t kMaxNames = 24;
    const std::string text(reinterpret_cast<const char*>(lpData), nSize);
    std::size_t start = 0;
    while (start <= text.size() && (refSections.size() < kMaxNames || refKeys.size() < kMaxNames))
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // Comments and line order are ignored on purpose of this scan being loose: a name picked
        // up from behind a '#' is simply looked up and expected to be absent. An unclosed '['
        // takes the rest of the line as the name.
        const std::size_t open = line.find('[');
        if (open != std::string::npos && refSections.size() < kMaxNames)
        {
            const std::size_t close = line.find(']', open + 1);
            refSections.insert(line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
        }
        const std::size_t equals = line.find('=');
        // The raw and the trimmed form go in together, so room for two is required first. The raw
        // form, such as "a " from "a =1", checks that look-ups don't trim the name they are asked
        // for.
        if (equals != std::string::npos && refKeys.size() + 2 <= kMaxNames)
        {
            refKeys.insert(line.substr(0, equals));
            refKeys.insert(Trimmed(line.substr(0, equals)));
        }
        start = end + 1;
    }
}

// Needs no model: it holds the look-ups of one name pair against each other and against strtoll.
// Presence is found out by asking twice with different defaults, because a single answer equal to
// the default could also be a stored value.
void CheckLookups(Kest_J62::CIniReader& refReader, const std::string& refSection, const std::string& refKey)
{
    const char* lpSection = refSection.c_str();
    const char* lpKey = refKey.c_str();
    const std::string first = refReader.ReadString(lpSection, lpKey, "\x01" "default");
    const std::string second = refReader.ReadString(lpSection, lpKey, "");
    // Absent means both defaults came back. A key stored with an empty value still counts as
    // present, since the first answer is then empty and not the marker.
    const bool present = first != "\x01" "default" || second != "";
    if (present && first != second)
    {
        Fail("ReadString depends on the default of a present key", refSection, refKey);
    }
    if (refReader.HasKey(lpSection, lpKey) != present)
    {
        Fail("HasKey differs from the look-ups", refSection, refKey);
    }
    if (!present)
    {
        // The defaults are non-zero, so a reader that answered 0 for an absent key would be
        // caught.
        if (refReader.ReadInt32(lpSection, lpKey, -7) != -7 || refReader.ReadUInt16(lpSection, lpKey, 7) != 7 ||
            refReader.ReadInt64(lpSection, lpKey, -77) != -77 || refReader.ReadUInt32(lpSection, lpKey, 77u) != 77u)
        {
            Fail("a numeric look-up of an absent key ignores its default", refSection, refKey);
        }
        return;
    }
    // Only the front is tested. A value may end in a blank: "v \r" is trimmed while the carriage
    // return still shields the space, and removing the return leaves "v ".
    if (!first.empty() && IsBlank(first[0]))
    {
        Fail("a value starts with a blank", refSection, refKey);
    }
    if (first.find('\n') != std::string::npos)
    {
        Fail("a value holds a line feed", refSection, refKey);
    }

    errno = 0;
    const long long expected = strtoll(first.c_str(), nullptr, 10);
    const int64_t wide = refReader.ReadInt64(lpSection, lpKey, -77);
    if (wide != expected)
    {
        Fail("ReadInt64 differs from strtoll", refSection, refKey);
    }
    const uint64_t bits = static_cast<uint64_t>(wide);
    // Narrow reads wrap and do not saturate. A stored 70000 must read as 70000 - 65536 = 4464
    // through ReadUInt16, and -1 as 65535. Going through unsigned types keeps the truncation well
    // defined.
    if (refReader.ReadInt32(lpSection, lpKey, -7) != static_cast<int32_t>(static_cast<uint32_t>(bits)) ||
        refReader.ReadUInt32(lpSection, lpKey, 77u) != static_cast<uint32_t>(bits) ||
        refReader.ReadUInt16(lpSection, lpKey, 7) != static_cast<uint16_t>(bits))
    {
        Fail("a narrow look-up is not the low bits of the 64-bit value", refSection, refKey);
    }
}

// The reference reader.
typedef std::map<std::string, std::map<std::string, std::string>> CModel;

// Interprets one line and returns whether ModelRead must act on it. A header changes only section
// and leaves key and value as they were, so the caller has to pass those in empty. The section
// stays in force for the lines that follow.
bool ModelLine(const std::string& line, std::string& section, std::string& key, std::string& value)
{
    if (line.empty())
    {
        return false;
    }
    std::size_t contentEnd = line.size();
    const std::size_t hash = line.find('#');
    // A '#' in the first column drops the whole line, while a later one only ends the value. With
    // " # a=1" the '=' lies past contentEnd, so that line is dropped too.
    if (hash == 0)
    {
        return false;
    }
    if (hash != std::string::npos)
    {
        contentEnd = hash;
    }
    const std::size_t open = line.find('[');
    // This test comes before the key test and does not look at contentEnd, so "a=1 # [x]" opens
    // section x and stores no key. If the only ']' stands before the '[', as in "][", the section
    // name becomes empty.
    if (open != std::string::npos && line.find(']') != std::string::npos)
    {
        const std::size_t close = line.find(']', open + 1);
        section = close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
        return true;
    }
    // The first '=' splits the line, so "a=b=c" gives key a with value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals >= contentEnd)
    {
        return false;
    }
    key = Trimmed(line.substr(0, equals));
    if (key.empty())
    {
        return false;
    }
    value = Trimmed(line.substr(equals + 1, contentEnd - equals - 1));
    const std::size_t cr = value.find('\r');
    // Only the first carriage return goes, and not one at index 0: dropping it from "\r x" would
    // leave a value that starts with a blank, which CheckLookups rejects.
    if (cr != std::string::npos && cr > 0)
    {
        value.erase(cr, 1);
    }
    return true;
}

// Builds the expected contents from the same bytes that were written to the file. There is one
// running keyMap for all sections, and it is emptied only when a section name is seen for the
// first time, not at every header.
CModel ModelRead(const uint8_t* lpData, std::size_t nSize)
{
    CModel model;
    std::istringstream text(std::string(reinterpret_cast<const char*>(lpData), nSize));
    std::string line;
    std::string section;
    std::string key;
    std::string value;
    std::map<std::string, std::string> keyMap;
    while (std::getline(text, line))
    {
        if (ModelLine(line, section, key, value))
        {
            // The line that first brings a section into being stores no key, even if it is a key
            // line: with "a=1" then "b=2" and no header, section "" ends up holding only b.
            auto found = model.find(section);
            if (found == model.end())
            {
                keyMap.clear();
                model[section] = std::map<std::string, std::string>();
            }
            else
            {
                // A repeated header arrives here with an empty key and stores it as an entry. The
                // copy replaces the section's whole map: "[a]", "x=1", "[b]", "y=2", "[a]" leaves
                // section a with y and the empty key, and without x. Merging into the section's
                // own map instead would change the expected answers.
                keyMap[key] = value;
                found->second = keyMap;
            }
        }
        // Without this, a repeated header would store the previous line's key and value again in
        // place of the empty key.
        key.clear();
        value.clear();
    }
    return model;
}

// Present and equal, or absent in both. Names holding a NUL byte cannot be
// asked for through the C-string look-ups.
void CheckAgainstModel(const Kest_J62::CIniReader& refReader, const CModel& refModel, const std::string& refSection,
                       const std::string& refKey)
{
    if (refSection.find('\0') != std::string::npos || refKey.find('\0') != std::string::npos)
    {
        return;
    }
    const std::string_view first = refReader.ReadStringView(refSection.c_str(), refKey.c_str(), "\x01" "a");
    const std::string_view second = refReader.ReadStringView(refSection.c_str(), refKey.c_str(), "\x01" "b");
    // The two defaults differ, so equal answers can only come from a stored value, even one that
    // happens to equal either default.
    const bool present = first == second;
    if (refReader.HasKey(refSection.c_str(), refKey.c_str()) != present)
    {
        Fail("HasKey differs from ReadStringView", refSection, refKey);
    }
    const auto section = refModel.find(refSection);
    const bool expected = section != refModel.end() && section->second.count(refKey) != 0;
    if (present != expected)
    {
        Fail(expected ? "a key of the reference reader is absent" : "a key absent from the reference reader is present",
             refSection, refKey);
    }
    // The iterator is valid here: present now equals expected, and expected is true only when the
    // section was found. The view in first is also used after further look-ups, so it must stay
    // valid across them.
    if (present && first != section->second.at(refKey))
    {
        Fail("a value differs from the reference reader's", refSection, refKey);
    }
    if (refReader.ReadString(refSection.c_str(), refKey.c_str(), "\x01" "a") != first)
    {
        Fail("ReadString differs from ReadStringView", refSection, refKey);
    }
}

// The enumeration lists exactly the reference reader's sections, and for
// each section it can be asked for (no NUL in the name) exactly its keys, the
// last value of each; the empty key a re-entered header stores is not listed.
void CheckEnumeration(const Kest_J62::CIniReader& refReader, const CModel& refModel)
{
    std::set<std::string> sections;
    refReader.ForEachSection([&](std::string_view name) {
        if (!sections.insert(std::string(name)).second)
        {
            Fail("ForEachSection lists a section twice", std::string(name), "");
        }
    });
    for (const auto& section : refModel)
    {
        if (sections.count(section.first) == 0)
        {
            Fail("ForEachSection leaves out a section", section.first, "");
        }
    }
    // Every model section was found in the listed set above, so equal sizes prove that the two
    // sets are the same.
    if (sections.size() != refModel.size())
    {
        Fail("ForEachSection lists a section the reference reader lacks", "", "");
    }
    for (const auto& section : refModel)
    {
        if (section.first.find('\0') != std::string::npos)
        {
            continue;
        }
        std::map<std::string, std::string> listed;
        refReader.ForEachKey(section.first.c_str(), [&](std::string_view key, std::string_view value) {
            if (key.empty())
            {
                Fail("ForEachKey lists the empty key", section.first, "");
            }
            // A key handed out more than once is not an error here; the last value given is the
            // one compared.
            listed[std::string(key)] = std::string(value);
        });
        std::map<std::string, std::string> expected = section.second;
        expected.erase(std::string());
        if (listed != expected)
        {
            Fail("ForEachKey differs from the reference reader", section.first, "");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* lpTmp = getenv("TMPDIR");
    std::string pattern = std::string(lpTmp != nullptr && *lpTmp != '\0' ? lpTmp : "/tmp") + "/kest-fuzz-ini.XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
    {
        perror("mkstemp");
        abort();
    }
    close(fd);
    g_path = name.data();
    // Exit handlers do not run on abort(), so after a failed check the file stays on disk with the
    // input that caused it.
    atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize)
{
    // Opening with "wb" truncates, so a shorter input leaves no tail of the previous one. The
    // fclose result is tested as well because buffered data may reach the file only then.
    FILE* file = fopen(g_path.c_str(), "wb");
    if (file == nullptr || fwrite(lpData, 1, nSize, file) != nSize || fclose(file) != 0)
    {
        perror("writing the configuration file");
        abort();
    }

    Kest_J62::CIniReader reader;
    if (!reader.ReadConfig(g_path))
    {
        Fail("ReadConfig refused a readable file", "", "");
    }

    // The empty section name is seeded because keys ahead of any header belong to it.
    std::set<std::string> sections{"config", ""};
    std::set<std::string> keys{"log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr", ""};
    CollectNames(lpData, nSize, sections, keys);
    const CModel model = ModelRead(lpData, nSize);
    for (const std::string& section : sections)
    {
        for (const std::string& key : keys)
        {
            CheckLookups(reader, section, key);
            CheckAgainstModel(reader, model, section, key);
        }
    }
    // Every pair the reference reader holds, whatever the names collected.
    std::size_t checked = 0;
    for (const auto& section : model)
    {
        for (const auto& entry : section.second)
        {
            // The count runs across all sections, and the break leaves only the inner loop. Once
            // 4096 pairs are checked, each later section stops at its first entry.
            if (++checked > 4096)
            {
                break;
            }
            CheckAgainstModel(reader, model, section.first, entry.first);
        }
    }

    CheckEnumeration(reader, model);

    // Reading the same file again replaces what was read and must agree.
    std::vector<std::string> before;
    for (const std::string& key : keys)
    {
        // The "\x01" default lets a key that vanishes or appears on the second read show up as a
        // difference. Answers are matched by position, which works because keys is not changed
        // between the two loops.
        before.push_back(reader.ReadString("config", key.c_str(), "\x01"));
    }
    reader.ReadConfig(g_path);
    std::size_t i = 0;
    for (const std::string& key : keys)
    {
        if (reader.ReadString("config", key.c_str(), "\x01") != before[i++])
        {
            Fail("a second read of the same file disagrees", "config", key);
        }
    }
    return 0;
}
