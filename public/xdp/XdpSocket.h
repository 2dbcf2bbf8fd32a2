// CXdpSocket: kernel-bypass receive of one multicast group and port through
// an AF_XDP socket on one receive queue of one interface.
//
// The mode is in three parts: the frame checks, pure functions over a frame
// (XdpFrame.h); the XDP program's loading, maps and attachment
// (XdpProgram.h); and this socket with its memory area and rings, the take
// and release path (XdpSocket.cpp), the interface's facts read at the start
// (XdpInterface.cpp) and the fork handling that guards it (XdpFork.cpp).
//
// Open builds, in this order: the AF_XDP socket; its memory area (UMEM) of
// kFrames frames of kFrameSize bytes; the fill, completion and receive rings,
// mapped into the process; the bind to the interface's queue (zero-copy
// where the driver grants it, copy mode otherwise or when asked); then the
// XDP program with the socket in its map, attached to the interface
// (CXdpProgram).
//
// An interface whose MTU is above kLargestMtu fails the start with a line
// naming both: a longer frame would not fit a frame of the memory area, and
// the kernel would drop it where socket mode delivers its first 1024 bytes.
//
// Any failure of Open logs one line naming the step and strerror(errno),
// releases everything Open made and returns -1; there is no fallback to the
// kernel socket. In a library built without the mode (kBuilt false), Open
// logs that and fails.
//
// Peek and Release are the receive path: one thread, no lock, no allocation
// and no system call (except the wake-up the kernel asks for through the
// fill ring's need-wakeup flag). Peek takes the next frame off the receive
// ring, checks it (CheckFrame, XdpFrame.h) and lays out its payload in
// place: the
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
//
// A child forked without exec (fork(), which runs the pthread_atfork
// handlers) gets no part of an open socket: a child handler closes its
// copies of every open socket's descriptors and unmaps its copies of the
// rings and the memory area, so the program is detached as soon as the
// parent closes, and the child can neither take frames off the parent's
// ring nor keep the queue bound. The child's CXdpSocket stays "open" to
// its owner but is an empty ring: Peek returns -1, Release does nothing,
// GetDrops fails; Close and Open work as usual.
#ifndef KEST_XDP_SOCKET_H
#define KEST_XDP_SOCKET_H

#include <linux/if_xdp.h>

#include <cstdint>
#include <cstring>

