// kest_gfex_record RING -w FILE: records every datagram a ring's publisher
// took into pcapng files, with the publisher's receive stamps and each gap
// marked where it happened. A reader of the ring like any other (no
// library started, no privilege), it never slows the publisher or another
// reader.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "KestGfexRing.h"
#include "RecordFile.h"
#include "RecordRing.h"
#include "RingSnapshot.h"
#include "ToolClock.h"
#include "ToolCli.h"
#include "ToolExit.h"
#include "ToolVersion.h"

using namespace Kest_Tools;

namespace
{

// Written by the signal handler and read by main's loop: volatile makes each pass read it afresh,
// and sig_atomic_t makes the store whole even when it interrupts the reader.
volatile sig_atomic_t g_stop = 0;

// Only sets the flag, because stdio, locks and file work are not allowed in a handler; the files
// are closed by main once its loop sees the flag. The handler stays installed, so a second signal
// sets the same flag again and does not end the process while main is still closing.
void OnStopSignal(int)
{
    g_stop = 1;
}

void InstallSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    // The zeroed sa_flags leave SA_RESTART off, so a signal cuts a nanosleep short instead of
    // waiting it out.
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Standard output may be a pipe that closes: a failed write, reported.
    signal(SIGPIPE, SIG_IGN);
}

// The values here hold for each option not given: a status line a minute, no time limit, a sleep
// whenever the ring is empty.
struct CRecorderOptions
{
    std::string m_ring;
    std::string m_owner;
    bool m_spin = false;
    bool m_noStamps = false;
    double m_interval = 60.0;
    double m_duration = 0.0;
    CRecordFileOptions m_files;
};

const char kDescription[] =
    "Records every datagram a shared-memory ring of libkest_gfex_md's publisher\n"
    "took into pcapng files (nanosecond times, the publisher's receive stamps,\n"
    "each gap marked where it happened), rotated as tcpdump rotates its files.";

const char kFooter[] =
    "RING is a ring's name (the file /dev/shm/kest-gfex/RING) or that file's\n"
    "path. The recorder reads it as the library's readers do, with their\n"
    "checks (the owner to expect is --owner, by default the rings' folder's)\n"
    "and their registration, so kest_gfex_stat shows it as a reader; it maps\n"
    "the ring read-only, needs no privilege and never slows the publisher or\n"
    "another reader. It joins at the ring's head and takes every datagram the\n"
    "publisher took from then on, of every type and length.\n"
    "\n"
    "Each packet is a whole Ethernet/IPv4/UDP frame to the ring's group and\n"
    "port from the publisher's interface address. Its time is the\n"
    "publisher's XDP stamp, else its kernel stamp, else its poll's time, and\n"
    "its comment names which (time=xdp|kernel|poll, and card_ns=N for a\n"
    "card's stamp). A ring whose publisher has rx_timestamp off is refused\n"
    "unless --no-stamps, which stamps each packet with the recorder's read\n"
    "(time=record). The first packet after a gap has a comment saying how\n"
    "many datagrams are missing: overrun here (the publisher wrote over them\n"
    "first) or dropped by the publisher's kernel.\n"
    "\n"
    "At most 64 KiB or 100 ms of packets wait in memory: a SIGKILL loses no\n"
    "more, and leaves every file readable by kest_gfex_dump -r to its last\n"
    "whole block. A full disk cuts the file back to its last whole block and\n"
    "stops the recorder. A status line every --interval and a summary at the\n"
    "end go to stderr.\n"
    "\n"
    "Exit status: 0 done; 1 the ring cannot be read, a file cannot be\n"
    "written (1 wins over 3: the line says when data was lost too); 2 bad\n"
    "arguments; 3 done, but datagrams were lost (overruns or publisher drops).";

// Fills refOptions through the references bound below. A negative result tells main to go on; zero
// or more is the exit status to end with at once, as after --help or a refused argument.
int ParseOptions(int nArgc, char** lpArgv, CRecorderOptions& refOptions)
{
    CLI::App app(kDescription);
    PrepareToolApp(app, "kest_gfex_record");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag(
        "--version",
        [] { return ToolVersionLine("kest_gfex_record") + "\nlibkest_gfex_md not loaded: the tool reads the ring"; },
        "print the version and exit");
    app.add_option("RING", refOptions.m_ring, "the ring's name, or its file's path")->type_name("")->required();
    AddRecordFileOptions(app, refOptions.m_files);
    app.add_option("--owner", refOptions.m_owner, "the ring's owner (default: the folder's)")->type_name("USER");
    app.add_flag("--spin", refOptions.m_spin, "poll without pause (a whole processor) instead of sleeping 100 us");
    app.add_flag("--no-stamps", refOptions.m_noStamps,
                 "record a ring whose publisher has stamps off, with\nthe recorder's read time");
    app.add_option("-i,--interval", refOptions.m_interval, "a status line every SEC seconds; 0: none")
        ->type_name("SEC")
        ->check(RealNumber(false))
        ->capture_default_str();
    app.add_option("-d,--duration", refOptions.m_duration, "stop after SEC seconds (0: at SIGINT or SIGTERM)")
        ->type_name("SEC")
        ->check(RealNumber(false));
    return ParseToolArgs(app, nArgc, lpArgv);
}

