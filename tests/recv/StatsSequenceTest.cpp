// The sequence lock that KestGetStats reads the counters under
// (public/stats/PollCounters.h), on one thread: the writer's change is
// made to fall at each step of a reader's read, and the reader must be
// told to read again whenever what it read may mix two starts, and must
// wait while a change is under way. A threaded test hits these moments
// only by chance.
//
// A reader waits with sched_yield. This program defines sched_yield itself
// (its definition stands in for the C library's, for this program's own
// calls), so that the writer's change can go on, and end, inside the
// reader's wait.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <ostream>

#include "public/stats/PollCounters.h"

using Kest_J62::CPollCounter;
using Kest_J62::CStatsSequence;

namespace
{

// Where a reader is in one read: the moments the writer's change may start
// or end at.
enum EStep
{
    STEP_NEVER,          // the change does not happen during the read
    STEP_BEFORE_BEGIN,   // before the reader takes the sequence
    STEP_AFTER_BEGIN,    // after it took the sequence, before the first count
    STEP_AFTER_FIRST,    // between the two counts
    STEP_AFTER_SECOND,   // after both, before the reader checks the sequence
    STEP_YIELD,          // inside the reader's wait (sched_yield)
};

// The polling thread's side: a restart moves both counts from the old
// start's 1 to the new start's 2 in one change. The change begins (odd
// sequence, the first count published) at one step and ends (the second
// count, even sequence) at the same or a later one.
class CWriter
{
public:
    CWriter(EStep eBegin, EStep eEnd, int nEndAtYield) : m_begin(eBegin), m_end(eEnd), m_endAtYield(nEndAtYield)
    {
        m_first.Publish(1);
        m_second.Publish(1);
    }

    void At(EStep eStep)
    {
        if (!m_begun && eStep == m_begin)
        {
            m_begun = true;
            m_sequence.BeginChange();
            m_first.Publish(2);
        }
        if (eStep == STEP_YIELD)
        {
            ++m_yields;
        }
        const bool bEndNow = eStep == m_end && (eStep != STEP_YIELD || m_yields == m_endAtYield);
        if (m_begun && !m_ended && bEndNow)
        {
            m_ended = true;
            m_second.Publish(2);
            m_sequence.EndChange();
        }
    }

    CStatsSequence m_sequence;
    CPollCounter m_first;
    CPollCounter m_second;
    int m_yields = 0;

private:
    EStep m_begin;
    EStep m_end;
    int m_endAtYield;
    bool m_begun = false;
    bool m_ended = false;
};

CWriter* g_lpWriter = nullptr;

} // namespace

extern "C" int sched_yield() noexcept
{
    if (g_lpWriter != nullptr)
    {
        g_lpWriter->At(STEP_YIELD);
    }
    return 0;
}

