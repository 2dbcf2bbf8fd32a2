// CXdpSocket: kernel-bypass receive of one multicast group and port through
// an AF_XDP socket on one receive queue of one interface.
//
// Open builds, in this order: the AF_XDP socket; its memory area (UMEM) of
// kFrames frames of kFrameSize bytes; the fill, completion and receive rings,
// mapped into the process; the bind to the interface's queue (zero-copy
// where the driver grants it, copy mode otherwise or when asked); the XDP
// program, loaded through the bpf system call, with the socket in its map;
// and the program's attachment to the interface through a BPF link (native
// XDP, then generic). The program redirects to the socket only IPv4 UDP
// frames to the group and port that are not fragments; every other frame
// goes on to the kernel untouched. No BPF library is needed at run time.
//
// A BPF link is held by a descriptor only: when the socket is closed, or the
// process ends in any way (SIGKILL included), the kernel detaches the
// program. Nothing is pinned; nothing survives the process.
//
// Any failure of Open logs one line naming the step and strerror(errno),
// releases everything Open made and returns -1; there is no fallback to the
// kernel socket. In a library built without the mode (kBuilt false), Open
// logs that and fails.
//
// Peek and Release are the receive path: one thread, no lock, no allocation
// and no system call (except the wake-up the kernel asks for through the
// fill ring's need-wakeup flag). Peek takes the next frame off the receive
// ring, checks it (Ethernet type, IPv4 header length, header checksum and
// total length against the frame, not a fragment, UDP, group, port, UDP
// length, UDP checksum unless zero; and what the kernel's receive path
// refuses: another host's unicast MAC, a martian source, IPv4 options it
// drops) and lays out its payload in place: the
// payload starts at the address Peek gives, its first min(length, 1024)
// bytes are the datagram's and the rest of the 1024-byte window reads zero.
// A frame that fails a check is counted and returned to the kernel at once,
// and so is the frame of an empty datagram. Release hands the frame of the
// last Peek that gave a window back to the kernel (fill ring); the window is
// invalid from then on.
//
// The zeros behind a short payload: in copy mode the kernel writes exactly
// the frame's bytes into a frame's memory, so the module keeps the memory of
// every frame it gives back zero from the data offset on: Release clears the
// bytes the frame occupied, and the first kRecordExtent bytes of the window
// (the header and the largest record, which a callback may write through
// its pointer). Peek then clears only the frame's own bytes past the UDP
// payload (Ethernet padding), and never touches the cold rest of the window.
// In zero-copy mode a card may write past the frame's length, so Peek clears
// the whole window past the payload instead.
#ifndef KEST_XDP_SOCKET_H
#define KEST_XDP_SOCKET_H

#include <linux/if_xdp.h>

#include <cstdint>
#include <cstring>

#include "public/log/CommonLog.h"

#ifndef KEST_WITH_XDP
#define KEST_WITH_XDP 0
#endif

namespace Kest_J62
{

class CXdpSocket
{
public:
    static constexpr bool kBuilt = KEST_WITH_XDP != 0;
    static constexpr uint32_t kWindow = 1024;
    static constexpr uint32_t kFrameSize = 2048;
    static constexpr uint32_t kFrames = 4096;
    static constexpr uint32_t kRingSize = 4096; // fill and receive rings: every frame fits in either
    static constexpr uint32_t kRecordExtent = 256; // header (6) and the largest record (228), rounded up

    CXdpSocket();
    // Close().
    ~CXdpSocket();

    // lpGroup and lpLocalAddr are dotted IPv4 texts (the interface is the one
    // that carries lpLocalAddr), nPort is in host order. nQueue is the
    // interface's receive queue; bForceCopy skips the zero-copy attempt.
    // Returns 0, or -1 after a logged failure with nothing left behind.
    int32_t Open(const char* lpGroup, uint16_t nPort, const char* lpLocalAddr, int32_t nQueue, bool bForceCopy);

    // Detaches the program and releases the socket, the rings, the maps and
    // the memory. Safe to call at any time, repeatedly.
    void Close();

    bool IsOpen() const { return m_rx.lpProducer != nullptr; }

    // As a socket's receive: the payload's length (1 or more, possibly over
    // kWindow) with refPayload set to a window of kWindow bytes (see above);
    // 0 for an empty datagram, taken and its frame returned at once; -1 when
    // no datagram is there (nothing queued, or a frame that failed its
    // checks, counted and returned).
    int32_t Peek(char*& refPayload)
    {
        if (m_rx.cachedCons == m_rx.cachedProd)
        {
            m_rx.cachedProd = __atomic_load_n(m_rx.lpProducer, __ATOMIC_ACQUIRE);
            if (m_rx.cachedCons == m_rx.cachedProd)
            {
                if (__builtin_expect((__atomic_load_n(m_fill.lpFlags, __ATOMIC_RELAXED) & XDP_RING_NEED_WAKEUP) != 0,
                                     false))
                {
                    _Wake();
                }
                return -1;
            }
        }
        return _Take(refPayload);
    }