#include "public/log/CommonLog.h"
#include "public/stats/PollCounters.h"
#include "public/xdp/XdpFrame.h"
#include "public/xdp/XdpProgram.h"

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
    // The kernel keeps 256 bytes of each frame as headroom (XDP_PACKET_HEADROOM):
    // the rest is the largest frame taken; a longer one is dropped unseen.
    static constexpr uint32_t kLargestFrame = kFrameSize - 256;
    // The largest MTU whose frames always fit: the Ethernet header and a
    // VLAN tag (a link passes frames that long) beside the IP packet.
    static constexpr uint32_t kLargestMtu = kLargestFrame - 14 - 4;
    // With stamps, the program puts this magic word and its TAI clock in
    // front of each frame it redirects (kest_xdp.bpf.c): 16 bytes of the
    // frame's room, so the largest MTU is that much lower.
    static constexpr uint32_t kStampPrefix = 16;
    static constexpr uint64_t kStampMagic = 0x504D54535453454BULL; // "KESTSTMP"

    CXdpSocket();
    // Close().
    ~CXdpSocket();

    // lpGroup and lpLocalAddr are dotted IPv4 texts (the interface is the one
    // that carries lpLocalAddr), nPort is in host order. nQueue is the
    // interface's receive queue; bForceCopy skips the zero-copy attempt;
    // bStamp has the program stamp every frame it redirects (StampTaiNs).
    // Returns 0, or -1 after a logged failure with nothing left behind.
    int32_t Open(const char* lpGroup, uint16_t nPort, const char* lpLocalAddr, int32_t nQueue, bool bForceCopy,
                 bool bStamp = false);

    // With bStamp: the XDP program's bpf_ktime_get_tai_ns() for the frame
    // the last Peek gave a window of, or 0 when it came without a stamp. The
    // prefix is skipped by every check and cleared with the frame.
    int64_t StampTaiNs() const { return m_stampTai; }

    // Detaches the program and releases the socket, the rings, the maps and
    // the memory. Safe to call at any time, repeatedly.
    void Close();

    bool IsOpen() const { return m_rx.lpProducer != nullptr; }

    // As a socket's receive: the payload's length (1 or more, possibly over
    // kWindow) with refPayload set to a window of kWindow bytes (see above);
    // 0 for an empty datagram, taken and its frame returned at once; -1 when
    // no datagram is there (nothing queued, or a frame that failed its
    // checks, counted and returned).
    __attribute__((always_inline)) int32_t Peek(char*& refPayload)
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
    //
    // The receive ring's slot is freed before the frame goes on the fill
    // ring: ring and memory area hold the same number of frames, so the
    // kernel then never finds the receive ring full while it has a frame to
    // write into. The other order left a moment (between the two stores)
    // in which a copy-mode kernel took the frame, wrote a datagram into it,
    // found no slot to post it, and kept the dirty frame for the next one.
    //
    // Without a frame held (the socket was closed, or closed and opened
    // again, since that Peek: a start from inside a callback), it does
    // nothing: a frame of a closed socket never reaches another's rings.
    void Release()
    {
        if (__builtin_expect(m_lpHeldBytes == nullptr, false))
        {
            return;
        }
        if (!m_zeroCopy)
        {
            std::memset(m_lpHeldBytes, 0, m_heldLength);
        }
        m_lpHeldBytes = nullptr;
        __atomic_store_n(m_rx.lpConsumer, ++m_rx.cachedCons, __ATOMIC_RELEASE);
        m_fill.lpAddrs[m_fill.cachedProd & (kRingSize - 1)] = m_heldAddr;
        __atomic_store_n(m_fill.lpProducer, ++m_fill.cachedProd, __ATOMIC_RELEASE);
    }

    // The kernel's drops for this socket (receive ring full, no free frame,
    // invalid descriptors: XDP_STATISTICS) and the frames dropped here for a
    // failed check (bad checksums above all). -1 when not open or the
    // statistics cannot be read.
    int32_t GetDrops(uint64_t& refKernelDrops, uint64_t& refBadFrames) const;
    // The same parts from any thread: the ring drops of AF_XDP socket nFd
    // (-1 when they cannot be read), and the frames this one dropped.
    static int32_t ReadRingDrops(int nFd, uint64_t& refKernelDrops);
    uint64_t ReadBadFrames() const { return m_badFrames.Read(); }
    int Descriptor() const { return m_xskFd; }

    // Of the frames GetDrops counts as bad: those whose UDP checksum failed,
    // and those the kernel's own receive path would have refused (another
    // host's MAC, a martian source, IPv4 options).
    uint64_t BadChecksums() const { return m_badChecksums; }
    uint64_t RefusedFrames() const { return m_refusedFrames; }

    // The interface the socket is on (empty when not open).
    const char* InterfaceName() const { return m_ifName; }
    // The facts the frame checks use (XdpFrame.h), read at the start.
    const CFrameFilter& Filter() const { return m_filter; }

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
    // The stamp prefix of the frame refDesc describes: its length (0 when
    // there is none), with its TAI clock in m_stampTai.
    uint32_t _TakeStamp(const struct xdp_desc& refDesc);
    // Drops the frame at the head of the receive ring (returns it to the
    // fill ring).
    void _Drop();

    // The list of open sockets, for a forked child: entered by Open, left
    // by Close; the handlers run around fork().
    void _Register();
    void _Unregister();
    static void _PrepareFork();
    static void _ParentAfterFork();
    static void _ChildAfterFork();
    // In a forked child: releases this process's copies of the descriptors
    // and mappings, async-signal-safely, and leaves an empty ring.
    void _ForgetInChild();
    void _Wake();

    int32_t _FindInterface(const char* lpLocalAddr);
    // Fails the start when the interface's MTU lets frames through that
    // are longer than a frame of the memory area.
    int32_t _CheckMtu();
    int32_t _CreateSocket(bool bForceCopy);
    // setsockopt XDP_UMEM_REG, waiting out an area of a socket closed just
    // before that the user's locked memory still counts (ENOBUFS).
    int32_t _RegisterUmem(const struct xdp_umem_reg& refReg);
    int32_t _MapRing(CMapping& refMapping, uint64_t nOffset, std::size_t nLength, const char* lpName);

    CRxRing m_rx;
    CFillRing m_fill;
    uint64_t m_heldAddr;
    char* m_lpHeldBytes;   // what Release clears in copy mode; null: no frame held
    uint32_t m_heldLength;
    bool m_zeroCopy;
    char* m_lpUmem;
    CPollCounter m_badFrames; // written by the poll, read by any thread (KestGetStats)
    bool m_stamp;
    int64_t m_stampTai;
    uint64_t m_badChecksums;
    uint64_t m_refusedFrames;
    // The group, port and the interface's facts the checks use.
    CFrameFilter m_filter;

    CCommonLog& m_refCommonLog;
    int m_xskFd;
    int32_t m_queue;
    uint32_t m_ifIndex;
    char m_ifName[16];
    CXdpProgram m_program;
    CMapping m_umem;
    CMapping m_rxMap;
    CMapping m_fillMap;
    CMapping m_completionMap;
    CXdpSocket* m_lpNextOpen; // the list of open sockets
    bool m_registered;
};

} // namespace Kest_J62

#endif // KEST_XDP_SOCKET_H
