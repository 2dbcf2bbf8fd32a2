// Ring names unique to one test, and the files they name removed again:
// /dev/shm is shared with every other process of the machine, namespaces or
// not, so a test never leaves a ring behind. Header-only.
#ifndef KEST_TEST_RING_FILES_H
#define KEST_TEST_RING_FILES_H

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace KestTest
{

// "kest-test-<run>-<pid>-<n>-<tag>": the run id of netns-run tells apart
// processes of different namespaces whose pids repeat.
inline std::string UniqueRingName(const std::string& refTag)
{
    static int s_count = 0;
    const char* lpRun = getenv("KEST_NETNS_ID");
    return "kest-test-" + std::string(lpRun != nullptr ? lpRun : "x") + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++s_count) + "-" + refTag;
}

inline std::string RingFilePath(const std::string& refName)
{
    return "/dev/shm/" + refName;
}

// Owns a ring name: removes its ring, its readers file and any temporary
// file of a publisher of it when it goes.
class CRingName
{
public:
    explicit CRingName(const std::string& refTag) : m_name(UniqueRingName(refTag)) { Remove(); }
    ~CRingName() { Remove(); }

    const std::string& Name() const { return m_name; }
    const char* c_str() const { return m_name.c_str(); }
    std::string Path() const { return RingFilePath(m_name); }
    std::string ReadersPath() const { return RingFilePath(m_name) + ".readers"; }

    void Remove() const
    {
        ::unlink(Path().c_str());
        ::unlink(ReadersPath().c_str());
        for (const std::string& refTemp : ListDir("/dev/shm", "\\." + RegexEscape(m_name) + "\\..*"))
        {
            ::unlink(("/dev/shm/" + refTemp).c_str());
        }
    }
    // Temporary files of a publisher of this name still there.
    std::vector<std::string> Temporaries() const
    {
        return ListDir("/dev/shm", "\\." + RegexEscape(m_name) + "\\..*");
    }

private:
    CRingName(const CRingName&) = delete;
    CRingName& operator=(const CRingName&) = delete;

    std::string m_name;
};

} // namespace KestTest

#endif // KEST_TEST_RING_FILES_H
