// Ring names unique to one test, and the files they name removed again.
// Every test runs with a /dev/shm of its own (tests/netns-run), so the names
// only keep the rings of one test apart. Header-only.
#ifndef KEST_TEST_RING_FILES_H
#define KEST_TEST_RING_FILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KestGfexRing.h"
#include "TestSupport.h"

namespace KestTest
{

// "kest-test-<pid>-<n>-<tag>".
inline std::string UniqueRingName(const std::string& refTag)
{
    static int s_count = 0;
    return "kest-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_count) + "-" + refTag;
}

// The rings' folder without its final '/'.
inline std::string RingFolder()
{
    const std::string dir = KEST_GFEX_RING_DIR;
    return dir.substr(0, dir.size() - 1);
}

inline std::string RingFilePath(const std::string& refName)
{
    return KEST_GFEX_RING_DIR + refName;
}

// Removes the ring at refPath (in the rings' folder), its readers folder and
// the temporary files of a publisher of it.
inline void RemoveRingFiles(const std::string& refPath)
{
    const std::string readers = refPath + KEST_GFEX_RING_READERS_SUFFIX;
    ::unlink(refPath.c_str());
    for (const std::string& refEntry : ListDir(readers.c_str(), "[^.].*"))
    {
        ::unlink((readers + "/" + refEntry).c_str());
    }
    ::rmdir(readers.c_str());
    const std::string name = refPath.substr(refPath.rfind('/') + 1);
    for (const std::string& refTemp : ListDir(RingFolder().c_str(), "\\." + RegexEscape(name) + "\\..*"))
    {
        ::unlink((RingFolder() + "/" + refTemp).c_str());
    }
}

// Owns a ring name: removes its ring, its readers folder and any temporary
// file of a publisher of it when it goes.
class CRingName
{
public:
    explicit CRingName(const std::string& refTag) : m_name(UniqueRingName(refTag)) { Remove(); }
    ~CRingName() { Remove(); }

    const std::string& Name() const { return m_name; }
    const char* c_str() const { return m_name.c_str(); }
    std::string Path() const { return RingFilePath(m_name); }
    std::string ReadersPath() const { return RingFilePath(m_name) + KEST_GFEX_RING_READERS_SUFFIX; }

    void Remove() const { RemoveRingFiles(Path()); }
    // Temporary files of a publisher of this name still there.
    std::vector<std::string> Temporaries() const
    {
        return ListDir(RingFolder().c_str(), "\\." + RegexEscape(m_name) + "\\..*");
    }
    // The readers' entry files.
    std::vector<std::string> Entries() const { return ListDir(ReadersPath().c_str(), "[^.].*"); }

private:
    CRingName(const CRingName&) = delete;
    CRingName& operator=(const CRingName&) = delete;

    std::string m_name;
};

} // namespace KestTest

#endif // KEST_TEST_RING_FILES_H
