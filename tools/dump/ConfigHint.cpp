/*
 * Explains a configuration file to the user by reading it again and printing one line for each
 * thing that looks wrong or worth knowing. PrintConfigHint loads the file into a local reader
 * through ReadFile, reports on sections and keys against the library's key table, then branches on
 * the receive mode from ModeOf. Ring mode hands the same reader to PrintRingHint, which tries to
 * open the ring and explains the result; the other modes go on to check the multicast and local
 * addresses. ConfigReceiveMode shares the reading and the mode decision but prints nothing. No
 * state is kept between calls, and the findings go to the stream the caller passes, not into a
 * return value.
 */
#include "ConfigHint.h"

#include "KestGfexRingAccess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RingSnapshot.h"
#include "exchange/gfex/network/include/ConfigKeys.h"

namespace Kest_Tools
{

namespace
{

using Kest_J62::CConfigKey;
using Kest_J62::kConfigSection;

// Passed as the first %s argument of the print calls. Text from the file is passed as an argument
// too, so a '%' in a value is printed as it stands and not taken as a format.
const char kPrefix[] = "kest_gfex_dump: hint: ";

// What an absent key gives, as the hints name it: "1234", "-1: not pinned",
// "empty: no interface to join on".
std::string DefaultText(const CConfigKey& refKey)
{
    // The first character of m_default and of m_defaultMeans is read without a null test, so a
    // table entry must give both fields a string, if only an empty one.
    std::string text = refKey.m_default[0] != '\0' ? refKey.m_default : "empty";
    if (refKey.m_defaultMeans[0] != '\0')
    {
        text += std::string(": ") + refKey.m_defaultMeans;
    }
    return text;
}

// Reads the file with the library's own reader and limit; the reason on
// failure.
bool ReadFile(Kest_J62::CIniReader& refReader, const char* lpPath, std::string& refReason)
{
    // stat follows symbolic links, so a link to a regular file passes. The type and size are
    // tested before the read so that each cause gets its own reason; the reader itself only
    // reports success or failure.
    struct stat info;
    if (::stat(lpPath, &info) != 0)
    {
        refReason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        refReason = "not a regular file";
        return false;
    }
    // A file of exactly the limit is still read; one byte more is refused.
    if (static_cast<uint64_t>(info.st_size) > Kest_J62::kConfigMaxSize)
    {
        refReason = "larger than the " + std::to_string(Kest_J62::kConfigMaxSize) + " bytes the library reads";
        return false;
    }
    // Cleared so that a failure which sets no errno is not explained by an older, unrelated error;
    // in that case the reason becomes "the read failed".
    errno = 0;
    if (!refReader.ReadConfig(lpPath, Kest_J62::kConfigMaxSize))
    {
        refReason = errno != 0 ? std::strerror(errno) : "the read failed";
        return false;
    }
    return true;
}

// Compares the address with those of all interfaces. Both sides are in network byte order, so no
// conversion is needed. When the interfaces cannot be listed it answers true, because the caller
// prints a hint on false and would otherwise blame a local_addr that may be right.
bool IsLocalAddress(const struct in_addr& refAddress)
{
    struct ifaddrs* lpList = nullptr;
    if (::getifaddrs(&lpList) != 0)
    {
        return true;  // cannot tell: say nothing
    }
    bool bFound = false;
    // The loop ends through bFound and not through a return, so the list is freed on both
    // outcomes.
    for (struct ifaddrs* lpAt = lpList; lpAt != nullptr && !bFound; lpAt = lpAt->ifa_next)
    {
        // An interface may have no address at all, so ifa_addr is tested for null first; the
        // family is tested before the cast, since sin_addr has meaning only for AF_INET.
        bFound = lpAt->ifa_addr != nullptr && lpAt->ifa_addr->sa_family == AF_INET &&
                 reinterpret_cast<const struct sockaddr_in*>(lpAt->ifa_addr)->sin_addr.s_addr == refAddress.s_addr;
    }
    ::freeifaddrs(lpList);
    return bFound;
}

// Puts ", " before each item once the text has content, so two items "a" and "b" give "a, b" and
// an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& refItems)
{
    std::string text;
    for (const std::string& item : refItems)
    {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// The keys of the socket modes: a ring reader joins no group and opens no
// socket, so in ring mode they do nothing and no hint names their defaults.
constexpr const char* kSocketKeys[] = {"multicast_addr", "multicast_port", "local_addr", "rcvbuf", "recv_batch"};

// Comparing through string_view compares the characters; two char pointers would compare
// addresses.
bool IsSocketKey(std::string_view name)
{
    for (const char* lpKey : kSocketKeys)
    {
        if (name == lpKey)
        {
            return true;
        }
    }
    return false;
}

// Matches the mode text exactly, case included: "ring" and "xdp" are picked out, and whatever else
// is there, "XDP" for example, counts as socket mode. A refused value is therefore reported by the
// key checks and still gets the socket hints.
EConfigReceiveMode ModeOf(const Kest_J62::CIniReader& refReader)
{
    static constexpr const CConfigKey& kMode = Kest_J62::ConfigKey("receive_mode");
    const std::string_view mode = Kest_J62::ReadConfigText(refReader, kMode);
    return mode == "ring" ? CONFIG_MODE_RING : mode == "xdp" ? CONFIG_MODE_XDP : CONFIG_MODE_SOCKET;
}

// "kest-gfex (uid 998)", or "uid 998" for a uid no user has.
std::string UserText(uid_t nUid)
{
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 also when no user has the uid and then leaves the result null, so both
    // are tested. An entry too long for the buffer makes the call fail, which ends in the bare
    // number. The name points into the local buffer and is copied into the string before the
    // return.
    if (::getpwuid_r(nUid, &entry, buffer, sizeof(buffer), &lpFound) == 0 && lpFound != nullptr)
    {
        return std::string(lpFound->pw_name) + " (uid " + std::to_string(nUid) + ")";
    }
    return "uid " + std::to_string(nUid);
}

// The group's name, or its number.
std::string GroupName(gid_t nGid)
{
    struct group entry;
    struct group* lpFound = nullptr;
    char buffer[4096];
    if (::getgrgid_r(nGid, &entry, buffer, sizeof(buffer), &lpFound) == 0 && lpFound != nullptr)
    {
        return lpFound->gr_name;
    }
    return std::to_string(nGid);
}

// ring_owner as the receiver reads it: a uid (decimal digits below
// 2^32 - 1) or a user name looked up in the user database.
bool ParseOwner(const std::string& refText, uid_t& refUid)
{
    // Ten digits are enough for any 32-bit uid, and at most 9999999999 reaches strtoull, so the
    // conversion cannot overflow. A longer run of digits is looked up as a user name instead. The
    // caller must not pass an empty text: it would pass this test and give uid 0.
    if (refText.size() <= 10 && refText.find_first_not_of("0123456789") == std::string::npos)
    {
        const unsigned long long value = std::strtoull(refText.c_str(), nullptr, 10);
        // 4294967294 is the highest uid taken. 4294967295 is (uid_t)-1, which system calls use for
        // "no user", so it is refused.
        if (value >= UINT32_MAX)
        {
            return false;
        }
        refUid = static_cast<uid_t>(value);
        return true;
    }
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char buffer[4096];
    if (::getpwnam_r(refText.c_str(), &entry, buffer, sizeof(buffer), &lpFound) != 0 || lpFound == nullptr)
    {
        return false;
    }
    // refUid is written only on success, so a caller's preset value survives a failed lookup.
    refUid = lpFound->pw_uid;
    return true;
}

// Ring mode: the keys that do nothing or do not belong there, then the
// ring the file names, checked in the order the reader's start checks it.
void PrintRingHint(FILE* lpOut, const Kest_J62::CIniReader& refReader)
{
    // Collected first so that one line names them all, with the verb to match: "rcvbuf has no
    // effect here", but "multicast_addr, rcvbuf have no effect here".
    std::vector<std::string> idle;
    for (const char* lpKey : kSocketKeys)
    {
        if (refReader.HasKey(kConfigSection, lpKey))
        {
            idle.push_back(lpKey);
        }
    }
    if (!idle.empty())
    {
        std::fprintf(lpOut,
                     "%sreceive_mode=ring joins no group and opens no socket: %s %s no effect here; the "
                     "publisher's file sets the group\n",
                     kPrefix, Joined(idle).c_str(), idle.size() == 1 ? "has" : "have");
    }
    const std::string publish(Kest_J62::ReadConfigText(refReader, Kest_J62::ConfigKey("publish_ring")));
    // This does not end the hint: the ring named by ring_name is still examined, so the user sees
    // both problems in one run.
    if (!publish.empty())
    {
        std::fprintf(lpOut,
                     "%spublish_ring=%s is not accepted in receive_mode ring: a reader does not publish again; "
                     "remove it (the feed service publishes the ring, docs/ring.md)\n",
                     kPrefix, publish.c_str());
    }
    static constexpr const CConfigKey& kName = Kest_J62::ConfigKey("ring_name");
    const std::string name(Kest_J62::ReadConfigText(refReader, kName));
    int64_t number = 0;
    if (name.empty())
    {
        std::fprintf(lpOut,
                     "%sset ring_name to the ring to read: the publish_ring of the feed service's file (its ready "
                     "line names the ring)\n",
                     kPrefix);
        return;
    }
    // A refused name must not go further, since the steps below build a path from it and try to
    // open it.
    if (Kest_J62::CheckConfigValue(kName, name, number) != Kest_J62::CONFIG_VALUE_USED)
    {
        return;  // named with the accepted names above
    }

    const std::string ownerText(Kest_J62::ReadConfigText(refReader, Kest_J62::ConfigKey("ring_owner")));
    // Without ring_owner the expected owner is the effective user of this process; ParseOwner
    // replaces it when the key is set.
    uid_t owner = ::geteuid();
    if (!ownerText.empty() && !ParseOwner(ownerText, owner))
    {
        std::fprintf(lpOut,
                     "%sring_owner=%s is neither a user of this host nor a uid: name the user the ring's publisher "
                     "runs as (kest-gfex for the feed service's systemd unit), or its uid\n",
                     kPrefix, ownerText.c_str());
        return;
    }
    // Names the owner the check expects and where it came from. With no key and an effective uid
    // 998 of user kest-gfex it reads "the reader's own user kest-gfex (uid 998), as ring_owner is
    // not set".
    const std::string ownerSaid = ownerText.empty()
                                      ? "the reader's own user " + UserText(owner) + ", as ring_owner is not set"
                                      : "ring_owner " + UserText(owner);

    // The readers' own checks, in their order: the hint names the one a
    // start failed on, then what to do about it.
    const std::string path = KEST_GFEX_RING_DIR + name;
    KestGfexRingFile file;
    std::memset(&file, 0, sizeof(file));
    KestGfexRingProblem why;
    const int32_t access = KestGfexRingOpen(name.c_str(), static_cast<uint32_t>(owner), false, &file, &why);
    struct stat info;
    // lstat describes the entry itself, not what a link points to. It is a separate look after the
    // open, so it can fail or find a changed file; bStat guards the uses of info below. The open's
    // own error is kept in why.error, so this call does not disturb it.
    const bool bStat = ::lstat(path.c_str(), &info) == 0;
    switch (access)
    {
    // The open is tried now, after the failed start, so it can succeed if the ring has appeared or
    // changed since. This is the case that closes the file again; the hint needs nothing from it.
    case KEST_GFEX_RING_ACCESS_OK:
        std::fprintf(lpOut,
                     "%s%s passes a reader's checks now (folder, owner, mode, links, layout): the library's lines "
                     "above say what failed at the start\n",
                     kPrefix, path.c_str());
        KestGfexRingClose(&file);
        return;
    case KEST_GFEX_RING_ACCESS_FOLDER:
        if (why.error == ENOENT)
        {
            // No ring was ever published here: the same cure as no ring.
            std::fprintf(lpOut,
                         "%sno ring %s: %s does not exist; start its publisher first, the feed service on a file "
                         "with publish_ring=%s (kest_gfex_feed FILE, or systemctl start kest-gfex-feed@INSTANCE), "
                         "then this reader\n",
                         kPrefix, name.c_str(), path.c_str(), name.c_str());
            return;
        }
        std::fprintf(lpOut,
                     "%s%s; the rings' folder is made by the feed service's tmpfiles.d line at boot or by the first "
                     "publisher, and belongs to the user that publishes there\n",
                     kPrefix, why.text);
        return;
    case KEST_GFEX_RING_ACCESS_OPEN:
        // The error decides the advice: an absent file needs its publisher started, a permission
        // error needs group membership, and a link is not followed. Other errors print the text
        // the open gave.
        if (why.error == ENOENT)
        {
            std::fprintf(lpOut,
                         "%sno ring %s: %s does not exist; start its publisher first, the feed service on a file "
                         "with publish_ring=%s (kest_gfex_feed FILE, or systemctl start kest-gfex-feed@INSTANCE), "
                         "then this reader\n",
                         kPrefix, name.c_str(), path.c_str(), name.c_str());
        }
        else if (why.error == EACCES && bStat)
        {
            const std::string group = GroupName(info.st_gid);
            struct passwd entry;
            struct passwd* lpMe = nullptr;
            char buffer[4096];
            // The usermod command needs a bare login name, so UserText with its "(uid N)" does not
            // fit here. When the user has no entry, the word USER stands in for the reader to fill
            // in.
            const bool bNamed = ::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &lpMe) == 0 && lpMe != nullptr;
            const std::string me = bNamed ? std::string(lpMe->pw_name) : std::string("USER");
            // The mask 07777 drops the file type bits from st_mode: a regular file's 0100640 is
            // printed as 0640.
            std::fprintf(lpOut,
                         "%s%s (owner %s, group %s, mode %04o) is not readable by %s: run this reader as a member of "
                         "the group %s (usermod -aG %s %s, then log in again; docs/ring.md)\n",
                         kPrefix, path.c_str(), UserText(info.st_uid).c_str(), group.c_str(),
                         static_cast<unsigned>(info.st_mode & 07777), UserText(::geteuid()).c_str(), group.c_str(),
                         group.c_str(), me.c_str());
        }
        else if (why.error == ELOOP)
        {
            std::fprintf(lpOut, "%s%s is a symbolic link, which a reader never follows: not a ring\n", kPrefix,
                         path.c_str());
        }
        else
        {
            std::fprintf(lpOut, "%s%s\n", kPrefix, why.text);
        }
        return;
    case KEST_GFEX_RING_ACCESS_OWNER:
    {
        // The file's actual owner, as opposed to ownerSaid, which is the one that was expected;
        // the line sets them side by side.
        const std::string user = bStat ? UserText(info.st_uid) : std::string("another user");
        std::fprintf(lpOut,
                     "%s%s belongs to %s, but a reader takes only a ring of root or of %s: if %s is the ring's "
                     "publisher (kest-gfex for the feed service's systemd unit), set ring_owner=%u; otherwise find "
                     "out who made the ring before reading it\n",
                     kPrefix, path.c_str(), user.c_str(), ownerSaid.c_str(), user.c_str(),
                     bStat ? static_cast<unsigned>(info.st_uid) : 0u);
        return;
    }
    case KEST_GFEX_RING_ACCESS_MODE:
        std::fprintf(lpOut,
                     "%s%s is writable by its group or others (mode %04o), which every reader refuses: its "
                     "publisher's ring_mode leaves both bits out (0600, 0640, 0604 or 0644; the default is 0640), "
                     "so it may not be the publisher's own\n",
                     kPrefix, path.c_str(), bStat ? static_cast<unsigned>(info.st_mode & 07777) : 0u);
        return;
    case KEST_GFEX_RING_ACCESS_HEADER:
        std::fprintf(lpOut,
                     "%s%s is not a ring of this layout (%s): its publisher is of another release, or the file "
                     "is no ring\n",
                     kPrefix, path.c_str(), KestGfexRingCheckName(why.check));
        return;
    default:
        std::fprintf(lpOut, "%s%s: not a ring a reader takes\n", kPrefix, why.text);
        return;
    }
}

} // namespace

// Opens lpRead but names lpPath in its lines, so the user sees the file they know even when a
// private copy was read. Ordered from general to particular: an unreadable file ends the hint,
// then come sections, keys and values, and last what depends on the receive mode.
void PrintConfigHint(FILE* lpOut, const char* lpPath, const char* lpRead, const std::string& refSet)
{
    Kest_J62::CIniReader reader;
    std::string reason;
    if (!ReadFile(reader, lpRead, reason))
    {
        std::fprintf(lpOut, "%scannot read %s: %s\n", kPrefix, lpPath, reason.c_str());
        return;
    }
    // A copy's keys are the start's as much as the file's: the hints read
    // what the library read.
    const std::string copy = refSet.empty() ? std::string() : " as the start did, with " + refSet + " set in a copy";
    char real[PATH_MAX];
    // realpath shows which file a relative path or a link led to. It fills the buffer only on
    // success, so the path as given is printed when it returns null.
    std::fprintf(lpOut, "%sread %s (%s)%s; the library takes its keys from section [%s]\n", kPrefix, lpPath,
                 ::realpath(lpPath, real) != nullptr ? real : lpPath, copy.c_str(), kConfigSection);
    // Settled before the keys are walked, because the list of missing keys leaves out the socket
    // keys in ring mode.
    const EConfigReceiveMode eMode = ModeOf(reader);

    std::vector<std::string> others;
    bool bConfig = false;
    reader.ForEachSection([&](std::string_view name) {
        if (name == kConfigSection)
        {
            bConfig = true;
        }
        else
        {
            others.push_back("[" + std::string(name) + "]");
        }
    });
    // A missing section does not stop the hint; the key loop below still looks in the expected
    // section, so its defaults are shown as well.
    if (!bConfig)
    {
        std::fprintf(lpOut, "%sno section [%s] (names match exactly, case included); sections in the file: %s\n",
                     kPrefix, kConfigSection, others.empty() ? "none" : Joined(others).c_str());
    }
    else if (!others.empty())
    {
        std::fprintf(lpOut,
                     "%sthe library reads no key of the other sections: %s (a line holding a '[' and a ']' "
                     "starts one, even where they stand in a comment or a value)\n",
                     kPrefix, Joined(others).c_str());
    }

    // Three lists filled in one pass over the key table and printed after it, so the output is
    // grouped by kind and follows the table's order within each list, not the file's.
    std::vector<std::string> found;
    std::vector<std::string> missing;
    std::vector<std::string> values;
    for (const CConfigKey& refKey : Kest_J62::kConfigKeys)
    {
        if (!reader.HasKey(kConfigSection, refKey.m_name))
        {
            // Optional keys are left out because their absence is normal, and socket keys are left
            // out in ring mode because their defaults have no effect there.
            if (!refKey.m_optional && !(eMode == CONFIG_MODE_RING && IsSocketKey(refKey.m_name)))
            {
                missing.push_back(std::string(refKey.m_name) + " (" + DefaultText(refKey) + ")");
            }
            continue;
        }
        const std::string value(Kest_J62::ReadConfigText(reader, refKey));
        const std::string line = std::string(refKey.m_name) + "=" + value;
        // Listed before the value is checked, so a key with a bad value appears twice: here as
        // found, and below with what the library does about it.
        found.push_back(line);
        int64_t number = 0;
        // The check also hands back a parsed number, which is not needed here; only the verdict
        // matters. An out-of-range value that is replaced leaves the start possible, while a
        // refused one makes it fail.
        switch (Kest_J62::CheckConfigValue(refKey, value, number))
        {
        case Kest_J62::CONFIG_VALUE_USED:
            break;
        case Kest_J62::CONFIG_VALUE_DEFAULTED:
            values.push_back(line + " is outside " + refKey.m_accepted + ": a warning, and the default (" +
                             DefaultText(refKey) + ")");
            break;
        case Kest_J62::CONFIG_VALUE_REFUSED:
            values.push_back(line + " is not accepted (" + refKey.m_accepted + "): the start fails on it");
            break;
        }
    }
    if (!found.empty())
    {
        std::fprintf(lpOut, "%sfound: %s\n", kPrefix, Joined(found).c_str());
    }
    if (!missing.empty())
    {
        std::fprintf(lpOut, "%snot found, the default used: %s\n", kPrefix, Joined(missing).c_str());
    }
    for (const std::string& refLine : values)
    {
        std::fprintf(lpOut, "%s%s\n", kPrefix, refLine.c_str());
    }
    // A set, so a key that is visited twice is named once and the names come out sorted.
    std::set<std::string> unknown;
    reader.ForEachKey(kConfigSection, [&](std::string_view key, std::string_view) {
        if (Kest_J62::FindConfigKey(key) == nullptr)
        {
            unknown.insert(std::string(key));
        }
    });
    if (!unknown.empty())
    {
        std::fprintf(lpOut, "%skeys the library does not know in [%s]: %s\n", kPrefix, kConfigSection,
                     Joined(std::vector<std::string>(unknown.begin(), unknown.end())).c_str());
    }

    // Returns before the address checks: a ring reader joins no group, so a hint about
    // multicast_addr or local_addr would mislead.
    if (eMode == CONFIG_MODE_RING)
    {
        PrintRingHint(lpOut, reader);
        return;
    }
    if (eMode == CONFIG_MODE_XDP &&
        Kest_J62::ReadConfigText(reader, Kest_J62::ConfigKey("rx_timestamp")) == std::string_view("hw"))
    {
        std::fprintf(lpOut,
                     "%srx_timestamp=hw does not go with receive_mode xdp: no XDP program this library loads "
                     "reads the card's stamp; use rx_timestamp=sw (the XDP program's stamp; --rx-time without "
                     "=hw) or receive_mode=socket\n",
                     kPrefix);
    }

    // The addresses the join needs, read as the library reads them.
    const std::string group(Kest_J62::ReadConfigText(reader, Kest_J62::ConfigKey("multicast_addr")));
    // Filled by ReadConfigAddress and used for both addresses in turn. After ADDRESS_INVALID it is
    // not looked at.
    struct in_addr address;
    switch (Kest_J62::ReadConfigAddress(group.c_str(), address))
    {
    case Kest_J62::ADDRESS_INVALID:
        std::fprintf(lpOut, "%smulticast_addr '%s' is not an IPv4 address\n", kPrefix, group.c_str());
        break;
    case Kest_J62::ADDRESS_OTHER_FORM:
        // inet_ntoa returns a static buffer that its next call overwrites, so the result is used
        // at once and not kept.
        std::fprintf(lpOut, "%smulticast_addr '%s' is not in dotted-quad form: the library reads it as %s\n",
                     kPrefix, group.c_str(), ::inet_ntoa(address));
        [[fallthrough]];
    case Kest_J62::ADDRESS_DOTTED_QUAD:
        if (!IN_MULTICAST(ntohl(address.s_addr)))
        {
            std::fprintf(lpOut, "%smulticast_addr '%s' is not an IPv4 multicast group\n", kPrefix, group.c_str());
        }
        break;
    }
    const std::string local(Kest_J62::ReadConfigText(reader, Kest_J62::ConfigKey("local_addr")));
    // Handled before parsing so that an unset address gets advice on what to enter instead of a
    // complaint that '' is not an address.
    if (local.empty())
    {
        std::fprintf(lpOut, "%sset local_addr to the IPv4 address of the interface that receives the feed\n",
                     kPrefix);
        return;
    }
    switch (Kest_J62::ReadConfigAddress(local.c_str(), address))
    {
    case Kest_J62::ADDRESS_INVALID:
        std::fprintf(lpOut, "%slocal_addr '%s' is not an IPv4 address\n", kPrefix, local.c_str());
        return;
    case Kest_J62::ADDRESS_OTHER_FORM:
        std::fprintf(lpOut, "%slocal_addr '%s' is not in dotted-quad form: the library reads it as %s\n", kPrefix,
                     local.c_str(), ::inet_ntoa(address));
        break;
    case Kest_J62::ADDRESS_DOTTED_QUAD:
        break;
    }
    // Compares the parsed address and not its text, so a local_addr in another form is still
    // checked as the address the library takes from it.
    if (!IsLocalAddress(address))
    {
        std::fprintf(lpOut, "%slocal_addr %s is not an address of this host's interfaces\n", kPrefix, local.c_str());
    }
}

// The reason for a failed read is dropped, so a caller cannot tell an unreadable file from one
// that asks for socket mode.
EConfigReceiveMode ConfigReceiveMode(const char* lpPath)
{
    Kest_J62::CIniReader reader;
    std::string reason;
    if (!ReadFile(reader, lpPath, reason))
    {
        return CONFIG_MODE_SOCKET;
    }
    return ModeOf(reader);
}

} // namespace Kest_Tools
