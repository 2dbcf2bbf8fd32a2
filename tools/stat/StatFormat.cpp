/*
 * Renders one look at a ring, already taken by the caller, as plain text, a line of JSON or
 * Prometheus text, with FormatStat choosing between them. Each format tests m_ok first, because a
 * failed look carries little beyond a name, a path and a reason, and then m_readersOk before it
 * touches the readers. Text and JSON take their rate from StatRate, while the Prometheus output
 * gives raw counters and leaves rates to whoever queries them. Names are escaped differently for
 * each format, since a byte harmless in one can break another. Nothing is kept between calls.
 */
#include "StatFormat.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace Kest_Tools
{

namespace
{

std::string Num(uint64_t nValue)
{
    return std::to_string(nValue);
}

// lpFormat must consume exactly one double; text beyond 63 characters is cut off.
std::string Real(double nValue, const char* lpFormat = "%.1f")
{
    char text[64];
    std::snprintf(text, sizeof(text), lpFormat, nValue);
    return text;
}

// JSON's string escapes; the name may come from a path with any bytes.
std::string JsonString(const std::string& refText)
{
    std::string out = "\"";
    for (const char c : refText)
    {
        // Plain char may be signed: without this cast byte 0xe9 could widen to a negative int and
        // print as ffffffe9 instead of 00e9.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (u < 0x20 || u >= 0x7f)
        {
            // Escaping goes byte by byte, which keeps the output pure ASCII and valid JSON even
            // when the name is not valid UTF-8. A two-byte character such as c3 a9 therefore comes
            // out as two escapes, 00c3 and 00a9. Six characters and the terminator fit the buffer.
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        }
        else
        {
            out += c;
        }
    }
    return out + "\"";
}

// A label value of the text format: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& refText)
{
    std::string out;
    for (const char c : refText)
    {
        if (c == '\\' || c == '"')
        {
            out += '\\';
            out += c;
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::string Mode(uint32_t nMode)
{
    // Octal with at least four digits, so permission bits 0640 read as 0640 and not 640.
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", nMode);
    return text;
}

std::string Address(uint32_t nAddress)
{
    struct in_addr address;
    // The value is stored as it comes, so it must already be in network byte order. If the
    // conversion fails, the question mark set below remains.
    address.s_addr = nAddress;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// A name for a line of text: its control bytes shown as \xNN.
std::string Printable(const std::string& refText)
{
    std::string out;
    for (const char c : refText)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through, so UTF-8 names stay readable here, unlike in the JSON
        // output. A line feed becomes \x0a and cannot split the reader's line in two.
        if (u < 0x20 || u == 0x7f)
        {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", u);
            out += escape;
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::string LocalTime(int64_t nRealtimeNs)
{
    // Integer division drops the fraction of a second.
    const time_t at = static_cast<time_t>(nRealtimeNs / 1000000000LL);
    struct tm local;
    // Gives strftime defined fields to read even if localtime_r fails.
    std::memset(&local, 0, sizeof(local));
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Builds up the Prometheus text and puts the ring label on every sample. The caller keeps the
// order the format asks for: Family once for a metric, then all of that metric's samples, before
// the next Family.
class CFamilies
{
public:
    explicit CFamilies(const std::string& refRing) : m_ring("ring=\"" + LabelValue(refRing) + "\"") {}

    void Family(const char* lpName, const char* lpType, const char* lpHelp)
    {
        m_text += std::string("# HELP ") + lpName + " " + lpHelp + "\n# TYPE " + lpName + " " + lpType + "\n";
    }
    void Sample(const char* lpName, const std::string& refValue, const std::string& refLabels = std::string())
    {
        // refLabels is pasted straight after the ring label, so it must be empty or begin with a
        // comma, and its values must be escaped already.
        m_text += std::string(lpName) + "{" + m_ring + refLabels + "} " + refValue + "\n";
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_ring;
    std::string m_text;
};

} // namespace

// With an earlier look, the rate is the growth in published over the monotonic time between the
// two: 1000 then 1500, 2 s apart, gives 250/s. An equal creation time shows it is still the same
// ring, and the check on published keeps the unsigned subtraction from wrapping. An earlier look
// that fails these tests leads to -1, not to the mean since creation.
double StatRate(const CStatLook& refLook)
{
    const CRingSnapshot& now = refLook.m_now;
    const CRingSnapshot* lpBefore = refLook.m_lpBefore;
    if (lpBefore != nullptr && lpBefore->m_createdNs == now.m_createdNs &&
        now.m_atMonotonic > lpBefore->m_atMonotonic && now.m_published >= lpBefore->m_published)
    {
        return static_cast<double>(now.m_published - lpBefore->m_published) * 1e9 /
               static_cast<double>(now.m_atMonotonic - lpBefore->m_atMonotonic);
    }
    // The creation time is wall-clock time, so it is set against m_atRealtime and not the
    // monotonic stamp. 6000 published in the 60 s since creation gives 100/s.
    if (lpBefore == nullptr && now.m_atRealtime > now.m_createdNs && now.m_createdNs > 0)
    {
        return static_cast<double>(now.m_published) * 1e9 / static_cast<double>(now.m_atRealtime - now.m_createdNs);
    }
    return -1.0;
}

std::string FormatStatText(const CStatLook& refLook)
{
    const CRingSnapshot& s = refLook.m_now;
    // The path, owner and counters are not used after a failed look; the reason takes their place.
    if (!refLook.m_ok)
    {
        return "ring " + s.m_name + ": cannot be read: " + refLook.m_why + "\n";
    }
    std::string text = "ring " + s.m_name + " (" + s.m_path + "): " +
                       (s.m_alive ? std::string("publisher alive") : "publisher NOT ALIVE (" + s.m_notAlive + ")") +
                       "\n";
    text += "  owner " + RingUserText(s.m_owner) + ", mode " + Mode(s.m_mode) + ", " + Num(s.m_slots) +
            " slots, created " + LocalTime(s.m_createdNs) + "\n";
    text += "  publisher pid " + std::to_string(s.m_pid) + ", " + RingStateName(s.m_state) + ", heartbeat " +
            Real(static_cast<double>(s.m_heartbeatAgeNs) / 1e6) + " ms ago, " + RingSourceName(s.m_receiveMode) +
            " mode, stamps " + RingStampsName(s.m_rxTimestamp) + ", group " + Address(s.m_group) + ":" +
            Num(s.m_port) + " on " + Address(s.m_interfaceAddr) + "\n";
    const double rate = StatRate(refLook);
    text += "  published " + Num(s.m_published);
    // A negative rate means no usable span, and the line then ends at the count. The wording after
    // the rate depends on m_lpBefore alone, which matches the branch StatRate took.
    if (rate >= 0.0)
    {
        text += ", " + Real(rate) + "/s" +
                (refLook.m_lpBefore != nullptr ? " since the look before" : " since created");
    }
    text += "\n  received " + Num(s.m_received) + " (l1 " + Num(s.m_l1) + ", l2 " + Num(s.m_l2) + ", other " +
            Num(s.m_other) + "), drops " + Num(s.m_drops) + "\n";
    // Unreadable readers do not spoil the look: what was gathered about the publisher is still
    // returned, with the reason in place of the list.
    if (!s.m_readersOk)
    {
        return text + "  readers: " + s.m_readersWhy + "\n";
    }
    // The total includes readers that were counted but not listed: 64 listed and 3 beyond print as
    // 67, and the last line then says "and 3 more".
    text += "  readers " + std::to_string(s.m_readers.size() + s.m_readersBeyond) + "\n";
    for (const CRingReader& reader : s.m_readers)
    {
        // Lag is shown only for a reader on the current ring; for one that follows an earlier ring
        // a dash stands in for the number.
        text += "    pid " + std::to_string(reader.m_pid) + " (" + RingUserText(reader.m_uid) + ", " +
                Printable(reader.m_entry) + "): delivered " + Num(reader.m_delivered) + ", overruns " +
                Num(reader.m_overruns) + ", lag " +
                (reader.m_current ? Num(reader.m_lag) : std::string("- (follows an earlier ring)")) +
                (reader.m_beyondRing ? " MORE THAN THE RING: it is losing what it has not read" : "") + "\n";
    }
    if (s.m_readersBeyond != 0)
    {
        text += "    and " + Num(s.m_readersBeyond) + " more\n";
    }
    return text;
}

std::string FormatStatJson(const CStatLook& refLook)
{
    const CRingSnapshot& s = refLook.m_now;
    std::string json = "{\"ring\":" + JsonString(s.m_name) + ",\"path\":" + JsonString(s.m_path);
    // The error object still carries alive, as false, so a consumer can test that one key on every
    // line.
    if (!refLook.m_ok)
    {
        return json + ",\"alive\":false,\"error\":" + JsonString(refLook.m_why) + "}\n";
    }
    json += ",\"alive\":" + std::string(s.m_alive ? "true" : "false") + ",\"owner\":" + Num(s.m_owner) +
            ",\"mode\":" + JsonString(Mode(s.m_mode));
    if (!s.m_alive)
    {
        json += ",\"not_alive\":" + JsonString(s.m_notAlive);
    }
    // A negative rate is written below as null, which keeps "not known" apart from a measured
    // 0.000.
    const double rate = StatRate(refLook);
    json += ",\"publisher\":{\"pid\":" + std::to_string(s.m_pid) +
            ",\"state\":" + JsonString(RingStateName(s.m_state)) +
            ",\"heartbeat_age_ns\":" + std::to_string(s.m_heartbeatAgeNs) + ",\"slots\":" + Num(s.m_slots) +
            ",\"created_ns\":" + std::to_string(s.m_createdNs) + ",\"published\":" + Num(s.m_published) +
            ",\"received\":" + Num(s.m_received) + ",\"l1\":" + Num(s.m_l1) + ",\"l2\":" + Num(s.m_l2) +
            ",\"other\":" + Num(s.m_other) + ",\"drops\":" + Num(s.m_drops) +
            ",\"receive_mode\":" + JsonString(RingSourceName(s.m_receiveMode)) +
            ",\"rx_timestamp\":" + JsonString(RingStampsName(s.m_rxTimestamp)) +
            ",\"group\":" + JsonString(Address(s.m_group)) + ",\"port\":" + Num(s.m_port) +
            ",\"interface\":" + JsonString(Address(s.m_interfaceAddr)) +
            ",\"rate\":" + (rate >= 0.0 ? Real(rate, "%.3f") : std::string("null")) + "}";
    // null means the readers could not be read, whereas an empty array means none were listed.
    if (!s.m_readersOk)
    {
        return json + ",\"readers\":null,\"readers_error\":" + JsonString(s.m_readersWhy) + "}\n";
    }
    json += ",\"readers\":[";
    for (std::size_t i = 0; i < s.m_readers.size(); ++i)
    {
        const CRingReader& r = s.m_readers[i];
        json += std::string(i == 0 ? "" : ",") + "{\"entry\":" + JsonString(r.m_entry) +
                ",\"uid\":" + Num(r.m_uid) + ",\"pid\":" + std::to_string(r.m_pid) +
                ",\"delivered\":" + Num(r.m_delivered) + ",\"overruns\":" + Num(r.m_overruns) +
                ",\"last_sequence\":" + Num(r.m_lastSequence) + ",\"joined_sequence\":" + Num(r.m_joinedSequence) +
                ",\"lag\":" + (r.m_current ? Num(r.m_lag) : std::string("null")) +
                ",\"beyond_ring\":" + (r.m_beyondRing ? "true" : "false") + "}";
    }
    return json + "],\"readers_beyond\":" + Num(s.m_readersBeyond) + "}\n";
}

std::string FormatStatPrometheus(const CStatLook& refLook)
{
    const CRingSnapshot& s = refLook.m_now;
    CFamilies out(s.m_name);
    out.Family("kest_gfex_ring_publisher_up", "gauge",
               "Whether the ring's publisher is alive: state live, its lock held, a recent heartbeat.");
    // This sample is written even for a failed look, as 0, so an alert on it has a value to act
    // on. The remaining families are then left out rather than reported as zeros, which would look
    // like counter resets.
    out.Sample("kest_gfex_ring_publisher_up", s.m_alive && refLook.m_ok ? "1" : "0");
    if (!refLook.m_ok)
    {
        return out.Text();
    }
    struct CCounter
    {
        const char* m_name;
        const char* m_help;
        uint64_t m_value;
    };
    // The table keeps each metric's name, help and value together, so the loop below cannot pair a
    // sample with another metric's header.
    const CCounter counters[] = {
        {"kest_gfex_ring_published_total", "Datagrams the current publisher wrote into the ring.", s.m_published},
        {"kest_gfex_ring_received_total", "Datagrams the publisher's receiver took.", s.m_received},
        {"kest_gfex_ring_l1_total", "Level-1 datagrams (type 0x0001) the publisher took.", s.m_l1},
        {"kest_gfex_ring_l2_total", "Level-2 datagrams (types 0x1001 and 0x1002) the publisher took.", s.m_l2},
        {"kest_gfex_ring_other_total", "Datagrams of other types, too short or empty, that the publisher took.",
         s.m_other},
        {"kest_gfex_ring_drops_total", "Datagrams the kernel (or the AF_XDP ring) dropped before the publisher.",
         s.m_drops},
    };
    for (const CCounter& counter : counters)
    {
        out.Family(counter.m_name, "counter", counter.m_help);
        out.Sample(counter.m_name, Num(counter.m_value));
    }
    out.Family("kest_gfex_ring_slots", "gauge", "Slots of the ring.");
    out.Sample("kest_gfex_ring_slots", Num(s.m_slots));
    out.Family("kest_gfex_ring_heartbeat_age_seconds", "gauge", "Time since the publisher's last heartbeat.");
    // Nanoseconds become seconds with six decimals: 1,500,000 ns is written as 0.001500.
    out.Sample("kest_gfex_ring_heartbeat_age_seconds", Real(static_cast<double>(s.m_heartbeatAgeNs) / 1e9, "%.6f"));
    out.Family("kest_gfex_ring_created_seconds", "gauge", "When the publisher made the ring, in Unix time.");
    out.Sample("kest_gfex_ring_created_seconds", Real(static_cast<double>(s.m_createdNs) / 1e9, "%.3f"));
    // The readers family is omitted when they cannot be read, so a 0 there does mean that none
    // were found.
    if (!s.m_readersOk)
    {
        return out.Text();
    }
    out.Family("kest_gfex_ring_readers", "gauge", "Live readers registered on the ring.");
    out.Sample("kest_gfex_ring_readers", std::to_string(s.m_readers.size() + s.m_readersBeyond));
    // Stops here so that the families for single readers do not appear as headers without samples.
    if (s.m_readers.empty())
    {
        return out.Text();
    }
    // The entry's name is the reader's to choose: escaped like any label.
    auto labels = [](const CRingReader& refReader) {
        // Starts with a comma because Sample appends it directly to the ring label.
        return ",reader=\"" + LabelValue(refReader.m_entry) + "\",pid=\"" + std::to_string(refReader.m_pid) + "\"";
    };
    out.Family("kest_gfex_ring_reader_delivered_total", "counter", "Datagrams the reader handed to its host.");
    // The readers are walked again for each family, because the format wants one metric's samples
    // in a single group; one loop writing all metrics per reader would interleave them.
    for (const CRingReader& reader : s.m_readers)
    {
        out.Sample("kest_gfex_ring_reader_delivered_total", Num(reader.m_delivered), labels(reader));
    }
    out.Family("kest_gfex_ring_reader_overruns_total", "counter",
               "Datagrams the reader missed for being more than the ring behind.");
    for (const CRingReader& reader : s.m_readers)
    {
        out.Sample("kest_gfex_ring_reader_overruns_total", Num(reader.m_overruns), labels(reader));
    }
    out.Family("kest_gfex_ring_reader_lag", "gauge",
               "Datagrams published after the last one the reader took (before its first, after it joined).");
    for (const CRingReader& reader : s.m_readers)
    {
        // A reader still on an earlier ring gets no lag sample, though its delivered and overrun
        // counters above are kept.
        if (reader.m_current)
        {
            out.Sample("kest_gfex_ring_reader_lag", Num(reader.m_lag), labels(reader));
        }
    }
    out.Family("kest_gfex_ring_reader_beyond_ring", "gauge",
               "1 while the reader's lag is more than the ring: it is losing what it has not read.");
    for (const CRingReader& reader : s.m_readers)
    {
        if (reader.m_current)
        {
            out.Sample("kest_gfex_ring_reader_beyond_ring", reader.m_beyondRing ? "1" : "0", labels(reader));
        }
    }
    return out.Text();
}

std::string FormatStat(EStatFormat eFormat, const CStatLook& refLook)
{
    switch (eFormat)
    {
    case STAT_JSON: return FormatStatJson(refLook);
    case STAT_PROMETHEUS: return FormatStatPrometheus(refLook);
    // Any value other than the two above falls back to text.
    default: return FormatStatText(refLook);
    }
}

} // namespace Kest_Tools
