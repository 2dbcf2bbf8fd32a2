/*
 * Takes one look at a ring: its header is copied field by field into a local CRingSnapshot,
 * liveness is judged from that copy, and the readers folder is then listed against it. The header
 * reads run inside Guarded(), which pairs a process-wide SIGBUS handler with a thread-local jump
 * buffer, so a fault on the mapping ends the look and not the process. The order matters: the
 * handler goes in before the ring is opened, and the readers come last because their lag is worked
 * out from the header's creation time, slot count and published count. The remaining functions
 * turn user input into a ring name or uid, and header codes into words.
 */
#include "RingSnapshot.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KestGfexRingReaders.h"
#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// A mapped file whose owner or group may cut it short while it is read:
// the read then takes SIGBUS, which this turns into a failed look. The
// handler is process-wide, but only a thread inside Guarded() jumps; any
// other SIGBUS gets the default action as before.
thread_local sigjmp_buf* t_lpBusJump = nullptr;
struct sigaction g_previousBus;

void OnBus(int nSignal, siginfo_t* lpInfo, void* lpContext)
{
    if (t_lpBusJump != nullptr)
    {
        siglongjmp(*t_lpBusJump, 1);
    }
    // Not ours: what was there before, or the default (the fault repeats
    // on return and ends the process).
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr)
    {
        // SA_SIGINFO says which of the two handler fields is the valid one; they may share
        // storage, so the flag has to be tested before either is called.
        g_previousBus.sa_sigaction(nSignal, lpInfo, lpContext);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN &&
        g_previousBus.sa_handler != nullptr)
    {
        g_previousBus.sa_handler(nSignal);
        return;
    }
    signal(SIGBUS, SIG_DFL);
}

// Installs OnBus once and keeps the earlier action in g_previousBus. A second installation would
// save OnBus as its own predecessor, and a fault outside Guarded() would then call it over and
// over.
void InstallBusHandler()
{
    static bool bInstalled = false;
    if (bInstalled)
    {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &OnBus;
    // SA_NODEFER leaves SIGBUS unblocked while OnBus runs, which matters because the handler may
    // leave by a jump and never return.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previousBus);
    bInstalled = true;
}

// Runs refRead; false when the file under it vanished (SIGBUS).
template <typename TRead>
bool Guarded(TRead&& refRead)
{
    sigjmp_buf jump;
    // Returns 0 on the direct call and 1 when OnBus jumps back here. The jump runs no destructors,
    // so refRead must do plain loads and stores and own nothing that needs cleaning up. The buffer
    // lives in this frame, hence the pointer is cleared on both ways out. Calls must not nest: the
    // inner one would clear the outer one's pointer.
    if (sigsetjmp(jump, 1) != 0)
    {
        t_lpBusJump = nullptr;
        return false;
    }
    t_lpBusJump = &jump;
    refRead();
    t_lpBusJump = nullptr;
    return true;
}

// For fields that need no ordering against others. Each load is whole in itself, but the counters
// of one look may come from slightly different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;

const char kFaulted[] =
    "could not be read: a page of it faulted (SIGBUS): the file was cut short, or its memory could not be had";

int64_t RealtimeNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ToNanos(now);
}

// Needs m_createdNs, m_published and m_slots of refOut already filled. On failure only
// m_readersWhy is set, and m_readersOk stays false.
void ReadReaders(const KestGfexRingFile& refFile, const std::string& refName, CRingSnapshot& refOut)
{
    KestGfexRingProblem why;
    const int fd = KestGfexRingOpenReaders(refFile, refName.c_str(), &why);
    if (fd < 0)
    {
        refOut.m_readersWhy = why.text;
        return;
    }
    std::vector<CRingReader> readers;
    refOut.m_readersBeyond = KestGfexRingForEachReader(fd, [&](const KestGfexRingReaderView& refView) {
        CRingReader reader;
        reader.m_entry = refView.entry_name;
        reader.m_uid = refView.uid;
        reader.m_pid = refView.pid;
        reader.m_delivered = refView.delivered;
        reader.m_overruns = refView.overruns;
        reader.m_lastSequence = refView.last_sequence;
        reader.m_joinedSequence = refView.joined_sequence;
        reader.m_current = refView.ring_created_ns == refOut.m_createdNs;
        // Before its first datagram a reader lags from where it joined, not
        // from the ring's start. A reader ahead of the publisher is a
        // writer's lie; show no lag.
        const uint64_t base = reader.m_lastSequence != 0 ? reader.m_lastSequence : reader.m_joinedSequence;
        // With 1000 published, a reader that joined at 940 and has taken nothing lags 60. The
        // comparison also keeps the unsigned subtraction from wrapping: m_published was read
        // earlier, so a reader now at 1005 shows 0.
        reader.m_lag = reader.m_current && base <= refOut.m_published ? refOut.m_published - base : 0;
        // A lag equal to the slot count is not beyond the ring: with 1024 slots, 1024 is still
        // within it and 1025 is not.
        reader.m_beyondRing = reader.m_current && reader.m_lag > refOut.m_slots;
        readers.push_back(reader);
    });
    ::close(fd);
    // The entry name breaks ties, so several readers in one process keep the same order from look
    // to look.
    std::sort(readers.begin(), readers.end(), [](const CRingReader& a, const CRingReader& b) {
        return a.m_pid != b.m_pid ? a.m_pid < b.m_pid : a.m_entry < b.m_entry;
    });
    refOut.m_readers = readers;
    refOut.m_readersOk = true;
}

} // namespace

