// kest_xdp_embed OBJECT HEADER: turns the clang-built XDP program into a C++
// header the library compiles in, so that loading it needs no BPF library at
// run time. The header holds the program's instructions as they stand in the
// object's "xdp" section, the relocations the loader must apply (the socket
// map and the read-only variables, each by instruction index), the size of
// the read-only data with the offsets of the group, the port and the stamp
// switch in it, and
// the licence. Anything else in the object (another map, writable data, a
// call to another function) fails the build: the loader would not know it.
#include <elf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// Returns 1 so that main can leave with "return Fail(...)" and the build sees a non-zero exit
// status. The detail follows a colon, and an empty one drops the colon as well.
int Fail(const char* lpWhat, const std::string& refDetail = std::string())
{
    std::fprintf(stderr, "kest_xdp_embed: %s%s%s\n", lpWhat, refDetail.empty() ? "" : ": ", refDetail.c_str());
    return 1;
}

// Holds the whole object file and reads its ELF structures in place. The references it returns
// point into bytes, which must not change while they are in use. Header and Section check nothing
// themselves: main tests the file size and the section table with Fits before it relies on them.
struct CObject
{
    std::vector<char> bytes;

    // Compares by subtraction so that a huge offset or size cannot wrap round. In a file of 100
    // bytes, offset 96 with size 8 fails because 8 is more than the 4 left; the first test keeps
    // the subtraction from going below zero.
    bool Fits(uint64_t nOffset, uint64_t nSize) const { return nOffset <= bytes.size() && nSize <= bytes.size() - nOffset; }
    const Elf64_Ehdr& Header() const { return *reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
    const Elf64_Shdr& Section(uint32_t nIndex) const
    {
        return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + Header().e_shoff)[nIndex];
    }
    // Section names are stored as offsets into the string table section that e_shstrndx selects.
    std::string SectionName(uint32_t nIndex) const
    {
        const Elf64_Shdr& refNames = Section(Header().e_shstrndx);
        return std::string(bytes.data() + refNames.sh_offset + Section(nIndex).sh_name);
    }
};

} // namespace

