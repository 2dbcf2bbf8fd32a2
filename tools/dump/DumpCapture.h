// The dump host's offline mode: the datagrams of a pcap or pcapng capture,
// handed to the same callback object the library would call, without a
// network, a configuration file or the library's receive path.
#ifndef KEST_TOOLS_DUMP_CAPTURE_H
#define KEST_TOOLS_DUMP_CAPTURE_H

#include <cstdio>

#include "DumpOptions.h"

namespace Kest_Tools
{

// Decodes refOptions.m_capture into lpOut (null with --quiet) and prints
// the summary on stderr. Returns the exit status: 0, or 1 when the capture
// cannot be read or is damaged (the records before the damage are printed)
// or the records cannot be written.
int DecodeCapture(const CDumpOptions& refOptions, FILE* lpOut);

} // namespace Kest_Tools

#endif // KEST_TOOLS_DUMP_CAPTURE_H
