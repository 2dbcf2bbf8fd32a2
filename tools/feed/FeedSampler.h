// Where the feed service's status line comes from: the ring's own header
// (published, and the counters the publisher writes with its heartbeat)
// and its readers file, read as the stat tool reads them.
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
