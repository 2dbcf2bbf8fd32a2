// The file field of the receiver's log lines. Hosts and log tools match the
// lines by their "[FILE:NNN] [Function]" fields, so each line keeps the
// field it has always had, whichever source file writes it now: the
// receiver's, or the ring's for the lines of its ring roles.
#ifndef KEST_RECEIVER_LOG_H
#define KEST_RECEIVER_LOG_H

namespace Kest_J62
{

constexpr const char kReceiverLogFile[] = "NetGfexMdReceiver.cpp";
constexpr const char kRingLogFile[] = "NetGfexMdRing.cpp";

} // namespace Kest_J62

#endif // KEST_RECEIVER_LOG_H
