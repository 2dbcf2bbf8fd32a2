// Counters that one thread (the poll) writes and any thread may read, and the
// sequence that tells a reader which start the counters it read belong to.
//
// The poll is the only writer of a CPollCounter: it adds with a relaxed load
// and a store, never a locked read-modify-write (no lock prefix; g++ emits
// load, add, store where a plain member got one add to memory). The store is
// a release, which on x86-64 is the same plain store as a relaxed one: a
// reader that sees a count of a new start then also sees that start's
// sequence (below), as the memory model, not only the processor, demands.
//
// CStatsSequence is a sequence lock without fences (ThreadSanitizer does not
// model fences, and it checks this form): the writer, always the polling
// thread, makes the sequence odd, changes what a reader would see with
// release stores, and makes it even again with a release store. A reader
// takes the sequence with acquire, reads with acquire loads and takes the
// sequence again; when the two differ, or the first was odd, what it read
// may mix two starts and it reads again. Since each of the reader's loads
// is an acquire, a value stored inside a change makes the second read of
// the sequence see that change. The writer never waits for a reader.
#ifndef KEST_POLL_COUNTERS_H
#define KEST_POLL_COUNTERS_H

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace Kest_J62
{

template <typename T>
class CPollValue
{
public:
    CPollValue() : m_value(0) {}

    // The polling thread only.
    void Add() { m_value.store(m_value.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    void Set(T value) { m_value.store(value, std::memory_order_relaxed); }
    T Get() const { return m_value.load(std::memory_order_relaxed); }
    // Inside a CStatsSequence change.
    void Publish(T value) { m_value.store(value, std::memory_order_release); }

    // Any thread.
    T Read() const { return m_value.load(std::memory_order_acquire); }

private:
    std::atomic<T> m_value;
};

typedef CPollValue<uint64_t> CPollCounter;

class CStatsSequence
{
public:
    CStatsSequence() : m_sequence(0) {}

    // The writer: every store between the two is a Publish.
    void BeginChange() { m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void EndChange() { m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // A reader: ReadBegin waits out a change under way (a few system calls
    // of the polling thread), ReadAgain says whether what was read since
    // must be read again.
    uint32_t ReadBegin() const
    {
        uint32_t sequence = m_sequence.load(std::memory_order_acquire);
        while ((sequence & 1) != 0)
        {
            sched_yield();
            sequence = m_sequence.load(std::memory_order_acquire);
        }
        return sequence;
    }
    bool ReadAgain(uint32_t nBegin) const { return m_sequence.load(std::memory_order_acquire) != nBegin; }

private:
    std::atomic<uint32_t> m_sequence;
};

} // namespace Kest_J62

#endif // KEST_POLL_COUNTERS_H
