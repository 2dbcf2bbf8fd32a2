// One look at a ring and its readers file, as the stat tool and the feed
// service take it: both files opened read-only and mapped read-only, no
// lock taken (liveness is tested with F_OFD_GETLK, which only asks), every
// field read once into a plain copy. The readers file is writable by the
// ring's whole group, so its entries are numbers to show, never trusted
// for anything else, and a file changed or cut short while it is read
// fails the look instead of the process.
#ifndef KEST_TOOLS_RING_SNAPSHOT_H
#define KEST_TOOLS_RING_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

namespace Kest_Tools
{

struct CRingReader
{
    uint32_t m_index = 0;
    int32_t m_pid = 0;
    uint64_t m_delivered = 0;
    uint64_t m_overruns = 0;
    uint64_t m_lastSequence = 0;
    // The entry follows this ring (its ring_created_ns is the header's):
    // only then is the lag published - last sequence meaningful.
    bool m_current = false;
    uint64_t m_lag = 0;
};

struct CRingSnapshot
{
    std::string m_name;
    std::string m_path;
    int64_t m_atMonotonic = 0;  // CLOCK_MONOTONIC of the look
    int64_t m_atRealtime = 0;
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
    // Live: state live, the lock held and a heartbeat within the timeout.
    bool m_alive = false;
    std::string m_notAlive;     // why not, for people
    // The readers file; m_readersWhy says why it could not be read.
    bool m_readersOk = false;
    std::string m_readersWhy;
    std::vector<CRingReader> m_readers;  // the live ones, by index
};

// The file of a ring given as a name (/dev/shm/NAME) or, with a '/' in it,
// as a path; its readers file is that path and ".readers".
std::string RingPath(const std::string& refRing);

// One look at the ring refRing (see RingPath) and its readers file; a
// publisher whose heartbeat is older than nTimeoutNs is not alive. False,
// with refWhy naming the step or the check that failed, when the ring
// itself cannot be read; a readers file that cannot be read leaves
// m_readersOk false, with m_readersWhy, and the rest filled.
bool TakeRingSnapshot(const std::string& refRing, int64_t nTimeoutNs, CRingSnapshot& refSnapshot,
                      std::string& refWhy);

// What the state word says, for people: "live", "closed" or "state N".
std::string RingStateName(uint32_t nState);

} // namespace Kest_Tools

#endif // KEST_TOOLS_RING_SNAPSHOT_H
