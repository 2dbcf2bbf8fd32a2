// Shared data types: the fixed text sizes and the callback holder.
#ifndef KEST_DATE_TYPE_H
#define KEST_DATE_TYPE_H

#include "public/string/CharArray.h"

namespace Kest_J62
{

typedef CCharArray<256> CIPType;
typedef CCharArray<256> CConfigFileNameType;
typedef CCharArray<1024> CBufferType;

// Holds the address of an object the holder does not own; empty when null.
template <typename T>
class COptional
{
public:
    COptional() : m_pointer(nullptr) {}
    explicit COptional(T& refData) : m_pointer(&refData) {}

    // Returns the held address (null when empty) and whether one is held.
    // A pointer rather than a reference: dereferencing an empty holder would
    // bind a reference to null.
    T* GetData(bool& bSuccess) const
    {
        bSuccess = (m_pointer != nullptr);
        return m_pointer;
    }

    bool IsInvalid() const { return m_pointer == nullptr; }
    bool operator==(const COptional& refOther) const { return m_pointer == refOther.m_pointer; }

private:
    T* m_pointer;
};

} // namespace Kest_J62

#endif // KEST_DATE_TYPE_H
