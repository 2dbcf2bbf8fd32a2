// A storm of SIGINT and SIGTERM at a process where several receive loops run
// and several threads log without pause. The handler may interrupt a thread
// that holds the logger's lock, so any lock or allocation in it shows up here
// as a hang (the watchdog turns that into a failure) or as a torn log line.
// Every receive loop must end, and the logger must keep every line intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "StressSupport.h"
#include "public/log/CommonLog.h"

namespace
{

constexpr const char* kGroup = "239.255.9.3";
constexpr uint16_t kPort = 32003;
constexpr int32_t kReceivers = 4;
constexpr int32_t kLoggers = 4;
constexpr int32_t kLinesPerLogger = 5000;
constexpr int32_t kSignals = 2000;
constexpr auto kWatchdog = std::chrono::seconds(60);

struct CAliveSpi : public CKestNetGfexMdSpi
{
    std::atomic<bool> m_seen{false};
    void OnGfexL1Md(KestGfexL1MdType*) override { m_seen.store(true); }
    void OnGfexL2Md(KestGfexL2MdType*) override { m_seen.store(true); }
};

// Ends the process with a message when the test has not finished in time: a
// deadlock would otherwise only show as ctest's time-out.
class CWatchdog
{
public:
    CWatchdog()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, kWatchdog, [this] { return m_finished; }))
              {
                  const char message[] = "signal storm: no progress within the watchdog's time, deadlock\n";
                  (void)!write(2, message, sizeof(message) - 1);
                  _exit(3);
              }
          })
    {
    }
    ~CWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

TEST(StressSignals, StormEndsEveryReceiveLoopWhileThreadsLog)
{
    ASSERT_TRUE(KestInPrivateNamespace()) << "must run under tests/netns-run";
    // Info lines pass the mask (the loggers' lines), debug lines do not.
    ASSERT_TRUE(KestStress::WriteText("storm.ini", KestStress::LoopbackConfig(kGroup, kPort, 7)));
    CWatchdog watchdog;
    KestStress::CQuietStdout output;

    std::vector<CAliveSpi> spis(kReceivers);
    std::vector<CKestNetGfexMdApi*> apis;
    std::vector<int32_t> results(kReceivers, 99);
    std::vector<std::thread> receivers;
    for (int32_t i = 0; i < kReceivers; ++i)
    {
        apis.push_back(&CKestNetGfexMdApi::CreateKestGfexMdApi());
    }
    for (int32_t i = 0; i < kReceivers; ++i)
    {
        receivers.emplace_back([&, i] { results[i] = apis[i]->KestRecvStart(spis[i], "storm.ini"); });
    }

    // Every loop is polling once each has taken a datagram.
    KestStress::CMulticastSender sender(kGroup, kPort);
    ASSERT_TRUE(sender.IsOpen());
    const unsigned char datagram[16] = {0, 0, 0, 1};
    const auto started = std::chrono::steady_clock::now();
    for (;;)
    {
        bool all = true;
        for (const CAliveSpi& spi : spis)
        {
            all = all && spi.m_seen.load();
        }
        if (all)
        {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "a receiver never polled";
        sender.Send(datagram, sizeof(datagram));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    Kest_J62::CCommonLog& log = Kest_J62::CCommonLog::GetInstance();
    output.Quiet();
    std::atomic<int32_t> loggersRunning{kLoggers};
    std::vector<std::thread> loggers;
    for (int32_t i = 0; i < kLoggers; ++i)
    {
        loggers.emplace_back([&, i] {
            for (int32_t line = 0; line < kLinesPerLogger; ++line)
            {
                log.WriteLog(Kest_J62::LOG_INFO, "storm logger %d line %d", i, line);
            }
            loggersRunning.fetch_sub(1);
        });
    }
    // The storm lasts at least as long as the loggers, so signals land while
    // they hold the lock.
    int32_t sent = 0;
    while (sent < kSignals || (loggersRunning.load() > 0 && sent < 50 * kSignals))
    {
        ASSERT_EQ(0, kill(getpid(), sent % 2 == 0 ? SIGINT : SIGTERM));
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& logger : loggers)
    {
        logger.join();
    }
    for (std::thread& receiver : receivers)
    {
        receiver.join();
    }
    log.WriteLog(Kest_J62::LOG_INFO, "storm over");
    output.Loud();

    for (int32_t i = 0; i < kReceivers; ++i)
    {
        EXPECT_EQ(0, results[i]) << "receive loop " << i;
        EXPECT_EQ(-1, apis[i]->KestRecv()) << "receiver " << i << " polled after the storm";
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*apis[i]);
    }

    const std::string file = KestStress::FindLogFile();
    ASSERT_FALSE(file.empty());
    int32_t loggerLines = 0;
    int32_t reports[2] = {0, 0};
    int32_t malformed = 0;
    bool over = false;
    const std::string interrupt = "]received signal 2";
    const std::string terminate = "]received signal 15";
    for (const std::string& message : KestStress::LogMessages(KestStress::ReadText(file)))
    {
        if (message.compare(0, 2, "? ") == 0)
        {
            ++malformed;
            ADD_FAILURE() << "torn or malformed log line: " << message.substr(2, 200);
        }
        else if (message.find("storm logger ") != std::string::npos)
        {
            ++loggerLines;
        }
        else if (message.size() >= interrupt.size() &&
                 message.compare(message.size() - interrupt.size(), interrupt.size(), interrupt) == 0)
        {
            ++reports[0];
        }
        else if (message.size() >= terminate.size() &&
                 message.compare(message.size() - terminate.size(), terminate.size(), terminate) == 0)
        {
            ++reports[1];
        }
        over = over || message == "I storm over";
    }

    std::ostringstream figure;
    figure << "signal storm: " << sent << " signals to " << kReceivers << " receive loops and " << kLoggers
           << " logging threads; " << reports[0] << " SIGINT and " << reports[1] << " SIGTERM reports logged";
    KestStress::RecordFigure(figure.str());

    EXPECT_EQ(0, malformed);
    EXPECT_EQ(kLoggers * kLinesPerLogger, loggerLines);
    // Signals that arrive while one is pending merge into one, so there are
    // fewer reports than signals, but both kinds are there.
    EXPECT_GE(reports[0], 1);
    EXPECT_GE(reports[1], 1);
    EXPECT_LE(reports[0] + reports[1], sent);
    EXPECT_TRUE(over) << "the logger stopped working after the storm";
}

} // namespace