// Builds one status line for both the periodic report and the final one. The counts are totals
// since the start, but the rate covers only nTaken datagrams over nSpanNs, which the caller picks:
// 5000 taken in 2000000000 ns prints 2500.0/s. A span of zero prints 0.0 instead of dividing by
// it. Text past 511 characters is cut by snprintf.
std::string Status(const CRecordRing& refRing, const CRecordFile& refFile, int64_t nSpanNs, uint64_t nTaken)
{
    char text[512];
    std::snprintf(text, sizeof(text),
                  "kest_gfex_record: ring %s: recorded %llu (%.1f/s), %llu file%s, now %s; lost: overruns %llu, "
                  "publisher drops %llu; lag %llu",
                  refRing.Name().c_str(), static_cast<unsigned long long>(refRing.Taken()),
                  nSpanNs > 0 ? static_cast<double>(nTaken) * 1e9 / static_cast<double>(nSpanNs) : 0.0,
                  static_cast<unsigned long long>(refFile.Files()), refFile.Files() == 1 ? "" : "s",
                  refFile.FileName().c_str(),
                  static_cast<unsigned long long>(refRing.Overruns()),
                  static_cast<unsigned long long>(refRing.PublisherDrops() + refRing.PendingDrops()),
                  static_cast<unsigned long long>(refRing.Lag()));
    return text;
}

// nMicros must stay below 1000000: tv_sec is fixed at 0, and nanosleep refuses a tv_nsec above
// 999999999 without sleeping. The 100 used here gives 100000 ns. A signal ends the pause early and
// the rest is not slept, so a stop is seen sooner.
void SleepMicros(long nMicros)
{
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = nMicros * 1000;
    ::nanosleep(&pause, nullptr);
}

} // namespace

