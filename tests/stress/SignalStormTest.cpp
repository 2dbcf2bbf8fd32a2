// A storm of SIGINT and SIGTERM at a process where receive loops run and
// several threads log without pause. The signals go to the logging threads
// themselves, to the signalling thread and to the process, so the handler
// often interrupts a thread that holds the logger's lock: any lock or
// allocation in it shows up here as a hang (the watchdog turns that into a
// failure) or as a torn line. Every receive loop must end, and the logger
// must keep every line whole, on standard output and in its file. Run at two
// sizes: a quick one, and a long one with several receive loops.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"
#include "public/log/CommonLog.h"

namespace
{

constexpr const char* kGroup = "239.255.9.3";
constexpr uint16_t kPort = 32003;

struct CStormCase
{
    const char* m_name;
    int32_t m_receivers;
    int32_t m_loggers;
    int32_t m_linesPerLogger;
    // At least this many signals, and more while the loggers still write.
    int32_t m_signals;
};

void PrintTo(const CStormCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

const CStormCase kSizes[] = {
    {"Small", 1, 4, 2000, 400},
    {"Large", 4, 4, 5000, 2000},
};

struct CAliveSpi : public CKestNetGfexMdSpi
{
    std::atomic<bool> m_seen{false};
    void OnGfexL1Md(KestGfexL1MdType*) override { m_seen.store(true); }
    void OnGfexL2Md(KestGfexL2MdType*) override { m_seen.store(true); }
};

bool HasSigInfoHandler(int nSignal)
{
    struct sigaction current;
    return sigaction(nSignal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0;
}

// What one output of the storm (stdout or the log file) holds.
struct CStormOutput
{
    std::size_t m_torn = 0;
    std::size_t m_loggerLines = 0;
    std::size_t m_interrupts = 0;
    std::size_t m_terminates = 0;
    bool m_over = false;
    std::string m_firstTorn;
};

CStormOutput Read(const std::string& refText)
{
    const std::string pid = std::to_string(getpid());
    const KestTest::CLogPattern interrupt =
        KestTest::ServiceLine('E', "SignalHandler", "\\[" + pid + "\\]received signal 2");
    const KestTest::CLogPattern terminate =
        KestTest::ServiceLine('E', "SignalHandler", "\\[" + pid + "\\]received signal 15");
    const KestTest::CLogPattern logger = KestTest::PlainLine('I', "storm logger \\d+ line \\d+");
    const KestTest::CLogPattern over = KestTest::PlainLine('I', "storm over");
    CStormOutput output;
    for (const std::string& line : KestTest::SplitLines(refText))
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(line);
        const char* lpColour = KestTest::LevelColour(parsed.m_level);
        if (!parsed.m_ok || lpColour == nullptr || parsed.m_colour != lpColour)
        {
            if (output.m_torn++ == 0)
            {
                output.m_firstTorn = line.substr(0, 200);
            }
            continue;
        }
        output.m_loggerLines += logger.Matches(parsed) ? 1 : 0;
        output.m_interrupts += interrupt.Matches(parsed) ? 1 : 0;
        output.m_terminates += terminate.Matches(parsed) ? 1 : 0;
        output.m_over = output.m_over || over.Matches(parsed);
    }
    return output;
}

class StressSignals : public ::testing::TestWithParam<CStormCase>
{
};

TEST_P(StressSignals, StormEndsEveryReceiveLoopWhileThreadsLog)
{
    const CStormCase& refSize = GetParam();
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    // Information lines pass the mask (the loggers' lines), debug lines do
    // not.
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_logLevel = "7";
    config.m_cpuCore = "-1";
    ASSERT_FALSE(config.Write("storm.ini").empty());
    KestTest::CMulticastSender sender(kGroup, kPort);
    ASSERT_TRUE(sender.IsOpen());
    KestTest::CWatchdog watchdog(100);

    // Nothing below asserts until standard output is back: a failure printed
    // into the capture would be lost.
    KestTest::CStdoutCapture capture;
    std::vector<std::unique_ptr<CAliveSpi>> spis;
    std::vector<CKestNetGfexMdApi*> apis;
    std::vector<int32_t> results(static_cast<std::size_t>(refSize.m_receivers), 99);
    std::vector<std::thread> receivers;
    for (int32_t i = 0; i < refSize.m_receivers; ++i)
    {
        spis.emplace_back(new CAliveSpi);
        apis.push_back(&CKestNetGfexMdApi::CreateKestGfexMdApi());
    }
    for (int32_t i = 0; i < refSize.m_receivers; ++i)
    {
        receivers.emplace_back([&, i] { results[i] = apis[i]->KestRecvStart(*spis[i], "storm.ini"); });
    }

    // Every loop is polling once each has taken a datagram.
    const KestTest::CBytes datagram = KestTest::MakePatternDatagram(0x00, 0x01, 10);
    bool allPolling = false;
    for (int32_t round = 0; round < 10000 && !allPolling; ++round)
    {
        sender.Send(datagram);
        KestTest::SleepMillis(2);
        allPolling = true;
        for (const std::unique_ptr<CAliveSpi>& spi : spis)
        {
            allPolling = allPolling && spi->m_seen.load();
        }
    }
    // Without the handlers a SIGINT would end the process.
    const bool handlers = HasSigInfoHandler(SIGINT) && HasSigInfoHandler(SIGTERM);

    Kest_J62::CCommonLog& log = Kest_J62::CCommonLog::GetInstance();
    std::vector<std::thread> loggers;
    std::unique_ptr<std::atomic<bool>[]> logging(new std::atomic<bool>[refSize.m_loggers]);
    std::atomic<int32_t> loggersRunning{refSize.m_loggers};
    for (int32_t i = 0; i < refSize.m_loggers; ++i)
    {
        logging[i].store(true);
        loggers.emplace_back([&, i] {
            for (int32_t line = 0; line < refSize.m_linesPerLogger; ++line)
            {
                log.WriteLog(Kest_J62::LOG_INFO, "storm logger %d line %d", i, line);
            }
            logging[i].store(false);
            loggersRunning.fetch_sub(1);
        });
    }
    // The storm lasts at least as long as the loggers, so signals land while
    // they hold the lock. A finished logger is not joined before the end, so
    // its thread can still be named.
    const pthread_t self = pthread_self();
    int32_t sent = 0;
    int32_t failedKills = 0;
    while (handlers &&
           (sent < refSize.m_signals || (loggersRunning.load() > 0 && sent < 50 * refSize.m_signals)))
    {
        const int sigNo = sent % 2 == 0 ? SIGINT : SIGTERM;
        const int32_t target = sent % (refSize.m_loggers + 2);
        if (target < refSize.m_loggers && logging[target].load())
        {
            pthread_kill(loggers[target].native_handle(), sigNo);
        }
        else if (target == refSize.m_loggers)
        {
            pthread_kill(self, sigNo);
        }
        else
        {
            failedKills += kill(getpid(), sigNo) != 0 ? 1 : 0;
        }
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Without the handlers no loop started (each start installs them), so
    // every receiver thread has ended already.
    for (std::thread& logger : loggers)
    {
        logger.join();
    }
    for (std::thread& receiver : receivers)
    {
        receiver.join();
    }
    log.WriteLog(Kest_J62::LOG_INFO, "storm over");
    const std::string out = capture.Stop();

    ASSERT_TRUE(allPolling) << "a receiver never polled";
    ASSERT_TRUE(handlers);
    EXPECT_EQ(failedKills, 0);
    for (int32_t i = 0; i < refSize.m_receivers; ++i)
    {
        EXPECT_EQ(results[i], 0) << "receive loop " << i;
        EXPECT_EQ(apis[i]->KestRecv(), -1) << "receiver " << i << " polled after the storm";
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*apis[i]);
    }

    ASSERT_EQ(KestTest::LogFiles().size(), 1u);
    const CStormOutput inFile = Read(KestTest::ReadLogs());
    const CStormOutput onStdout = Read(out);
    std::ostringstream figure;
    figure << "signal storm (" << refSize.m_name << "): " << sent << " signals to " << refSize.m_receivers
           << " receive loops and " << refSize.m_loggers << " logging threads; " << inFile.m_interrupts
           << " SIGINT and " << inFile.m_terminates << " SIGTERM reports logged";
    KestTest::RecordFigure(figure.str());

    for (const CStormOutput* lpOutput : {&inFile, &onStdout})
    {
        SCOPED_TRACE(lpOutput == &inFile ? "log file" : "standard output");
        EXPECT_EQ(lpOutput->m_torn, 0u) << "torn or malformed line: " << lpOutput->m_firstTorn;
        EXPECT_EQ(lpOutput->m_loggerLines, static_cast<std::size_t>(refSize.m_loggers * refSize.m_linesPerLogger));
        // Signals that arrive while one is pending merge into one, so there
        // are fewer reports than signals, but both kinds are there.
        EXPECT_GE(lpOutput->m_interrupts, 1u);
        EXPECT_GE(lpOutput->m_terminates, 1u);
        EXPECT_LE(lpOutput->m_interrupts + lpOutput->m_terminates, static_cast<std::size_t>(sent));
        EXPECT_TRUE(lpOutput->m_over) << "the logger stopped working after the storm";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StressSignals, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<CStormCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

} // namespace