bool RingNameOf(const std::string& refRing, std::string& refName, std::string& refWhy)
{
    static const std::string kDir = KEST_GFEX_RING_DIR;
    std::string name = refRing;
    // Only the folder prefix is stripped here; a slash left in the remainder is for the name check
    // below to refuse. refName is written only on success.
    if (name.compare(0, kDir.size(), kDir) == 0)
    {
        name = name.substr(kDir.size());
    }
    else if (name.find('/') != std::string::npos)
    {
        refWhy = refRing + " is not in the rings' folder " + kDir + ": only a ring there can be checked as its " +
                 "readers check it";
        return false;
    }
    if (!KestGfexRingNameValid(name.c_str()))
    {
        refWhy = name + " is not a ring name (1 to 200 letters, digits, _, - and ., starting with neither . nor -, "
                        "not ending in .readers)";
        return false;
    }
    refName = name;
    return true;
}

bool RingOwnerOf(const std::string& refOwner, uint32_t& refUid, std::string& refWhy)
{
    if (refOwner.empty())
    {
        refUid = KEST_GFEX_RING_FOLDER_OWNER;
        return true;
    }
    // Ten digits are enough for any 32-bit uid and cannot overflow strtoull. 4294967295 is
    // (uid_t)-1, which is no real user, so it falls through to the name lookup, as longer digit
    // strings do. An accepted number is not looked up, so it need not have an account.
    if (refOwner.size() <= 10 && refOwner.find_first_not_of("0123456789") == std::string::npos)
    {
        const unsigned long long value = std::strtoull(refOwner.c_str(), nullptr, 10);
        if (value < 0xFFFFFFFFull)
        {
            refUid = static_cast<uint32_t>(value);
            return true;
        }
    }
    struct passwd entry;
    struct passwd* lpFound = nullptr;
    char buffer[4096];
    // getpwnam_r returns 0 with a null result when the name does not exist, so both the return
    // value and the pointer are tested.
    if (getpwnam_r(refOwner.c_str(), &entry, buffer, sizeof(buffer), &lpFound) != 0 || lpFound == nullptr)
    {
        refWhy = "--owner " + refOwner + ": no user of that name on this machine (a user name or uid)";
        return false;
    }
    refUid = static_cast<uint32_t>(lpFound->pw_uid);
    return true;
}

std::string RingUserText(uint32_t nUid)
{
    char text[160];
    return KestGfexRingDetail::UserText(nUid, text, sizeof(text));
}

// An unknown code keeps its number, 7 giving "mode 7", so a value this switch does not list still
// shows up. The two functions below do the same.
std::string RingSourceName(uint32_t nReceiveMode)
{
    switch (nReceiveMode)
    {
    case KEST_GFEX_RING_SOURCE_SOCKET: return "socket";
    case KEST_GFEX_RING_SOURCE_BURST: return "burst";
    case KEST_GFEX_RING_SOURCE_XDP: return "xdp";
    default: return "mode " + std::to_string(nReceiveMode);
    }
}

std::string RingStampsName(uint32_t nRxTimestamp)
{
    switch (nRxTimestamp)
    {
    case KEST_GFEX_RING_STAMPS_OFF: return "off";
    case KEST_GFEX_RING_STAMPS_SW: return "sw";
    case KEST_GFEX_RING_STAMPS_HW: return "hw";
    default: return "stamps " + std::to_string(nRxTimestamp);
    }
}

