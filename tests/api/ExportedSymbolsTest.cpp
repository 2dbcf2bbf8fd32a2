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

TEST(ExportedSymbols, OnlyTheFactoryPairAndTheInterfaceTypeLeave)
{
    const std::set<std::string> allowed = {
        "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv",
        "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_",
        "_ZTV17CKestNetGfexMdApi",
        "_ZTI17CKestNetGfexMdApi",
        "_ZTS17CKestNetGfexMdApi",
        "KEST_GFEX_MD_1", // the version node
    };
    std::istringstream lines(RunCommand("nm -D --defined-only '" KEST_LIB "'"));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line))
    {
        // "<address> <type> <name>[@@version]"
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        fields >> address >> type >> name;
        name = name.substr(0, name.find('@'));
        EXPECT_TRUE(allowed.count(name) == 1) << "exported: " << line;
        seen.insert(name);
    }
    EXPECT_EQ(seen.count("_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv"), 1u);
    EXPECT_EQ(seen.count("_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_"), 1u);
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
