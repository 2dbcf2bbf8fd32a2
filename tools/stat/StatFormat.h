// The stat tool's three ways of writing one look at a ring.
#ifndef KEST_TOOLS_STAT_FORMAT_H
#define KEST_TOOLS_STAT_FORMAT_H

#include <string>

#include "RingSnapshot.h"
#include "StatOptions.h"

namespace Kest_Tools
{

// One look. bOk false: the ring could not be read, for refWhy (refNow is
// then empty but for its name and path). lpBefore, when not null, is the
// look before it, for the rate over the time between them; otherwise the
// rate is the mean since the ring was created.
struct CStatLook
{
    bool m_ok = false;
    std::string m_why;
    CRingSnapshot m_now;
    const CRingSnapshot* m_lpBefore = nullptr;
};

// Datagrams a second as the look gives it; negative when there is no span
// to take it over.
double StatRate(const CStatLook& refLook);

std::string FormatStatText(const CStatLook& refLook);
// One line.
std::string FormatStatJson(const CStatLook& refLook);
// The textfile collector's format, every family with its HELP and TYPE.
std::string FormatStatPrometheus(const CStatLook& refLook);

std::string FormatStat(EStatFormat eFormat, const CStatLook& refLook);

} // namespace Kest_Tools

#endif // KEST_TOOLS_STAT_FORMAT_H
