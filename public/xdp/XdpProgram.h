// CXdpProgram: the XDP program of the xdp receive mode (kest_xdp.bpf.c,
// its instructions embedded into the library at build time), loaded through
// the bpf system call with its two maps, and attached to the interface
// through a BPF link: native (driver) XDP first, generic XDP when the
// driver has none. No BPF library is needed at run time.
//
// The program redirects to the AF_XDP socket in its socket map only IPv4
// UDP frames to the group and port that are not fragments; every other
// frame goes on to the kernel untouched. With stamps it puts a magic word
// and its TAI clock in front of each frame it redirects (CXdpSocket's
// kStampPrefix).
//
// A BPF link is held by a descriptor only: when it is closed, or the
// process ends in any way (SIGKILL included), the kernel detaches the
// program. Nothing is pinned; nothing survives the process. Every
// descriptor is close-on-exec and never 0, 1 or 2.
#ifndef KEST_XDP_PROGRAM_H
#define KEST_XDP_PROGRAM_H

#include <cstdint>

#include "public/log/CommonLog.h"

namespace Kest_J62
{

// A new descriptor (close-on-exec already) moved off 0, 1 and 2: a host
// that closed its standard streams would otherwise write its output into
// the socket or a map, or close them when it points the streams elsewhere.
// Failures keep errno for the caller's line.
int OffStandardStreams(int nFd);

class CXdpProgram
{
public:
    CXdpProgram();
    ~CXdpProgram() { Close(); }

    // Loads the program for the group and port (network order), with the
    // socket nXskFd in its map at nQueue, and attaches it to interface
    // nIfIndex (lpIfName for the lines). 0, or -1 after a line naming the
    // step and the system's reason; the caller closes what was made.
    int32_t Open(uint32_t nGroup, uint16_t nPort, bool bStamp, int32_t nQueue, int nXskFd, uint32_t nIfIndex,
                 const char* lpIfName);
    // The link first: once it is gone no frame is redirected any more.
    void Close();
    // In a forked child: the copies of the descriptors closed, with close
    // alone (no lock of the process).
    void ForgetInChild();
    bool Native() const { return m_native; }

private:
    CXdpProgram(const CXdpProgram&) = delete;
    CXdpProgram& operator=(const CXdpProgram&) = delete;

    int32_t _LoadProgram();
    int32_t _Attach();

    CCommonLog& m_refCommonLog;
    uint32_t m_group;
    uint16_t m_port;
    bool m_stamp;
    int32_t m_queue;
    int m_xskFd;
    uint32_t m_ifIndex;
    const char* m_lpIfName;
    int m_socketMapFd;
    int m_dataMapFd;
    int m_progFd;
    int m_linkFd;
    bool m_native;
};

} // namespace Kest_J62

#endif // KEST_XDP_PROGRAM_H
