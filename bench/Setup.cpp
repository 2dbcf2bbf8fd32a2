/*
 * Builds the veth link and its frame sender at most once per process and gives every caller the
 * same outcome: a pointer to the one sender, or null with the reason. An empty s_why after the
 * attempt is what marks success.
 */
#include "Setup.h"

#include <memory>

#include "VethLink.h"

namespace KestBench
{

namespace
{

// Held after set-up because s_sender sends through this link's packet socket.
std::unique_ptr<KestTest::CVethLink> s_link;
CSender s_sender;
std::string s_why;
bool s_tried = false;

} // namespace

CSender* VethSender(std::string& refWhy)
{
    if (!s_tried)
    {
        // Set before the attempt, so a failure is remembered too: later calls repeat the stored
        // reason and g_failedRounds rises by one at most.
        s_tried = true;
        s_why = KestTest::WhyNoRealCapabilities();
        if (s_why.empty())
        {
            s_link.reset(new KestTest::CVethLink());
            // The namespace routes multicast to lo for the loopback rounds
            // already.
            if (!s_link->Create(1, false))
            {
                s_why = "the veth link could not be built: " + s_link->Error();
                ++g_failedRounds;
            }
            else if (!OpenFrameSender(s_link->PacketFd(), s_link->SenderIfIndex(),
                                      KestTest::BuildFrame(s_link->Frame(kVeth.m_group, kVeth.m_port,
                                                                         KestTest::CBytes(kDatagramSize, 0))),
                                      s_sender))
            {
                s_why = "no frame sender on the veth link";
                ++g_failedRounds;
            }
        }
    }
    refWhy = s_why;
    return s_why.empty() ? &s_sender : nullptr;
}

std::vector<double> Pairs(const std::vector<double>& refNum, const std::vector<double>& refDen)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < refNum.size() && i < refDen.size(); ++i)
    {
        // Skipped pairs leave no gap: {4, 0, 6} over {2, 5, 3} gives {2, 2}.
        if (refNum[i] > 0 && refDen[i] > 0)
        {
            ratios.push_back(refNum[i] / refDen[i]);
        }
    }
    return ratios;
}

} // namespace KestBench