// Works in order: check the file's layout, find the sections and variables, translate the
// relocations, build the header text in memory, and write it last. Later steps cast into the
// file's bytes on the strength of the earlier checks, so those must stay first.
int main(int argc, char** argv)
{
    if (argc != 3)
    {
        return Fail("usage: kest_xdp_embed OBJECT HEADER");
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        return Fail("cannot open", argv[1]);
    }
    CObject object;
    object.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The size test comes first, as the others read the header. The byte order matters because
    // fields are used as they stand, with no swapping.
    if (!object.Fits(0, sizeof(Elf64_Ehdr)) || std::memcmp(object.bytes.data(), ELFMAG, SELFMAG) != 0 ||
        object.Header().e_ident[EI_CLASS] != ELFCLASS64 || object.Header().e_ident[EI_DATA] != ELFDATA2LSB ||
        object.Header().e_machine != EM_BPF)
    {
        return Fail("not a little-endian 64-bit BPF object", argv[1]);
    }
    const Elf64_Ehdr& refHeader = object.Header();
    // Section indexes the table as an array of Elf64_Shdr, so another entry size would misplace
    // each entry after the first.
    if (refHeader.e_shentsize != sizeof(Elf64_Shdr) ||
        !object.Fits(refHeader.e_shoff, uint64_t(refHeader.e_shnum) * sizeof(Elf64_Shdr)) ||
        refHeader.e_shstrndx >= refHeader.e_shnum)
    {
        return Fail("bad section table", argv[1]);
    }
    for (uint32_t i = 0; i < refHeader.e_shnum; ++i)
    {
        const Elf64_Shdr& refSection = object.Section(i);
        // A SHT_NOBITS section, such as .bss, takes no room in the file, so its size says nothing
        // about the bytes present.
        if (refSection.sh_type != SHT_NOBITS && !object.Fits(refSection.sh_offset, refSection.sh_size))
        {
            return Fail("section outside the file", argv[1]);
        }
    }

    // Here -1 means not found. Index 0 is the reserved null section of ELF, which is why the
    // search starts at 1.
    int32_t progIndex = -1;
    int32_t relIndex = -1;
    int32_t symIndex = -1;
    int32_t rodataIndex = -1;
    int32_t mapsIndex = -1;
    int32_t licenseIndex = -1;
    for (uint32_t i = 1; i < refHeader.e_shnum; ++i)
    {
        const std::string name = object.SectionName(i);
        const Elf64_Shdr& refSection = object.Section(i);
        if (name == "xdp")
        {
            progIndex = static_cast<int32_t>(i);
        }
        else if (name == ".relxdp")
        {
            // Has to be matched before the ".rel" prefix test below, which would refuse it.
            relIndex = static_cast<int32_t>(i);
        }
        else if (refSection.sh_type == SHT_SYMTAB)
        {
            symIndex = static_cast<int32_t>(i);
        }
        else if (name == ".rodata")
        {
            rodataIndex = static_cast<int32_t>(i);
        }
        else if (name == ".maps")
        {
            mapsIndex = static_cast<int32_t>(i);
        }
        else if (name == "license")
        {
            licenseIndex = static_cast<int32_t>(i);
        }
        else if ((name == ".data" || name == ".bss" || name.rfind(".rel", 0) == 0) && refSection.sh_size != 0)
        {
            // rfind with position 0 matches at the start of the name alone, so ".rel.text" is
            // refused and "x.rel" is not. Empty sections pass, as they hold nothing to load.
            return Fail("the loader knows no such section", name);
        }
        else if (name == ".text" && refSection.sh_size != 0)
        {
            return Fail("the program calls other functions; the loader takes one function only");
        }
    }
    // .relxdp is not required here; an object without it ends at the empty relocation list further
    // down.
    if (progIndex < 0 || symIndex < 0 || rodataIndex < 0 || mapsIndex < 0 || licenseIndex < 0)
    {
        return Fail("the object lacks one of the sections xdp, .symtab, .rodata, .maps, license");
    }
    const Elf64_Shdr& refProg = object.Section(progIndex);
    const Elf64_Shdr& refSyms = object.Section(symIndex);
    // A BPF instruction slot is 8 bytes, so any other multiple means a damaged program. sh_link of
    // the symbol table gives the section that holds the symbols' names.
    if (refProg.sh_size == 0 || refProg.sh_size % 8 != 0 || refSyms.sh_entsize != sizeof(Elf64_Sym) ||
        refSyms.sh_link >= refHeader.e_shnum)
    {
        return Fail("bad program or symbol table section");
    }
    const Elf64_Sym* lpSyms = reinterpret_cast<const Elf64_Sym*>(object.bytes.data() + refSyms.sh_offset);
    const std::size_t symCount = refSyms.sh_size / sizeof(Elf64_Sym);
    const char* lpSymNames = object.bytes.data() + object.Section(refSyms.sh_link).sh_offset;

    // Signed, with -1 for missing, because 0 is a valid offset: the first variable in .rodata sits
    // there.
    int64_t groupOffset = -1;
    int64_t portOffset = -1;
    int64_t stampOffset = -1;
    for (std::size_t i = 0; i < symCount; ++i)
    {
        const std::string name = lpSymNames + lpSyms[i].st_name;
        // The size is part of the match, so a variable whose type changed width counts as missing
        // and stops the build. In a relocatable object st_value is the offset within the section.
        if (lpSyms[i].st_shndx == rodataIndex && name == "kest_group" && lpSyms[i].st_size == 4)
        {
            groupOffset = static_cast<int64_t>(lpSyms[i].st_value);
        }
        else if (lpSyms[i].st_shndx == rodataIndex && name == "kest_port" && lpSyms[i].st_size == 2)
        {
            portOffset = static_cast<int64_t>(lpSyms[i].st_value);
        }
        else if (lpSyms[i].st_shndx == rodataIndex && name == "kest_stamp" && lpSyms[i].st_size == 4)
        {
            stampOffset = static_cast<int64_t>(lpSyms[i].st_value);
        }
    }
    if (groupOffset < 0 || portOffset < 0 || stampOffset < 0)
    {
        return Fail("the read-only data lacks kest_group (4 bytes), kest_port (2 bytes) or kest_stamp (4 bytes)");
    }

    // Copied to words to be picked apart: the lowest byte is the opcode and the upper 32 bits are
    // the immediate.
    std::vector<uint64_t> insns(refProg.sh_size / 8);
    std::memcpy(insns.data(), object.bytes.data() + refProg.sh_offset, refProg.sh_size);

    std::string relocations;
    if (relIndex >= 0)
    {
        const Elf64_Shdr& refRel = object.Section(relIndex);
        // sh_info names the section the relocations apply to, which must be the program.
        if (refRel.sh_type != SHT_REL || refRel.sh_entsize != sizeof(Elf64_Rel) ||
            refRel.sh_info != static_cast<uint32_t>(progIndex))
        {
            return Fail("bad relocation section of the program");
        }
        const Elf64_Rel* lpRels = reinterpret_cast<const Elf64_Rel*>(object.bytes.data() + refRel.sh_offset);
        for (std::size_t i = 0; i < refRel.sh_size / sizeof(Elf64_Rel); ++i)
        {
            // r_offset counts bytes, so 24 means instruction 3. The 64-bit load takes two slots,
            // hence the test on index + 1: among 10 slots, index 8 passes and index 9 is refused.
            const uint64_t index = lpRels[i].r_offset / 8;
            const uint32_t sym = static_cast<uint32_t>(ELF64_R_SYM(lpRels[i].r_info));
            // R_BPF_64_64: the immediate of a 16-byte load of a map or of a
            // data address.
            if (ELF64_R_TYPE(lpRels[i].r_info) != 1 || lpRels[i].r_offset % 8 != 0 || index + 1 >= insns.size() ||
                sym >= symCount)
            {
                return Fail("a relocation the loader cannot apply");
            }
            const uint8_t opcode = static_cast<uint8_t>(insns[index] & 0xFF);
            if (opcode != 0x18) // BPF_LD | BPF_IMM | BPF_DW
            {
                return Fail("a relocation on an instruction other than a 64-bit load");
            }
            const Elf64_Sym& refSym = lpSyms[sym];
            const std::string name = lpSymNames + refSym.st_name;
            // SHT_REL entries have no addend field; it sits in the instruction's immediate. For
            // 0x0000000400000118 the opcode is 0x18 and the addend 4, so a symbol at offset 0
            // gives read-only offset 4.
            const int32_t imm = static_cast<int32_t>(insns[index] >> 32);
            char line[160];
            if (refSym.st_shndx == mapsIndex && name == "kest_xsks")
            {
                std::snprintf(line, sizeof(line), "    {%llu, XDP_RELOCATION_SOCKET_MAP, 0},\n",
                              static_cast<unsigned long long>(index));
            }
            else if (refSym.st_shndx == rodataIndex)
            {
                std::snprintf(line, sizeof(line), "    {%llu, XDP_RELOCATION_READ_ONLY_DATA, %lld},\n",
                              static_cast<unsigned long long>(index),
                              static_cast<long long>(refSym.st_value) + imm);
            }
            else
            {
                // Reached by a map other than kest_xsks as well, since the first test wants both
                // the section and the name.
                return Fail("a relocation to an unknown symbol", name);
            }
            relocations += line;
        }
    }

    const Elf64_Shdr& refLicense = object.Section(licenseIndex);
    // Stops at the terminator, or at the end of the section if there is none.
    const std::string license(object.bytes.data() + refLicense.sh_offset,
                              strnlen(object.bytes.data() + refLicense.sh_offset, refLicense.sh_size));

    std::string out;
    out += "// Generated by kest_xdp_embed from the XDP program's object; not to be edited.\n";
    out += "#include <cstdint>\n\nnamespace Kest_J62\n{\nnamespace XdpProgram\n{\n\n";
    // These names must match the ones the relocation lines above print, or the generated header
    // will not compile.
    out += "enum EXdpRelocation\n{\n    XDP_RELOCATION_SOCKET_MAP,\n    XDP_RELOCATION_READ_ONLY_DATA,\n};\n\n";
    out += "struct CRelocation\n{\n    uint32_t insn;\n    EXdpRelocation kind;\n    uint32_t offset;\n};\n\n";
    out += "// Each instruction as the 8 little-endian bytes of the object.\n";
    out += "const uint64_t kInsns[] = {\n";
    for (uint64_t insn : insns)
    {
        char word[40];
        // Padded to 16 digits: the word 0x95 becomes 0x0000000000000095ULL.
        std::snprintf(word, sizeof(word), "    0x%016llxULL,\n", static_cast<unsigned long long>(insn));
        out += word;
    }
    out += "};\n\nconst CRelocation kRelocations[] = {\n" + relocations + "};\n\n";
    // The fixed text takes 128 characters and four numbers of 20 digits add 80, so 320 leaves
    // room.
    char sizes[320];
    std::snprintf(sizes, sizeof(sizes),
                  "const uint32_t kReadOnlySize = %llu;\nconst uint32_t kGroupOffset = %lld;\n"
                  "const uint32_t kPortOffset = %lld;\nconst uint32_t kStampOffset = %lld;\n",
                  static_cast<unsigned long long>(object.Section(rodataIndex).sh_size),
                  static_cast<long long>(groupOffset), static_cast<long long>(portOffset),
                  static_cast<long long>(stampOffset));
    out += sizes;
    out += "const char kLicense[] = \"" + license + "\";\n\n} // namespace XdpProgram\n} // namespace Kest_J62\n";
    if (relocations.empty())
    {
        return Fail("the program uses no socket map");
    }

    // Opened after the last check, so an object that is refused leaves an existing header as it
    // was.
    FILE* lpOut = std::fopen(argv[2], "w");
    if (lpOut == nullptr)
    {
        return Fail("cannot write", std::string(argv[2]) + ": " + std::strerror(errno));
    }
    // fwrite may leave data in the buffer, and a full disk can show up as late as fclose, so both
    // results count. fclose stands first in the condition so that the file is closed even after a
    // short write.
    const bool ok = std::fwrite(out.data(), 1, out.size(), lpOut) == out.size();
    return (std::fclose(lpOut) == 0 && ok) ? 0 : Fail("cannot write", argv[2]);
}
