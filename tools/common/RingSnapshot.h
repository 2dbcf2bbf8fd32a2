// One look at a ring and its readers, as the stat tool and the feed service
// take it: the ring opened with every check its readers apply
// (KestGfexRingAccess.h, KestGfexRingReaders.h), mapped read-only, no lock
// taken (liveness is asked with F_OFD_GETLK), every field read once into a
// plain copy. The
// readers' files are written by their readers, so they are numbers to show,
// never trusted for anything else.
#ifndef KEST_TOOLS_RING_SNAPSHOT_H
#define KEST_TOOLS_RING_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

namespace Kest_Tools
{

struct CRingReader
{
    std::string m_entry;    // its file's name in the readers folder
    uint32_t m_uid = 0;     // who made that file
    int32_t m_pid = 0;
    uint64_t m_delivered = 0;
    uint64_t m_overruns = 0;
    uint64_t m_lastSequence = 0;
    uint64_t m_joinedSequence = 0;
    // The entry follows this ring (its ring_created_ns is the header's):
    // only then is a lag meaningful.
    bool m_current = false;
    // Published since the last datagram it took or, before its first, since
    // it took its place.
    uint64_t m_lag = 0;
    // More than the ring behind: what it has not read is being overwritten
    // (a reader that hangs counts no overrun until it polls again).
    bool m_beyondRing = false;
};

struct CRingSnapshot
{
    std::string m_name;
    std::string m_path;
    int64_t m_atMonotonic = 0;  // CLOCK_MONOTONIC of the look
    int64_t m_atRealtime = 0;
    // The file, as the readers' checks saw it.
    uint32_t m_owner = 0;
    uint32_t m_mode = 0;
    // The header.
    uint32_t m_slots = 0;
    int64_t m_createdNs = 0;    // CLOCK_REALTIME
    int32_t m_pid = 0;
    uint32_t m_state = 0;       // KEST_GFEX_RING_STATE_*
    bool m_locked = false;      // a process holds the publisher's lock
    int64_t m_heartbeatAgeNs = 0;
    uint64_t m_published = 0;
    uint64_t m_received = 0;
    uint64_t m_l1 = 0;
    uint64_t m_l2 = 0;
    uint64_t m_other = 0;
    uint64_t m_drops = 0;
    uint32_t m_group = 0;       // network order
    uint32_t m_interfaceAddr = 0;
    uint32_t m_port = 0;
    uint32_t m_receiveMode = 0; // KEST_GFEX_RING_SOURCE_*
    uint32_t m_rxTimestamp = 0; // KEST_GFEX_RING_STAMPS_*
    // Live: state live, the lock held and a heartbeat within the timeout.
    bool m_alive = false;
    std::string m_notAlive;     // why not, for people
    // The readers folder; m_readersWhy says why it could not be read.
    bool m_readersOk = false;
    std::string m_readersWhy;
    std::vector<CRingReader> m_readers;  // the live ones, by pid
    uint32_t m_readersBeyond = 0;        // live ones past the most a look lists
};

// The ring's name from what a user gave: a name, or the path of a ring in
// the rings' folder. False, with refWhy, for anything else.
bool RingNameOf(const std::string& refRing, std::string& refName, std::string& refWhy);

// The expected owner as a tool's --owner gives it (a user name or uid;
// empty: whoever owns the rings' folder). False, with refWhy, when it names
// no user.
bool RingOwnerOf(const std::string& refOwner, uint32_t& refUid, std::string& refWhy);

// One look at the ring refName, which must belong to nOwner or root (see
// KestGfexRingOpen); a publisher whose heartbeat is older than nTimeoutNs
// is not alive. False, with refWhy naming the check or the step that
// failed, when the ring cannot be read or its readers would refuse it; a
// readers folder that cannot be read leaves m_readersOk false, with
// m_readersWhy, and the rest filled.
bool TakeRingSnapshot(const std::string& refName, uint32_t nOwner, int64_t nTimeoutNs, CRingSnapshot& refSnapshot,
                      std::string& refWhy);

// What the state word says, for people: "live", "closed" or "state N".
std::string RingStateName(uint32_t nState);
// "uid 998 (kest-gfex)", or "uid 4242".
std::string RingUserText(uint32_t nUid);
// What receive_mode and rx_timestamp of the header say: "socket",
// "burst", "xdp" or "mode N"; "off", "sw", "hw" or "stamps N".
std::string RingSourceName(uint32_t nReceiveMode);
std::string RingStampsName(uint32_t nRxTimestamp);

} // namespace Kest_Tools

#endif // KEST_TOOLS_RING_SNAPSHOT_H