// Opens the ring, then the file, then moves datagrams from one to the other until a signal, the
// duration, the file limit or a failure ends the loop. All of these ends meet below it, where the
// file is closed, the summary printed and the exit status chosen.
int main(int argc, char** argv)
{
    CRecorderOptions options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed >= 0)
    {
        return parsed;
    }
    std::string name;
    uint32_t owner = 0;
    std::string why;
    // A bad name or owner is a mistake in the arguments and exits with 2, while a ring that fails
    // to open further down exits with 1. The name is checked first, so why holds its reason when
    // both are wrong.
    if (!RingNameOf(options.m_ring, name, why) || !RingOwnerOf(options.m_owner, owner, why))
    {
        std::fprintf(stderr, "kest_gfex_record: %s\nTry 'kest_gfex_record --help'.\n", why.c_str());
        return kExitBadArguments;
    }
    // Installed before anything is opened: a stop that arrives during the opening is kept in the
    // flag, the loop then takes nothing, and the file is still closed in order.
    InstallSignals();
    CRecordRing ring;
    // The ring comes before the file, so a ring that is refused leaves an existing output file of
    // that name untouched; the file also needs the ring's stream for its frame addresses.
    if (!ring.Open(name, owner, options.m_noStamps, why))
    {
        std::fprintf(stderr, "kest_gfex_record: %s\n", why.c_str());
        return kExitFailed;
    }
    CRecordFile file;
    CRecordStream stream = ring.Stream();
    if (file.Open(options.m_files, stream) != 0)
    {
        return kExitFailed;
    }
    std::fprintf(stderr, "kest_gfex_record: recording ring %s (%s%s, %u slots, %s mode, stamps %s) into %s\n",
                 name.c_str(), KEST_GFEX_RING_DIR, name.c_str(), ring.Slots(),
                 RingSourceName(ring.ReceiveMode()).c_str(), RingStampsName(ring.RxTimestamp()).c_str(),
                 file.FileName().c_str());
    std::fflush(stderr);

    const int64_t started = MonotonicNanos();
    const int64_t intervalNs = static_cast<int64_t>(options.m_interval * 1e9);
    // A point on the monotonic clock, not a length; 0 stands for no limit. nextStatus uses 0 in
    // the same way for no status lines.
    const int64_t endNs = options.m_duration > 0.0 ? started + static_cast<int64_t>(options.m_duration * 1e9) : 0;
    int64_t nextStatus = intervalNs > 0 ? started + intervalNs : 0;
    int64_t lastStatus = started;
    uint64_t takenAtStatus = 0;
    // Both stay false when a signal or the duration ends the loop, which the summary then calls
    // plain "done".
    bool bFailed = false;
    bool bLimit = false;
    CRecordPacket packet;
    uint32_t sinceLook = 0;
    while (g_stop == 0)
    {
        // 1 means packet holds a datagram. Any other result goes straight to the timed work below,
        // and only 0 also idles and sleeps.
        const int32_t got = ring.Next(packet);
        if (got == 1)
        {
            const int32_t written = file.Write(packet);
            if (written != 0)
            {
                bFailed = written < 0;
                bLimit = written > 0;
                break;
            }
            // Through a backlog, the buffer's age and the clock are looked
            // at every 1024 datagrams.
            if (++sinceLook < 1024)
            {
                continue;
            }
        }
        sinceLook = 0;
        const int64_t now = MonotonicNanos();
        // Needed even when nothing arrives: without it the last packets before a quiet spell would
        // wait in memory until the next ones pushed them out.
        if (file.Flush(now) != 0)
        {
            bFailed = true;
            break;
        }
        if (nextStatus != 0 && now >= nextStatus)
        {
            std::fprintf(stderr, "%s\n", Status(ring, file, now - lastStatus, ring.Taken() - takenAtStatus).c_str());
            std::fflush(stderr);
            takenAtStatus = ring.Taken();
            lastStatus = now;
            // Steps from the time the line was due, not from now, so lateness does not add up: a
            // line due at 60 s and printed at 60.3 s is followed by one due at 120 s. After a long
            // stall the overdue lines come on successive looks, each with the rate since the one
            // before.
            nextStatus += intervalNs;
        }
        if (endNs != 0 && now >= endNs)
        {
            break;
        }
        if (got == 0)
        {
            ring.Idle(now);
            if (!options.m_spin)
            {
                SleepMicros(100);
            }
        }
    }
    // What is still in the ring when a stop comes stays there: the stop is
    // where the recording ends.
    if (!bFailed && file.Close() != 0)
    {
        bFailed = true;
    }
    // Read after Close(), so the final rate's span includes the wait for syncs and -z commands.
    const int64_t now = MonotonicNanos();
    // Pending drops are included because no later packet came to carry their gap comment; these
    // last lines and the exit status are where they show.
    const uint64_t lost = ring.Overruns() + ring.PublisherDrops() + ring.PendingDrops();
    std::fprintf(stderr, "%s\n", Status(ring, file, now - started, ring.Taken()).c_str());
    std::fprintf(stderr,
                 "kest_gfex_record: %s: %llu datagrams in %llu file%s; overruns %llu, publisher drops %llu%s\n",
                 bFailed ? "stopped by a failure" : bLimit ? "done: the -W limit of files is reached" : "done",
                 static_cast<unsigned long long>(file.Packets()), static_cast<unsigned long long>(file.Files()),
                 file.Files() == 1 ? "" : "s", static_cast<unsigned long long>(ring.Overruns()),
                 static_cast<unsigned long long>(ring.PublisherDrops() + ring.PendingDrops()),
                 ring.PendingOverruns() + ring.PendingDrops() != 0 ? " (the last of them after the last packet)" : "");
    // A failure exits with 1 even when datagrams were lost, so the loss needs its own line here.
    if (bFailed)
    {
        if (lost != 0)
        {
            std::fprintf(stderr,
                         "kest_gfex_record: data was lost too: %llu datagrams missing from the recording before "
                         "the failure\n",
                         static_cast<unsigned long long>(lost));
        }
        return kExitFailed;
    }
    // Reached by every end without a failure, so a recording that met its -W limit also exits with
    // 3 when datagrams are missing.
    if (lost != 0)
    {
        std::fprintf(stderr,
                     "kest_gfex_record: data lost: %llu datagrams are missing from the recording (%llu overrun "
                     "here: poll sooner, or give the ring more ring_slots; %llu dropped before the publisher: "
                     "docs/loss.md); each gap is a comment on the packet after it\n",
                     static_cast<unsigned long long>(lost), static_cast<unsigned long long>(ring.Overruns()),
                     static_cast<unsigned long long>(ring.PublisherDrops() + ring.PendingDrops()));
        return kExitDataLost;
    }
    return kExitDone;
}
