/*
 * Turns the stat tool's command line into a CStatOptions and supplies the text of its help page.
 * ParseStatOptions registers the options on a CLI::App, binding most of them straight to the
 * caller's fields, then hands argv to ParseToolArgs. The format is the exception: it is parsed as
 * a word into a local string and becomes an EStatFormat only once parsing has succeeded. The
 * values already in the caller's struct serve as defaults, so it must be initialised before the
 * call.
 */
#include "StatOptions.h"

#include "ToolCli.h"
#include "ToolVersion.h"

namespace Kest_Tools
{

namespace
{

const char kDescription[] = "Shows the state of a shared-memory ring of libkest_gfex_md: its publisher's\n"
                            "counters and rate, and each live reader's delivered, overruns and lag.";

// Printed below the option list in the help. It states defaults, file handling and exit statuses
// in prose that nothing ties to the code, so a change in behaviour needs a matching edit here.
const char kFooter[] =
    "RING is a ring's name (the file /dev/shm/kest-gfex/RING) or that file's\n"
    "path. The ring is opened as its readers open it, with the same checks:\n"
    "the rings' folder and the ring belong to --owner (default: whoever owns\n"
    "the folder, since the user who looks is seldom the publisher) or root,\n"
    "neither is writable by its group or others, the ring has one link and a\n"
    "header of this layout; a ring its readers would refuse is not alive.\n"
    "Its readers are the files of RING.readers/. Everything is opened\n"
    "read-only and no lock is taken (liveness is asked with F_OFD_GETLK), so\n"
    "the tool never disturbs the publisher or a reader.\n"
    "\n"
    "The publisher is alive while the ring's state is live, a process holds\n"
    "its lock, and its heartbeat is at most --timeout old. A reader's lag is\n"
    "the datagrams published after the last one it took (before its first,\n"
    "after it joined); a lag of more than the ring is flagged: the reader is\n"
    "losing what it has not read. Its overruns are those it counted missed.\n"
    "\n"
    "The rate is over the time since the look before (--watch), or the mean\n"
    "since the ring was created. -f prometheus writes the textfile collector's\n"
    "format (counters with _total, HELP and TYPE lines, no timestamps);\n"
    "kest_gfex_ring_publisher_up is 0 when the publisher is not alive or the\n"
    "ring cannot be read. With -o, each look goes to a temporary file beside\n"
    "FILE (mode 0644) that is then renamed over it, so a reader of FILE never\n"
    "sees half; when a look cannot be written, FILE is removed, so that no\n"
    "collector goes on reading a stale look.\n"
    "\n"
    "Exit status: 0 the publisher is alive; 1 it is not, or the ring cannot be\n"
    "read, or the output cannot be written; 2 bad arguments. With --watch, the\n"
    "status of the last look, at SIGINT or SIGTERM.";

} // namespace

int ParseStatOptions(int nArgc, char** lpArgv, CStatOptions& refOptions)
{
    CLI::App app(kDescription);
    PrepareToolApp(app, "kest_gfex_stat");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "print this help and exit");
    // The callback form builds the text only when --version is given.
    app.set_version_flag(
        "--version",
        [] {
            return ToolVersionLine("kest_gfex_stat") + "\nlibkest_gfex_md not loaded: the tool reads the ring's files";
        },
        "print the version and exit");
    // CLI11 keeps a reference to this string, so it must live until parsing ends. Its initial
    // value is both the default and what capture_default_str shows in the help.
    std::string format = "text";
    app.add_option("RING", refOptions.m_ring, "the ring's name, or its file's path")->type_name("")->required();
    // The match is case-sensitive, so "JSON" is refused. The empty description keeps the
    // validator's own list of choices out of the help, since the option's text already names them.
    app.add_option("-f,--format", format, "text, json (one object a look) or prometheus")
        ->type_name("FMT")
        ->check(CLI::IsMember({"text", "json", "prometheus"}).description(""))
        ->capture_default_str();
    app.add_option("-w,--watch", refOptions.m_watch, "look again every SEC seconds until SIGINT/SIGTERM")
        ->type_name("SEC")
        ->check(RealNumber(true));
    app.add_option("-o,--output", refOptions.m_output, "write each look to FILE (renamed into place)")
        ->type_name("FILE");
    app.add_option("--owner", refOptions.m_owner, "the ring's owner (default: the folder's)")
        ->type_name("USER");
    // The upper bound, 86400000 ms, is 24 hours. The default shown in the help is whatever
    // m_timeoutMs holds at this point, 1000 in a fresh CStatOptions.
    app.add_option("-t,--timeout", refOptions.m_timeoutMs, "a heartbeat older than MS: the publisher stopped")
        ->type_name("MS")
        ->check(WholeNumber(1, 86400000))
        ->capture_default_str();
    const int parsed = ParseToolArgs(app, nArgc, lpArgv);
    // Zero counts as finished too, since help and version end with status 0. On this path m_format
    // is left untouched, though bound fields may already have been written.
    if (parsed >= 0)
    {
        return parsed;
    }
    // IsMember has admitted just three words, so the final branch means "text" and hides no
    // unknown format. For example, "prometheus" fails the first test, passes the second and gives
    // STAT_PROMETHEUS.
    refOptions.m_format = format == "json" ? STAT_JSON : format == "prometheus" ? STAT_PROMETHEUS : STAT_TEXT;
    return -1;
}

} // namespace Kest_Tools
