// Hosts of three releases on the current shared object, and the pairings
// the dynamic loader must refuse: this release's host on any older library.
//
// The 1.1 hosts are built from the 1.1 headers kept in v1.1/ and linked
// against stand-ins of the 1.1 library (with the 1.1 version script, or
// without any version information); the 1.3 host from the 1.3 header kept
// in v1.3/, this release's host from the current one, both against the
// current library. A third stand-in has the version nodes of 1.2 and 1.3.
// Each runs as a child with LD_LIBRARY_PATH naming the library it is to
// load (none of them has a run path of its own), inside this test's network
// namespace.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>

#include "TestSupport.h"

namespace
{

struct CRun
{
    int m_status = -1; // exit status, or -1 when it did not exit
    std::string m_output;
};

CRun RunCommand(const std::string& refCommand)
{
    CRun run;
    FILE* lpPipe = popen((refCommand + " 2>&1").c_str(), "r");
    if (lpPipe == nullptr)
    {
        return run;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), lpPipe)) > 0)
    {
        run.m_output.append(chunk, n);
    }
    const int status = pclose(lpPipe);
    run.m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The version nodes refHost needs of libkest_gfex_md.so.1, as readelf -V
// lists them under that file in .gnu.version_r, in name order.
std::string NeededVersions(const std::string& refHost)
{
    const std::string text = RunCommand("readelf -V '" + refHost + "'").m_output;
    const std::size_t section = text.find(".gnu.version_r");
    if (section == std::string::npos)
    {
        return "";
    }
    const std::size_t file = text.find("File: libkest_gfex_md.so.1", section);
    if (file == std::string::npos)
    {
        return "";
    }
    std::set<std::string> names;
    std::size_t at = text.find('\n', file);
    // The entries of that file follow until the next "File:" or the end.
    const std::size_t next = text.find("File:", at);
    while (true)
    {
        const std::size_t name = text.find("Name: ", at);
        if (name == std::string::npos || (next != std::string::npos && name > next))
        {
            break;
        }
        const std::size_t end = text.find_first_of(" \n", name + 6);
        names.insert(text.substr(name + 6, end - name - 6));
        at = end;
    }
    std::string needed;
    for (const std::string& refName : names)
    {
        needed += (needed.empty() ? "" : " ") + refName;
    }
    return needed;
}

struct CHostCase
{
    const char* m_name;
    const char* m_host;
    const char* m_libraryDir;
    int m_status;
    const char* m_output; // a part of what it prints
    // Refused before any of its code ran: every line is the loader's.
    bool m_refusedByTheLoader = false;
};

void PrintTo(const CHostCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CApiVersionsTest : public testing::TestWithParam<CHostCase>
{
};

TEST_P(CApiVersionsTest, HostRunsOrIsRefused)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    const CHostCase& refCase = GetParam();
    KestTest::CReceiverConfig config("239.30.12.1", 33012);
    config.m_cpuCore = "-1";
    ASSERT_FALSE(config.Write("md.ini").empty());
    const CRun run = RunCommand(std::string("LD_LIBRARY_PATH='") + refCase.m_libraryDir + "' '" + refCase.m_host +
                                "' md.ini 239.30.12.1 33012");
    EXPECT_EQ(run.m_status, refCase.m_status) << run.m_output;
    EXPECT_NE(run.m_output.find(refCase.m_output), std::string::npos) << run.m_output;
    if (refCase.m_refusedByTheLoader)
    {
        for (const std::string& refLine : KestTest::SplitLines(run.m_output))
        {
            EXPECT_EQ(refLine.rfind(std::string(refCase.m_host) + ": ", 0), 0u) << "a line of the host: " << refLine;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CApiVersionsTest,
    testing::Values(CHostCase{"Host11", KEST_HOST11, KEST_LIB_DIR, 0, "records 1"},
                    CHostCase{"Host11Unversioned", KEST_HOST11_UNVERSIONED, KEST_LIB_DIR, 0, "records 1"},
                    CHostCase{"Host11Double", KEST_HOST11_DOUBLE, KEST_LIB_DIR, 0, "double ok"},
                    CHostCase{"Host13", KEST_HOST13, KEST_LIB_DIR, 0, "host12 ok, built from the 1.3 header"},
                    CHostCase{"Host14", KEST_HOST12, KEST_LIB_DIR, 0, "host12 ok, built from the 1.4 header"},
                    // The loader's own refusal (its fatal error exits 1) before
                    // any code of the host runs.
                    CHostCase{"Host14On11Library", KEST_HOST12, KEST_LIB11_DIR, 1,
                              "version `KEST_GFEX_MD_1.2' not found (required by", true},
                    CHostCase{"Host14On13Library", KEST_HOST12, KEST_LIB13_DIR, 1,
                              "version `KEST_GFEX_MD_1.4' not found (required by", true},
                    // A library without version nodes checks none (the loader
                    // only warns); the data reference of the 1.4 header is
                    // bound at load all the same, and fails (exit 127).
                    CHostCase{"Host14OnUnversioned11Library", KEST_HOST12, KEST_LIB11_UNVERSIONED_DIR, 127,
                              "undefined symbol: KestGfexMdInterface_1_4", true}),
    [](const testing::TestParamInfo<CHostCase>& refInfo) { return std::string(refInfo.param.m_name); });

TEST(ApiVersions, EachHostNeedsTheNodeOfItsRelease)
{
    EXPECT_EQ(NeededVersions(KEST_HOST12), "KEST_GFEX_MD_1.2 KEST_GFEX_MD_1.4");
    EXPECT_EQ(NeededVersions(KEST_HOST13), "KEST_GFEX_MD_1.2");
    EXPECT_EQ(NeededVersions(KEST_HOST11), "KEST_GFEX_MD_1");
    EXPECT_EQ(NeededVersions(KEST_HOST11_DOUBLE), "KEST_GFEX_MD_1");
    // Linked without version information: it binds to the library's oldest
    // node, the one a 1.1 host expects.
    EXPECT_EQ(NeededVersions(KEST_HOST11_UNVERSIONED), "");
}

} // namespace
