// What the built shared object shows a host: its defined dynamic symbols,
// its soname and its flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{

std::string RunCommand(const std::string& refCommand)
{
    std::string out;
    FILE* lpPipe = popen(refCommand.c_str(), "r");
    if (lpPipe == nullptr)
    {
        return out;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), lpPipe)) > 0)
    {
        out.append(chunk, n);
    }
    EXPECT_EQ(pclose(lpPipe), 0) << refCommand;
    return out;
}

// Every defined dynamic symbol with its version: "name@@NODE" for a default
// version, "name@NODE" for one only an older host binds to.
std::set<std::string> ExportedSymbols()
{
    std::istringstream lines(RunCommand("nm -D --defined-only '" KEST_LIB "'"));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line))
    {
        // "<address> <type> <name>[@[@]version]"
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        fields >> address >> type >> name;
        seen.insert(name);
    }
    return seen;
}

TEST(ExportedSymbols, OnlyTheFactoryPairTheInterfaceTypeAndTheReleaseObjectLeave)
{
    // The vtable stays inside in every build type: a host deriving from the
    // interface emits its own.
    const std::set<std::string> expected = {
        "KEST_GFEX_MD_1",
        "KEST_GFEX_MD_1.2",
        "KEST_GFEX_MD_1.4",
        "KestGfexMdInterface_1_4@@KEST_GFEX_MD_1.4",
        "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv@@KEST_GFEX_MD_1.2",
        "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_@@KEST_GFEX_MD_1.2",
        "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv@KEST_GFEX_MD_1",
        "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_@KEST_GFEX_MD_1",
        "_ZTI17CKestNetGfexMdApi@@KEST_GFEX_MD_1",
        "_ZTS17CKestNetGfexMdApi@@KEST_GFEX_MD_1",
    };
    const std::set<std::string> seen = ExportedSymbols();
    for (const std::string& refName : seen)
    {
        EXPECT_EQ(expected.count(refName), 1u) << "exported: " << refName;
    }
    for (const std::string& refName : expected)
    {
        EXPECT_EQ(seen.count(refName), 1u) << "missing: " << refName;
    }
}

TEST(ExportedSymbols, TheVersionNodesChainTheReleases)
{
    // The 1.2 node inherits the 1.1 node, which is the library's first.
    const std::string definitions = RunCommand("readelf -V '" KEST_LIB "'");
    const std::size_t section = definitions.find(".gnu.version_d");
    ASSERT_NE(section, std::string::npos) << definitions;
    const std::size_t first = definitions.find("Name: KEST_GFEX_MD_1\n", section);
    const std::size_t second = definitions.find("Name: KEST_GFEX_MD_1.2", section);
    EXPECT_NE(first, std::string::npos) << definitions;
    EXPECT_NE(second, std::string::npos) << definitions;
    EXPECT_LT(first, second) << definitions;
    EXPECT_NE(definitions.find("Parent 1: KEST_GFEX_MD_1\n", second), std::string::npos) << definitions;
    // The 1.4 node, the release object's, inherits the 1.2 node.
    const std::size_t third = definitions.find("Name: KEST_GFEX_MD_1.4", section);
    EXPECT_NE(third, std::string::npos) << definitions;
    EXPECT_LT(second, third) << definitions;
    EXPECT_NE(definitions.find("Parent 1: KEST_GFEX_MD_1.2\n", third), std::string::npos) << definitions;
}

TEST(ExportedSymbols, NeedsOnlyTheCAndCxxRuntimes)
{
    // The xdp mode uses the kernel's interfaces directly: no BPF or XDP
    // library may become a dependency of every host. Sanitizer builds add
    // their runtime.
    const std::regex allowed("lib(stdc\\+\\+\\.so\\.6|c\\.so\\.6|m\\.so\\.6|gcc_s\\.so\\.1|"
                             "(a|t|ub)san\\.so\\.[0-9]+)");
    std::istringstream lines(RunCommand("readelf -d '" KEST_LIB "'"));
    std::string line;
    std::size_t needed = 0;
    while (std::getline(lines, line))
    {
        const std::size_t open = line.find("Shared library: [");
        if (line.find("(NEEDED)") == std::string::npos || open == std::string::npos)
        {
            continue;
        }
        const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
        EXPECT_TRUE(std::regex_match(name, allowed)) << "needed: " << name;
        ++needed;
    }
    EXPECT_GE(needed, 1u);
}

TEST(ExportedSymbols, VersionedSonameAndNeverUnloaded)
{
    const std::string dynamic = RunCommand("readelf -d '" KEST_LIB "'");
    EXPECT_NE(dynamic.find("Library soname: [libkest_gfex_md.so.1]"), std::string::npos) << dynamic;
    // The signal handlers stay installed after a dlclose; their code must
    // stay mapped.
    EXPECT_NE(dynamic.find("NODELETE"), std::string::npos) << dynamic;
}

} // namespace
