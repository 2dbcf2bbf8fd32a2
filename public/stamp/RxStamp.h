// Receive stamps of the socket modes: turning the kernel's stamps on for a
// socket (rx_timestamp sw or hw), reading them out of a received message's
// control data, and the facts about the system clock a stamp is read with.
//
// sw asks the kernel's software receive stamp (SO_TIMESTAMPING with
// SOF_TIMESTAMPING_RX_SOFTWARE): CLOCK_REALTIME, taken as the kernel's
// receive path takes the frame. The kernel switches its software stamping
// on a few milliseconds after the first socket of the host asks for it (a
// deferred static key), so the first datagrams of a fresh start may come
// without one; they count as missing, like every message whose control data
// was cut (MSG_CTRUNC) or is shorter than one scm_timestamping.
//
// hw adds the card's stamp (SOF_TIMESTAMPING_RAW_HARDWARE, in the card's own
// clock), after checking the interface can stamp what it receives and
// turning its receive filter on when it is off (which changes the card for
// every process on the host: a warning says so).
//
// Nothing here runs on the receive path but ReadStamps, which is inline and
// makes no call for a message holding just its stamp.
#ifndef KEST_RX_STAMP_H
#define KEST_RX_STAMP_H

#include <sys/socket.h>
#include <time.h>
// After <time.h>: its scm_timestamping is made of the C library's timespec.
#include <linux/errqueue.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "KestNetGfexMdApi.h"

namespace Kest_J62
{

enum ERxTimestamp : int32_t
{
    RX_TIMESTAMP_OFF = 0,
    RX_TIMESTAMP_SW = 1,
    RX_TIMESTAMP_HW = 2,
};

// "off" (or empty), "sw", "hw"; false for anything else.
bool ParseRxTimestamp(std::string_view value, ERxTimestamp& refMode);
const char* RxTimestampName(ERxTimestamp eMode);

// Room for one SCM_TIMESTAMPING message, the only control message a socket
// with stamps on is sent.
constexpr std::size_t kStampControlSize = CMSG_SPACE(sizeof(struct scm_timestamping));

// The control length every stamped receive offers the kernel:
// kStampControlSize, or what SetStampControlLength chose. Read inline on
// the receive path.
inline uint32_t g_stampControlLength = kStampControlSize;
inline uint32_t StampControlLength()
{
    return g_stampControlLength;
}
// Internal, for tests that make the kernel cut the control data: the length
// offered from now on, at most kStampControlSize (a larger value is taken as
// that). Returns the length in force. Not exported from the shared object.
uint32_t SetStampControlLength(uint32_t nLength);

inline int64_t TimespecNs(const struct timespec& refTime)
{
    return static_cast<int64_t>(refTime.tv_sec) * 1000000000 + refTime.tv_nsec;
}

inline int64_t RealtimeNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return TimespecNs(now);
}

// The stamps in refMsg's control data, after a receive into it: the
// KEST_RXTIME_KERNEL and KEST_RXTIME_CARD bits of those found, with their
// values in refKernelNs and refCardNs (0 when absent). A cut control buffer
// or a short message gives none.
inline uint32_t ReadStamps(const struct msghdr& refMsg, int64_t& refKernelNs, int64_t& refCardNs)
{
    refKernelNs = 0;
    refCardNs = 0;
    if (__builtin_expect((refMsg.msg_flags & MSG_CTRUNC) != 0, false))
    {
        return 0;
    }
    for (const struct cmsghdr* lpCmsg = CMSG_FIRSTHDR(&refMsg); lpCmsg != nullptr;
         lpCmsg = CMSG_NXTHDR(const_cast<struct msghdr*>(&refMsg), const_cast<struct cmsghdr*>(lpCmsg)))
    {
        if (lpCmsg->cmsg_level != SOL_SOCKET || lpCmsg->cmsg_type != SCM_TIMESTAMPING)
        {
            continue;
        }
        if (lpCmsg->cmsg_len < CMSG_LEN(sizeof(struct scm_timestamping)))
        {
            return 0;
        }
        struct scm_timestamping stamps;
        std::memcpy(&stamps, CMSG_DATA(lpCmsg), sizeof(stamps));
        uint32_t bits = 0;
        // A stamp the kernel had none for reads zero.
        const int64_t kernel = TimespecNs(stamps.ts[0]);
        if (kernel != 0)
        {
            refKernelNs = kernel;
            bits |= KEST_RXTIME_KERNEL;
        }
        const int64_t card = TimespecNs(stamps.ts[2]);
        if (card != 0)
        {
            refCardNs = card;
            bits |= KEST_RXTIME_CARD;
        }
        return bits;
    }
    return 0;
}

// Turns the stamps of eMode on for socket nFd, whose group was joined on the
// interface carrying lpLocalAddr. RX_TIMESTAMP_OFF sets nothing. 0, or -1
// after a line naming the interface and the call that failed.
int32_t EnableSocketStamps(int nFd, ERxTimestamp eMode, const char* lpLocalAddr);

// Whether the kernel holds the system clock synchronised (adjtimex: not
// TIME_ERROR, STA_UNSYNC clear), and its TAI offset in seconds.
bool ClockSynchronised(int32_t* lpTaiOffset = nullptr);

} // namespace Kest_J62

#endif // KEST_RX_STAMP_H