std::string RingStateName(uint32_t nState)
{
    switch (nState)
    {
    case KEST_GFEX_RING_STATE_LIVE: return "live";
    case KEST_GFEX_RING_STATE_CLOSED: return "closed";
    default: return "state " + std::to_string(nState);
    }
}

// Everything is gathered in a local snapshot and copied out at the end, so refSnapshot is
// untouched when this returns false. A ring that is closed or whose publisher died is still a
// successful look, with m_alive false.
bool TakeRingSnapshot(const std::string& refName, uint32_t nOwner, int64_t nTimeoutNs, CRingSnapshot& refSnapshot,
                      std::string& refWhy)
{
    InstallBusHandler();
    CRingSnapshot snapshot;
    snapshot.m_name = refName;
    snapshot.m_path = std::string(KEST_GFEX_RING_DIR) + refName;
    KestGfexRingFile file;
    std::memset(&file, 0, sizeof(file));
    KestGfexRingProblem why;
    // The readers' own checks: a file they would refuse is no live ring.
    if (KestGfexRingOpen(refName.c_str(), nOwner, false, &file, &why) != KEST_GFEX_RING_ACCESS_OK)
    {
        refWhy = why.text;
        return false;
    }
    snapshot.m_owner = file.uid;
    snapshot.m_mode = file.mode;
    snapshot.m_slots = file.layout.slot_count;
    // The file passed the checks, so only its owner or root could cut it;
    // a fault still costs the look, not the process.
    const bool bRead = Guarded([&] {
        const KestGfexRingHeader* lpHeader = KestGfexRingHeaderOf(file);
        snapshot.m_createdNs = lpHeader->created_ns.load(kRelaxed);
        snapshot.m_pid = lpHeader->publisher_pid.load(kRelaxed);
        snapshot.m_state = lpHeader->state.load(std::memory_order_acquire);
        snapshot.m_published = lpHeader->published.load(std::memory_order_acquire);
        snapshot.m_received = lpHeader->received.load(kRelaxed);
        snapshot.m_l1 = lpHeader->l1.load(kRelaxed);
        snapshot.m_l2 = lpHeader->l2.load(kRelaxed);
        snapshot.m_other = lpHeader->other.load(kRelaxed);
        snapshot.m_drops = lpHeader->drops.load(kRelaxed);
        snapshot.m_group = lpHeader->group.load(kRelaxed);
        snapshot.m_interfaceAddr = lpHeader->interface_addr.load(kRelaxed);
        snapshot.m_port = lpHeader->port.load(kRelaxed);
        snapshot.m_receiveMode = lpHeader->receive_mode.load(kRelaxed);
        snapshot.m_rxTimestamp = lpHeader->rx_timestamp.load(kRelaxed);
        // The heartbeat before the clock: an age never reads below zero.
        const int64_t heartbeat = lpHeader->heartbeat_ns.load(std::memory_order_acquire);
        snapshot.m_atMonotonic = MonotonicNanos();
        snapshot.m_atRealtime = RealtimeNanos();
        // Clamped to 0 when the heartbeat is not earlier than the clock reading, so the timeout
        // test never sees a negative age.
        snapshot.m_heartbeatAgeNs = snapshot.m_atMonotonic > heartbeat ? snapshot.m_atMonotonic - heartbeat : 0;
    });
    if (!bRead)
    {
        // From the successful open onwards, each way out has to close the file.
        KestGfexRingClose(&file);
        refWhy = snapshot.m_path + " " + kFaulted;
        return false;
    }
    snapshot.m_locked = KestGfexRingPublisherLocked(file);
    // The first test that fails supplies the reason, so a closed ring is reported as closed even
    // if its lock is also free. A heartbeat exactly nTimeoutNs old still counts as alive.
    if (snapshot.m_state != KEST_GFEX_RING_STATE_LIVE)
    {
        snapshot.m_notAlive = "the ring is " + RingStateName(snapshot.m_state);
    }
    else if (!snapshot.m_locked)
    {
        snapshot.m_notAlive = "no process holds the publisher's lock: it died";
    }
    else if (snapshot.m_heartbeatAgeNs > nTimeoutNs)
    {
        snapshot.m_notAlive = "the publisher's last heartbeat is older than the timeout: it stopped polling";
    }
    snapshot.m_alive = snapshot.m_notAlive.empty();
    // Uses the still open file and the header values above. Its failure is recorded in the
    // snapshot and does not fail the look.
    ReadReaders(file, refName, snapshot);
    KestGfexRingClose(&file);
    refSnapshot = snapshot;
    return true;
}

} // namespace Kest_Tools
