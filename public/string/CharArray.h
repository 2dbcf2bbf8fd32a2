// CCharArray<N>: a fixed-capacity, always NUL-terminated text of at most N-1
// characters. No allocation; copying it copies the bytes.
#ifndef KEST_CHAR_ARRAY_H
#define KEST_CHAR_ARRAY_H

#include <cstddef>
#include <cstring>

namespace Kest_J62
{

template <std::size_t N>
struct CCharArray
{
    static_assert(N > 0, "CCharArray needs room for the terminator");

    char m_value[N];

    CCharArray() { Clear(); }
    // From a literal or any text: at most N-1 characters are kept.
    CCharArray(const char* lpText) { Clear(); UnSafeCopyFrom(lpText); }

    void Clear() { std::memset(m_value, 0, N); }

    // Copies at most N bytes of lpText, then forces the last byte to zero, so
    // an over-long text is cut to N-1 characters. A null pointer changes
    // nothing. "UnSafe" because the cut is silent.
    void UnSafeCopyFrom(const char* lpText)
    {
        if (lpText == nullptr)
        {
            return;
        }
        const std::size_t nLength = strnlen(lpText, N);
        std::memcpy(m_value, lpText, nLength);
        std::memset(m_value + nLength, 0, N - nLength);
        m_value[N - 1] = '\0';
    }

    operator const char*() const { return m_value; }
    static constexpr std::size_t Capacity() { return N; }
};

} // namespace Kest_J62

#endif // KEST_CHAR_ARRAY_H
