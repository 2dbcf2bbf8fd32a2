// Exit statuses shared by the tools (each --help lists its own).
#ifndef KEST_TOOLS_TOOL_EXIT_H
#define KEST_TOOLS_TOOL_EXIT_H

namespace Kest_Tools
{

constexpr int kExitDone = 0;
// A start, socket, send, capture or output failure, reported on stderr.
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
// The dump host ran to its end, but datagrams were lost: the kernel dropped
// them for its receiving socket (or its AF_XDP ring), or, reading a ring, the
// publisher wrote over them before it took them (overruns).
constexpr int kExitDataLost = 3;

} // namespace Kest_Tools

#endif // KEST_TOOLS_TOOL_EXIT_H
