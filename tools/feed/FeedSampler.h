// Where the feed service's status line comes from: the receiver's counters
// from KestGetStats (the ring header's copy of them, as of the publisher's
// last heartbeat, should the call fail), the published count from the
// ring's header and the live readers from its readers folder, both read as
// the stat tool reads them.
#ifndef KEST_TOOLS_FEED_SAMPLER_H
#define KEST_TOOLS_FEED_SAMPLER_H

#include <string>

#include "FeedStatus.h"
#include "KestNetGfexMdApi.h"

namespace Kest_Tools
{

class CFeedSampler
{
public:
    CFeedSampler(CKestNetGfexMdApi& refApi, const std::string& refRing) : m_api(refApi), m_ring(refRing) {}

    // From any thread while the receiver lives.
    void Sample(CFeedCounters& refCounters);

private:
    CKestNetGfexMdApi& m_api;
    std::string m_ring;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_SAMPLER_H