namespace
{

struct CReading
{
    uint64_t m_first = 0;
    uint64_t m_second = 0;
    int m_rounds = 0;
    bool m_oddBegin = false;  // a round began on an odd sequence
};

// KestGetStats' way of reading: take the sequence, read, and read again
// while the sequence moved. Bounded: a lock that never lets a read stand
// fails instead of hanging.
CReading Read(CWriter& refWriter)
{
    CReading reading;
    bool bAgain = true;
    while (bAgain && reading.m_rounds < 10)
    {
        ++reading.m_rounds;
        refWriter.At(STEP_BEFORE_BEGIN);
        const uint32_t sequence = refWriter.m_sequence.ReadBegin();
        reading.m_oddBegin = reading.m_oddBegin || (sequence & 1) != 0;
        refWriter.At(STEP_AFTER_BEGIN);
        reading.m_first = refWriter.m_first.Read();
        refWriter.At(STEP_AFTER_FIRST);
        reading.m_second = refWriter.m_second.Read();
        refWriter.At(STEP_AFTER_SECOND);
        bAgain = refWriter.m_sequence.ReadAgain(sequence);
    }
    return reading;
}

struct CInterleavingCase
{
    const char* m_name;
    EStep m_begin;
    EStep m_end;
    int m_endAtYield;   // with m_end STEP_YIELD: the wait's yield the change ends in
    uint64_t m_counts;  // what the read must settle on, both counts alike
    int m_rounds;
    int m_yields;
};

void PrintTo(const CInterleavingCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

const CInterleavingCase kInterleavings[] = {
    {"NoChange", STEP_NEVER, STEP_NEVER, 0, 1, 1, 0},
    {"ChangeDoneBeforeTheRead", STEP_BEFORE_BEGIN, STEP_BEFORE_BEGIN, 0, 2, 1, 0},
    // The sequence was taken before the change: both counts read are the
    // new start's, but the reader cannot know it and reads again.
    {"WholeChangeAfterTheSequenceWasTaken", STEP_AFTER_BEGIN, STEP_AFTER_BEGIN, 0, 2, 2, 0},
    // The first count of the old start, the second of the new: mixed.
    {"WholeChangeBetweenTheCounts", STEP_AFTER_FIRST, STEP_AFTER_FIRST, 0, 2, 2, 0},
    {"ChangeBegunBetweenTheCountsEndedAfterThem", STEP_AFTER_FIRST, STEP_AFTER_SECOND, 0, 2, 2, 0},
    {"ChangeBegunAfterTheSequenceStillUnderWayAtTheCheck", STEP_AFTER_BEGIN, STEP_YIELD, 1, 2, 2, 1},
    // Under way when the read begins: the reader waits until it ends.
    {"ChangeUnderWayWhenTheReadBegins", STEP_BEFORE_BEGIN, STEP_YIELD, 1, 2, 1, 1},
    {"ChangeUnderWayForThreeYields", STEP_BEFORE_BEGIN, STEP_YIELD, 3, 2, 1, 3},
};

class CStatsSequenceTest : public ::testing::TestWithParam<CInterleavingCase>
{
protected:
    void TearDown() override { g_lpWriter = nullptr; }
};

TEST_P(CStatsSequenceTest, ReadSettlesOnOneStartOnly)
{
    const CInterleavingCase& refCase = GetParam();
    CWriter writer(refCase.m_begin, refCase.m_end, refCase.m_endAtYield);
    g_lpWriter = &writer;
    const CReading reading = Read(writer);
    g_lpWriter = nullptr;

    EXPECT_EQ(reading.m_first, refCase.m_counts);
    EXPECT_EQ(reading.m_second, refCase.m_counts) << "the two counts of one read belong to one start";
    EXPECT_EQ(reading.m_rounds, refCase.m_rounds) << "reads of the counts";
    EXPECT_FALSE(reading.m_oddBegin) << "a read began while a change was under way";
    EXPECT_EQ(writer.m_yields, refCase.m_yields) << "yields while waiting out the change";
}

INSTANTIATE_TEST_SUITE_P(Interleavings, CStatsSequenceTest, ::testing::ValuesIn(kInterleavings),
                         [](const ::testing::TestParamInfo<CInterleavingCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// The sequence itself: even between changes, odd during one, and a read
// begun at any moment of a change is told to read again.
TEST(StatsSequence, ReadAgainAfterAnyPartOfAChange)
{
    CStatsSequence sequence;
    const uint32_t before = sequence.ReadBegin();
    EXPECT_EQ(before & 1, 0u);
    EXPECT_FALSE(sequence.ReadAgain(before)) << "nothing changed";
    sequence.BeginChange();
    EXPECT_TRUE(sequence.ReadAgain(before)) << "a change began since the read's start";
    sequence.EndChange();
    EXPECT_TRUE(sequence.ReadAgain(before)) << "a change happened since the read's start";
    const uint32_t after = sequence.ReadBegin();
    EXPECT_EQ(after & 1, 0u);
    EXPECT_NE(after, before);
    EXPECT_FALSE(sequence.ReadAgain(after));
}

} // namespace
