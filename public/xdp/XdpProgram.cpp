/*
 * Loads the embedded XDP program through the raw bpf system call and attaches it to one interface.
 * Open drops what an earlier Open made, stores the arguments in members and runs _LoadProgram,
 * then _Attach, which needs the program descriptor the first one leaves. The four descriptors are
 * the shared state: -1 means not held, and Close or ForgetInChild gives them up. In a build
 * without KEST_WITH_XDP, Open just returns -1 and the other methods find nothing to close.
 */
#include "public/xdp/XdpProgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if KEST_WITH_XDP
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <sys/syscall.h>

#include <cstdlib>

#include "kest_xdp_program.h"
#endif

namespace Kest_J62
{

// F_DUPFD_CLOEXEC picks the lowest free number from 3 up: descriptor 1 comes back as 3 if that is
// free, and 1 is closed. A negative nFd passes through with errno untouched. If the duplication
// fails the original is closed all the same, so the caller has nothing to release.
int OffStandardStreams(int nFd)
{
    if (nFd < 0 || nFd > 2)
    {
        return nFd;
    }
    const int moved = ::fcntl(nFd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, and the caller reports the reason of a failed fcntl.
    const int saved = errno;
    ::close(nFd);
    errno = saved;
    return moved;
}

namespace
{

// Setting -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
// had since been given the same number.
void CloseFd(int& refFd)
{
    if (refFd >= 0)
    {
        ::close(refFd);
        refFd = -1;
    }
}

} // namespace

// Descriptors start at -1, since 0 is a valid one and the destructor's Close would close it.
CXdpProgram::CXdpProgram()
    : m_refCommonLog(CCommonLog::GetInstance()), m_group(0), m_port(0), m_stamp(false), m_queue(0), m_xskFd(-1),
      m_ifIndex(0), m_lpIfName(""), m_socketMapFd(-1), m_dataMapFd(-1), m_progFd(-1), m_linkFd(-1), m_native(false)
{
}

void CXdpProgram::Close()
{
    CloseFd(m_linkFd);
    CloseFd(m_progFd);
    CloseFd(m_socketMapFd);
    CloseFd(m_dataMapFd);
    m_native = false;
}

// A fork copies the descriptors, and the link lives until its last copy is closed. A child that
// kept them would hold the program attached after the parent let go. Closing the copies leaves the
// parent's link in place.
void CXdpProgram::ForgetInChild()
{
    int* const fds[] = {&m_linkFd, &m_progFd, &m_socketMapFd, &m_dataMapFd};
    for (int* lpFd : fds)
    {
        if (*lpFd >= 0)
        {
            (void)::close(*lpFd);
            *lpFd = -1;
        }
    }
}

#if !KEST_WITH_XDP

int32_t CXdpProgram::Open(uint32_t, uint16_t, bool, int32_t, int, uint32_t, const char*)
{
    return -1;
}

#else

namespace
{

// The size of the whole union is passed, and the kernel refuses nonzero bytes in fields a command
// does not use, so callers clear the union before filling it for a new command.
int Bpf(int nCommand, union bpf_attr& refAttr)
{
    return static_cast<int>(::syscall(__NR_bpf, nCommand, &refAttr, sizeof(refAttr)));
}

// A bpf command that makes a descriptor (a map, the program, a link): the
// kernel opens it close-on-exec; it is kept off the standard streams.
int BpfFd(int nCommand, union bpf_attr& refAttr)
{
    return OffStandardStreams(Bpf(nCommand, refAttr));
}

// Patches one 64-bit instruction in place and leaves its opcode, destination register and offset
// alone. For example 0x118 with source 1 and immediate 7 becomes 0x0000000700001118.
void SetSourceAndImmediate(uint64_t& refInsn, uint32_t nSource, int32_t nImmediate)
{
    // Byte 1 holds the destination register (low nibble) and the source
    // register (high nibble); the immediate is the upper 32 bits.
    refInsn = (refInsn & ~(0xF0ULL << 8)) | (static_cast<uint64_t>(nSource & 0xF) << 12);
    refInsn = (refInsn & 0xFFFFFFFFULL) | (static_cast<uint64_t>(static_cast<uint32_t>(nImmediate)) << 32);
}

} // namespace

int32_t CXdpProgram::Open(uint32_t nGroup, uint16_t nPort, bool bStamp, int32_t nQueue, int nXskFd,
                          uint32_t nIfIndex, const char* lpIfName)
{
    // Without this a second Open would overwrite the descriptors of the first and leak them.
    Close();
    m_group = nGroup;
    m_port = nPort;
    m_stamp = bStamp;
    m_queue = nQueue;
    m_xskFd = nXskFd;
    m_ifIndex = nIfIndex;
    // The pointer is kept, not a copy of the name; _Attach reads it for its error lines, so the
    // string must last through this call.
    m_lpIfName = lpIfName;
    return _LoadProgram() == 0 && _Attach() == 0 ? 0 : -1;
}

// Makes both maps, patches their descriptors into a copy of the instructions, loads the program
// and enters the socket in its map. The maps come first because the instructions refer to them by
// descriptor. On failure it returns at once and leaves what was made in the members, for Close.
int32_t CXdpProgram::_LoadProgram()
{
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_type = BPF_MAP_TYPE_XSKMAP;
    attr.key_size = 4;
    attr.value_size = 4;
    // The key is the queue number, so queue 3 needs four entries, 0 to 3; only the entry for
    // m_queue is filled.
    attr.max_entries = static_cast<uint32_t>(m_queue) + 1;
    std::strncpy(attr.map_name, "kest_xsks", sizeof(attr.map_name) - 1);
    m_socketMapFd = BpfFd(BPF_MAP_CREATE, attr);
    if (m_socketMapFd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_CREATE (XSKMAP) failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }

    // The program's read-only data: the group and the port, frozen so the
    // verifier may take them as constants.
    std::memset(&attr, 0, sizeof(attr));
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = XdpProgram::kReadOnlySize;
    attr.max_entries = 1;
    // This flag bars the program from writing the map; the freeze below bars later writes through
    // the system call.
    attr.map_flags = BPF_F_RDONLY_PROG;
    std::strncpy(attr.map_name, "kest_rodata", sizeof(attr.map_name) - 1);
    m_dataMapFd = BpfFd(BPF_MAP_CREATE, attr);
    if (m_dataMapFd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_CREATE (read-only data) failed: %s", __FUNCTION__,
                                __LINE__, std::strerror(errno));
        return -1;
    }
    uint8_t data[XdpProgram::kReadOnlySize];
    std::memset(data, 0, sizeof(data));
    std::memcpy(data + XdpProgram::kGroupOffset, &m_group, sizeof(m_group));
    std::memcpy(data + XdpProgram::kPortOffset, &m_port, sizeof(m_port));
    // Widened to 32 bits because the whole word is copied into the data at kStampOffset.
    const uint32_t stamp = m_stamp ? 1 : 0;
    std::memcpy(data + XdpProgram::kStampOffset, &stamp, sizeof(stamp));
    uint32_t key = 0;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_dataMapFd);
    attr.key = reinterpret_cast<uint64_t>(&key);
    attr.value = reinterpret_cast<uint64_t>(data);
    if (Bpf(BPF_MAP_UPDATE_ELEM, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_UPDATE_ELEM (read-only data) failed: %s",
                                __FUNCTION__, __LINE__, std::strerror(errno));
        return -1;
    }
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_dataMapFd);
    // The order matters: a frozen map takes no more updates, so the values go in first, and the
    // verifier treats them as constants only if the map is frozen before the load.
    if (Bpf(BPF_MAP_FREEZE, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_FREEZE failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }

    const std::size_t insnCount = sizeof(XdpProgram::kInsns) / sizeof(XdpProgram::kInsns[0]);
    uint64_t insns[insnCount];
    // The descriptors differ from one load to the next, so the patches go into a copy and the
    // embedded instructions stay as built.
    std::memcpy(insns, XdpProgram::kInsns, sizeof(insns));
    // Each entry names the first half of a 64-bit load, which spans two instructions. The first
    // half takes the map's descriptor; the second takes 0 for the socket map, or the byte offset
    // into the value for the read-only data.
    for (const XdpProgram::CRelocation& refReloc : XdpProgram::kRelocations)
    {
        if (refReloc.kind == XdpProgram::XDP_RELOCATION_SOCKET_MAP)
        {
            SetSourceAndImmediate(insns[refReloc.insn], BPF_PSEUDO_MAP_FD, m_socketMapFd);
            SetSourceAndImmediate(insns[refReloc.insn + 1], 0, 0);
        }
        else
        {
            SetSourceAndImmediate(insns[refReloc.insn], BPF_PSEUDO_MAP_VALUE, m_dataMapFd);
            SetSourceAndImmediate(insns[refReloc.insn + 1], 0, static_cast<int32_t>(refReloc.offset));
        }
    }

    std::memset(&attr, 0, sizeof(attr));
    attr.prog_type = BPF_PROG_TYPE_XDP;
    attr.expected_attach_type = BPF_XDP;
    attr.insn_cnt = static_cast<uint32_t>(insnCount);
    attr.insns = reinterpret_cast<uint64_t>(insns);
    attr.license = reinterpret_cast<uint64_t>(XdpProgram::kLicense);
    std::strncpy(attr.prog_name, "kest_xdp", sizeof(attr.prog_name) - 1);
    m_progFd = BpfFd(BPF_PROG_LOAD, attr);
    if (m_progFd < 0)
    {
        // Saved before the log call, which may change errno.
        const int loadErrno = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_PROG_LOAD failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(loadErrno));
        // Again with the verifier's log, for the reason.
        const uint32_t logSize = 16384;
        char* lpLog = static_cast<char*>(std::calloc(1, logSize));
        if (lpLog != nullptr)
        {
            // The other fields of attr still describe the first attempt, so the same load is
            // repeated with just the log added.
            attr.log_level = 1;
            attr.log_size = logSize;
            attr.log_buf = reinterpret_cast<uint64_t>(lpLog);
            // Plain Bpf suffices, as a descriptor from this attempt is closed at once. Even if
            // this load succeeds, the method still returns -1.
            const int fd = Bpf(BPF_PROG_LOAD, attr);
            if (fd >= 0)
            {
                ::close(fd);
            }
            lpLog[logSize - 1] = '\0';
            // With 4000 characters used, the line starts at 2500 and shows the last 1500.
            const std::size_t used = std::strlen(lpLog);
            // The end of the log says why.
            const char* lpTail = used > 1500 ? lpLog + used - 1500 : lpLog;
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] verifier: %s", __FUNCTION__, __LINE__, lpTail);
            std::free(lpLog);
        }
        return -1;
    }

    // Copied into 32-bit locals because the map was made with 4-byte keys and values and the
    // kernel reads them through these addresses. This happens before _Attach, so the socket is in
    // place when the first frame arrives.
    uint32_t queue = static_cast<uint32_t>(m_queue);
    uint32_t xsk = static_cast<uint32_t>(m_xskFd);
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_socketMapFd);
    attr.key = reinterpret_cast<uint64_t>(&queue);
    attr.value = reinterpret_cast<uint64_t>(&xsk);
    if (Bpf(BPF_MAP_UPDATE_ELEM, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_UPDATE_ELEM (XSKMAP) failed: %s", __FUNCTION__,
                                __LINE__, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Tries native XDP first, then generic XDP if the failure was one that the other mode might avoid.
// Success leaves the link in m_linkFd, which alone keeps the program attached, and the mode in
// m_native.
int32_t CXdpProgram::_Attach()
{
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.link_create.prog_fd = static_cast<uint32_t>(m_progFd);
    attr.link_create.target_ifindex = m_ifIndex;
    attr.link_create.attach_type = BPF_XDP;
    attr.link_create.flags = XDP_FLAGS_DRV_MODE;
    m_linkFd = BpfFd(BPF_LINK_CREATE, attr);
    if (m_linkFd >= 0)
    {
        m_native = true;
        return 0;
    }
    // Kept because a second attempt overwrites errno, and the error line names both reasons.
    const int nativeErrno = errno;
    // Something already attached, or no right to attach: generic XDP would
    // meet the same.
    if (nativeErrno != EBUSY && nativeErrno != EEXIST && nativeErrno != EPERM)
    {
        // Only the mode changes; the program, interface and attach type are still set from the
        // first attempt.
        attr.link_create.flags = XDP_FLAGS_SKB_MODE;
        m_linkFd = BpfFd(BPF_LINK_CREATE, attr);
        if (m_linkFd >= 0)
        {
            m_native = false;
            return 0;
        }
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] BPF_LINK_CREATE on %s failed: native XDP: %s; generic XDP: %s",
                                __FUNCTION__, __LINE__, m_lpIfName, std::strerror(nativeErrno), std::strerror(errno));
        return -1;
    }
    // Reached only with EBUSY, EEXIST or EPERM, so whatever is not EPERM is reported as a conflict
    // with another program.
    m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_LINK_CREATE on %s failed: %s%s", __FUNCTION__, __LINE__,
                            m_lpIfName, std::strerror(nativeErrno),
                            nativeErrno == EPERM ? "" : " (another XDP program is attached to the interface)");
    return -1;
}

#endif // KEST_WITH_XDP

} // namespace Kest_J62
