#include "Family.h"

#include <algorithm>

namespace KestBench
{

namespace
{

// Filled while the program's static objects are made, before main.
std::vector<CFamily*>& Registered()
{
    static std::vector<CFamily*> s_families;
    return s_families;
}

} // namespace

CFamilyRegistration::CFamilyRegistration(CFamily& refFamily)
{
    Registered().push_back(&refFamily);
}

std::vector<CFamily*> Families()
{
    std::vector<CFamily*> families = Registered();
    std::stable_sort(families.begin(), families.end(),
                     [](const CFamily* lpA, const CFamily* lpB) { return lpA->Order() < lpB->Order(); });
    return families;
}

} // namespace KestBench