    // Returns the frame of the last Peek that gave a window to the fill ring. The
    // fill ring holds every frame, so it always has room.
    void Release()
    {
        if (!m_zeroCopy)
        {
            std::memset(m_lpHeldBytes, 0, m_heldLength);
        }
        m_fill.lpAddrs[m_fill.cachedProd & (kRingSize - 1)] = m_heldAddr;
        __atomic_store_n(m_fill.lpProducer, ++m_fill.cachedProd, __ATOMIC_RELEASE);
        __atomic_store_n(m_rx.lpConsumer, ++m_rx.cachedCons, __ATOMIC_RELEASE);
    }

    // The kernel's drops for this socket (receive ring full, no free frame,
    // invalid descriptors: XDP_STATISTICS) and the frames dropped here for a
    // failed check (bad checksums above all). -1 when not open or the
    // statistics cannot be read.
    int32_t GetDrops(uint64_t& refKernelDrops, uint64_t& refBadFrames) const;

    // Of the frames GetDrops counts as bad: those whose UDP checksum failed,
    // and those the kernel's own receive path would have refused (another
    // host's MAC, a martian source, IPv4 options).
    uint64_t BadChecksums() const { return m_badChecksums; }
    uint64_t RefusedFrames() const { return m_refusedFrames; }

    // The interface the socket is on (empty when not open).
    const char* InterfaceName() const { return m_ifName; }

private:
    CXdpSocket(const CXdpSocket&) = delete;
    CXdpSocket& operator=(const CXdpSocket&) = delete;

    struct CRxRing
    {
        uint32_t cachedProd;
        uint32_t cachedCons;
        uint32_t* lpProducer;
        uint32_t* lpConsumer;
        const struct xdp_desc* lpDescs;
    };
    struct CFillRing
    {
        uint32_t cachedProd;
        uint32_t* lpProducer;
        uint32_t* lpFlags;
        uint64_t* lpAddrs;
    };
    struct CMapping
    {
        void* lpAddr;
        std::size_t nLength;
    };

    // The frame at the head of the receive ring: as Peek, once the ring
    // holds one.
    int32_t _Take(char*& refPayload);
    // Drops the frame at the head of the receive ring (returns it to the
    // fill ring).
    void _Drop();
    void _Wake();
    // Off the common path: whether the kernel's receive path would take a
    // frame whose destination MAC is not a multicast one, whose IPv4 header
    // has options, or whose source differs from the last one it took.
    bool _KernelTakes(const uint8_t* lpFrame, const uint8_t* lpIp, uint32_t nIpHeader);
    bool _SourceAccepted(uint32_t nSource) const;

    int32_t _FindInterface(const char* lpLocalAddr);
    int32_t _CreateSocket(bool bForceCopy);
    int32_t _MapRing(CMapping& refMapping, uint64_t nOffset, std::size_t nLength, const char* lpName);
    int32_t _LoadProgram();
    int32_t _Attach();

    CRxRing m_rx;
    CFillRing m_fill;
    uint64_t m_heldAddr;
    char* m_lpHeldBytes;   // what Release clears in copy mode
    uint32_t m_heldLength;
    bool m_zeroCopy;
    char* m_lpUmem;
    uint32_t m_group;     // network order
    uint16_t m_port;      // network order
    uint64_t m_badFrames;
    uint64_t m_badChecksums;
    uint64_t m_refusedFrames;
    // The source of the last frame taken (network order); a new source is
    // checked once. kNoSource, which no 32-bit source equals, when none is.
    static constexpr uint64_t kNoSource = 1ULL << 32;
    uint64_t m_lastSource;
    // Read at the start: the interface's MAC, the namespace's IPv4 addresses
    // (a frame from one of them is a martian), and the two settings that
    // let the kernel take some of those.
    static constexpr uint32_t kMaxLocalAddrs = 64;
    uint8_t m_mac[6];
    uint32_t m_localAddrs[kMaxLocalAddrs]; // network order
    uint32_t m_localAddrCount;
    bool m_acceptLocal;
    bool m_routeLocalnet;

    CCommonLog& m_refCommonLog;
    int m_xskFd;
    int m_socketMapFd;
    int m_dataMapFd;
    int m_progFd;
    int m_linkFd;
    int32_t m_queue;
    uint32_t m_ifIndex;
    char m_ifName[16];
    bool m_native;
    CMapping m_umem;
    CMapping m_rxMap;
    CMapping m_fillMap;
    CMapping m_completionMap;
};

} // namespace Kest_J62

#endif // KEST_XDP_SOCKET_H
