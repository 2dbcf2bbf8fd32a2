// The library as a host uses it: the shared object loaded with dlopen, the
// factory pair found by its symbols, only the public headers included, a
// configuration file written, datagrams sent into the test's own network
// namespace and the receive loop stopped by a signal.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Loaded with dlopen, not linked: without the reference to the release's
// object, which only a linked host can resolve.
#define KEST_GFEX_MD_NO_RELEASE_CHECK
#include "KestNetGfexMdApi.h"
#include "KestNetGfexMdStruct.h"
#include "TestSupport.h"

using namespace KestTest;

namespace
{

// The factory pair, resolved once per process as a host would.
class CLibrary
{
public:
    using CreateFn = CKestNetGfexMdApi& (*)();
    using DestroyFn = void (*)(CKestNetGfexMdApi&);

    // The function-local static is built on the first call, under the language's guard against
    // concurrent initialisation, so the object is loaded once. The class has no dlclose, so the
    // code behind the factory pointers stays mapped until the process ends.
    static CLibrary& Get()
    {
        static CLibrary library;
        return library;
    }

    // Create and Destroy call through the pointers without a check, so this must be true before
    // either is used; HostTest::SetUp asserts it ahead of each test body.
    bool Ok() const { return m_create != nullptr && m_destroy != nullptr; }
    std::string Error() const { return m_error; }
    CKestNetGfexMdApi& Create() const { return m_create(); }
    void Destroy(CKestNetGfexMdApi& refApi) const { m_destroy(refApi); }

private:
    // RTLD_NOW resolves the undefined functions at load time, so a missing one fails here with a
    // message and not at its first call. RTLD_LOCAL keeps the library's symbols out of the lookup
    // of objects loaded later.
    CLibrary() : m_handle(dlopen(KEST_GFEX_MD_PATH, RTLD_NOW | RTLD_LOCAL)), m_create(nullptr), m_destroy(nullptr)
    {
        if (m_handle == nullptr)
        {
            // Read at once, because dlerror describes the latest failure and a further dl call
            // could replace it.
            m_error = dlerror();
            return;
        }
        // Itanium C++ ABI names: 17 and 19 are the lengths of the class and function names, and
        // the final v means no parameters. In the next lookup RS_ is a reference to the class
        // itself. Renaming a function or changing its parameters changes the string; the return
        // type is not part of it, so CreateFn and DestroyFn have to be kept in step by hand.
        m_create = reinterpret_cast<CreateFn>(dlsym(m_handle, "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv"));
        m_destroy = reinterpret_cast<DestroyFn>(dlsym(m_handle, "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_"));
        if (!Ok())
        {
            m_error = "factory symbols not found";
        }
    }

    void* m_handle;
    CreateFn m_create;
    DestroyFn m_destroy;
    std::string m_error;
};

// Owns one receiver from the factory and gives it back to the same library at the end of its
// scope, also when an ASSERT leaves the test early. It cannot be copied, since two owners would
// destroy the same object twice. CLibrary must have loaded before one is built.
class CHostReceiver
{
public:
    CHostReceiver() : m_api(CLibrary::Get().Create()) {}
    ~CHostReceiver() { CLibrary::Get().Destroy(m_api); }
    CHostReceiver(const CHostReceiver&) = delete;
    CHostReceiver& operator=(const CHostReceiver&) = delete;
    CKestNetGfexMdApi* operator->() { return &m_api; }

private:
    CKestNetGfexMdApi& m_api;
};

// Keeps a copy of every record; read by other threads while the receive
// thread calls it.
class CRecordingSpi : public CKestNetGfexMdSpi
{
public:
    // Copies the record during the call, so nothing here depends on how long pMd stays valid
    // afterwards.
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_l1.push_back(*pMd);
    }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_l2.push_back(*pMd);
    }

    // Returns a copy made under the lock, so the caller can walk it while the receive thread goes
    // on appending. Two calls may see different states.
    std::vector<KestGfexL1MdType> L1() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_l1;
    }
    std::vector<KestGfexL2MdType> L2() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_l2;
    }

private:
    // Mutable because the const getters lock it too.
    mutable std::mutex m_mutex;
    std::vector<KestGfexL1MdType> m_l1;
    std::vector<KestGfexL2MdType> m_l2;
};

// Compares the whole object representation, any padding included, and doubles by their bits. This
// works because MakeL1 and MakeL2 zero the full record before filling it.
template <typename TRecord>
bool SameBytes(const TRecord& refLeft, const TRecord& refRight)
{
    return std::memcmp(&refLeft, &refRight, sizeof(TRecord)) == 0;
}

template <typename TRecord>
bool Contains(const std::vector<TRecord>& refRecords, const TRecord& refWanted)
{
    for (const TRecord& record : refRecords)
    {
        if (SameBytes(record, refWanted))
        {
            return true;
        }
    }
    return false;
}

// The memset gives every byte a known value for SameBytes. It also terminates the name: strncpy
// copies at most one byte less than the field, so the last byte stays zero.
KestGfexL1MdType MakeL1(const char* lpName)
{
    KestGfexL1MdType record;
    std::memset(&record, 0, sizeof(record));
    record.contract_no = 517;
    std::strncpy(record.contract_name, lpName, sizeof(record.contract_name) - 1);
    // Exactly the 12 characters, without the literal's terminator.
    std::memcpy(record.send_time, "09:30:01.250", 12);
    record.last_price = 8123.5;
    record.last_match_qty = 3;
    record.total_match_qty = 40211;
    record.turn_over = 3.25e9;
    record.open_interest = 99812;
    record.open_interest_change = -17;
    record.bid_price = 8123.0;
    record.bid_qty = 12;
    record.ask_price = 8124.0;
    record.ask_qty = 9;
    record.avg_price = 8120.75;
    record.update_flag = 0x0103;
    return record;
}

// Prices are derived from basePrice: 512.5 gives bids of 511.5 and 507.5 and asks of 513.5 and
// 517.5. Whatever is not assigned stays zero. Different names and base prices let Contains tell
// two such records apart.
KestGfexL2MdType MakeL2(const char* lpName, double basePrice)
{
    KestGfexL2MdType record;
    std::memset(&record, 0, sizeof(record));
    std::strncpy(record.contract_name, lpName, sizeof(record.contract_name) - 1);
    record.last_price = basePrice;
    record.last_match_qty = 2;
    record.match_total_qty = 5000;
    record.turn_over = 1.5e8;
    record.open_interest = 777;
    record.open_interest_change = 4;
    std::memcpy(record.gen_time, "20240105093001", 14);
    record.bid1_px = basePrice - 1;
    record.bid1_vol = 11;
    record.bid5_px = basePrice - 5;
    record.bid5_vol = 55;
    record.ask1_px = basePrice + 1;
    record.ask1_vol = 21;
    record.ask5_px = basePrice + 5;
    record.ask5_vol = 65;
    record.buy_imply_qty_1 = -1;
    record.sell_imply_qty_5 = 5;
    return record;
}

// The build date and time match by shape only, and the day may be padded with a space, as in
// __DATE__. The version number is literal, so raising it in the library means changing it here.
const CLogPattern kVersionLine = ReceiverLine('I', "Init", "KEST_J62_VERSION\\[[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} V1\\.4\\.0\\.1\\]");
const CLogPattern kSocketSuccess = ServiceLine('I', "InitUDP", "successful");

// The level and core are fixed text, so this fits only configurations that leave both at their
// defaults. The addresses are escaped so that a dot matches just a dot; an empty local address
// expects local_addr[].
std::vector<CLogPattern> ConfigLines(const CReceiverConfig& refConfig)
{
    return {
        ReceiverLine('D', "_ReadConfig", "log_level\\[15\\]"),
        ReceiverLine('D', "_ReadConfig", "cpucore\\[-1\\]"),
        ReceiverLine('D', "_ReadConfig", "multicast_addr\\[" + RegexEscape(refConfig.m_multicastAddr) + "\\]"),
        ReceiverLine('D', "_ReadConfig", "multicast_port\\[" + refConfig.m_multicastPort + "\\]"),
        ReceiverLine('D', "_ReadConfig", "local_addr\\[" + RegexEscape(refConfig.m_localAddr) + "\\]"),
    };
}

// Version, five configuration lines, the pinning warning (cpucore absent)
// and the socket's success: one whole successful start.
std::vector<CLogPattern> StartLines(const CReceiverConfig& refConfig)
{
    std::vector<CLogPattern> lines = {kVersionLine};
    for (const CLogPattern& line : ConfigLines(refConfig))
    {
        lines.push_back(line);
    }
    lines.push_back(ReceiverLine('W', "_BindCpu", "could not set CPU\\[-1\\] affinity"));
    lines.push_back(kSocketSuccess);
    return lines;
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(CLibrary::Get().Ok()) << CLibrary::Get().Error(); }
};

} // namespace

// ---------------------------------------------------------------- the feed

class HostReceivesUntilSignal : public HostTest, public ::testing::WithParamInterface<int>
{
};

// KestRecvStart blocks this thread while the feed thread sends, watches the spi and finally raises
// the signal that makes it return. The stop outlasts the receiver and the counts below cover the
// whole log, so each case needs a process and a working directory of its own.
TEST_P(HostReceivesUntilSignal, ThenTheProcessLivesOnAndEveryPollStops)
{
    const int sigNo = GetParam();
    CWatchdog watchdog(100);
    CReceiverConfig config;
    const std::string path = config.Write();

    const KestGfexL1MdType level1 = MakeL1("jm2405");
    const KestGfexL1MdType ignored = MakeL1("ignored");
    const KestGfexL2MdType arbitrage = MakeL2("arbi", 512.5);
    const KestGfexL2MdType best = MakeL2("best", 2048.25);

    CRecordingSpi spi;
    // Written by the feed thread and read here after the join; it also ends the sending loop.
    std::atomic<bool> sawAll(false);
    std::thread feed([&] {
        const uint16_t port = static_cast<uint16_t>(std::stoi(config.m_multicastPort));
        CMulticastSender sender(config.m_multicastAddr.c_str(), port, "127.0.0.1");
        // The receiver may not have joined yet: repeat until all arrived.
        for (int i = 0; sender.IsOpen() && i < 3000 && !sawAll.load(); ++i)
        {
            // Both unwanted datagrams go out ahead of the wanted ones in each round. Type 0x0100
            // is 0x0001 with its bytes swapped, so a reader that skipped the conversion would hand
            // over this record as level 1.
            sender.Send(MakeRecordDatagram(0x0002, ignored)); // level-1 event: not handed over
            sender.Send(MakeRecordDatagram(0x0100, ignored)); // the type in the wrong byte order
            sender.Send(MakeRecordDatagram(0x0001, level1));
            sender.Send(MakeRecordDatagram(0x1001, arbitrage));
            sender.Send(MakeRecordDatagram(0x1002, best));
            // At 10 ms a round, 3000 rounds sleep for about 30 seconds before the feed gives up
            // and raises the signal anyway.
            usleep(10000);
            sawAll.store(Contains(spi.L1(), level1) && Contains(spi.L2(), arbitrage) && Contains(spi.L2(), best));
        }
        // Stop the loop in any case, so a failure never hangs the run.
        kill(getpid(), sigNo);
    });

    CHostReceiver receiver;
    const int32_t result = receiver->KestRecvStart(spi, path.c_str());
    // The lambda holds references to locals of this test, and destroying a joinable thread ends
    // the process, so the join comes before any ASSERT that could return.
    feed.join();

    EXPECT_EQ(0, result);
    EXPECT_TRUE(sawAll.load()) << "not every record arrived";
    // Rounds repeat, so the same record may have arrived several times; the check is on the
    // content of each one, not on their number.
    for (const KestGfexL1MdType& record : spi.L1())
    {
        EXPECT_TRUE(SameBytes(record, level1)) << "unexpected level-1 record " << record.contract_name;
    }
    for (const KestGfexL2MdType& record : spi.L2())
    {
        EXPECT_TRUE(SameBytes(record, arbitrage) || SameBytes(record, best))
            << "unexpected level-2 record " << record.contract_name;
    }

    // The stop is for every receiver of the process, from now on.
    EXPECT_EQ(-1, receiver->KestRecv());
    // Never started, yet it gets -1, where a receiver whose start failed gets 0 in a process
    // without a stop: the stop belongs to the process, not to the object.
    CHostReceiver later;
    EXPECT_EQ(-1, later->KestRecv());
    // A new start still does everything, then ends at its first poll.
    EXPECT_EQ(0, later->KestRecvStart(spi, path.c_str()));
    CHostReceiver third;
    EXPECT_EQ(0, third->KestStart(spi, path.c_str()));
    EXPECT_EQ(-1, third->KestRecv());

    const std::vector<std::string> lines = LogLines();
    const std::vector<CLogPattern> start = StartLines(config);
    const CLogPattern report = ServiceLine('E', "SignalHandler", "\\[" + std::to_string(getpid()) +
                                                                    "\\]received signal " + std::to_string(sigNo));
    // Three starts succeeded, those of receiver, later and third, but the signal was reported
    // once.
    EXPECT_EQ(3u, CountMatching(lines, kVersionLine)) << Dump(lines);
    EXPECT_EQ(3u, CountMatching(lines, kSocketSuccess)) << Dump(lines);
    EXPECT_EQ(1u, CountMatching(lines, report)) << Dump(lines);
    EXPECT_TRUE(ConsecutiveLines(lines, start)) << Dump(lines);
    const long reportAt = FindLine(lines, report);
    const long restartAt = FindLine(lines, kVersionLine, reportAt);
    // Must hold before the iterator arithmetic below, which needs a line that was found.
    ASSERT_GT(restartAt, reportAt) << Dump(lines);
    const std::vector<std::string> restart(lines.begin() + restartAt, lines.end());
    // Only the first start after the signal is compared line by line; the third one is covered by
    // the counts above.
    EXPECT_TRUE(ConsecutiveLines(restart, start)) << "the start after the signal is whole\n" << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostReceivesUntilSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// ------------------------------------------------------------ failed starts

struct CStartFailureCase
{
    const char* name;
    // When false, the path names absent.ini, which the test does not create.
    bool writeFile;
    const char* localAddr;
    // Expected after the version line (and the configuration lines, when the
    // file was read), one directly after the other.
    bool readsConfig;
    // The reports run from the innermost failure outwards, ending with KestStart's own.
    std::vector<CLogPattern> chain;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; without it a failing case would be printed as raw bytes.
void PrintTo(const CStartFailureCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

class HostStartFails : public HostTest, public ::testing::WithParamInterface<CStartFailureCase>
{
};

TEST_P(HostStartFails, WithTheChainOfReportsInOrder)
{
    const CStartFailureCase& param = GetParam();
    CWatchdog watchdog(100);
    CReceiverConfig config;
    config.m_localAddr = param.localAddr;
    const std::string path = param.writeFile ? config.Write() : std::string("absent.ini");

    CRecordingSpi spi;
    {
        CHostReceiver receiver;
        // The same failure is -2 from KestStart and -1 from KestRecvStart below.
        EXPECT_EQ(-2, receiver->KestStart(spi, path.c_str()));
        EXPECT_EQ(0, receiver->KestRecv()) << "a failed start leaves nothing to receive";
    }
    // Read after the receiver is destroyed, so a line written by its destruction would show up in
    // the size check.
    const std::vector<std::string> firstAttempt = LogLines();
    {
        CHostReceiver receiver;
        EXPECT_EQ(-1, receiver->KestRecvStart(spi, path.c_str()));
    }

    std::vector<CLogPattern> expected = {kVersionLine};
    if (param.readsConfig)
    {
        for (const CLogPattern& line : ConfigLines(config))
        {
            expected.push_back(line);
        }
        expected.push_back(ReceiverLine('W', "_BindCpu", "could not set CPU\\[-1\\] affinity"));
    }
    expected.insert(expected.end(), param.chain.begin(), param.chain.end());
    // ConsecutiveLines looks only at the expected run, so the equal size is what excludes extra
    // lines around it. MissingFile expects 1 + 3 = 4 lines, SocketCannotJoin 1 + 5 + 1 + 4 = 12.
    EXPECT_EQ(expected.size(), firstAttempt.size()) << Dump(firstAttempt);
    EXPECT_TRUE(ConsecutiveLines(firstAttempt, expected)) << Dump(firstAttempt);

    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(2 * firstAttempt.size(), lines.size()) << "KestRecvStart runs the same failed start\n" << Dump(lines);
    EXPECT_EQ(0u, spi.L1().size() + spi.L2().size());
}

// The second row's text spells out the default group and port of CReceiverConfig, so it has to
// follow a change of those defaults. Its empty local address is why nothing stands after
// "interface".
INSTANTIATE_TEST_SUITE_P(
    Failures, HostStartFails,
    ::testing::Values(
        CStartFailureCase{"MissingFile",
                     false,
                     "127.0.0.1",
                     false,
                     {ReceiverLine('E', "_ReadConfig", "ReadConfig absent\\.ini failed"),
                      ReceiverLine('E', "Init", "_ReadConfig failed"), ReceiverLine('E', "KestStart", "_Init error")}},
        CStartFailureCase{"SocketCannotJoin",
                     true,
                     "",
                     true,
                     {ServiceLine('E', "InitUDP", "setsockopt IP_ADD_MEMBERSHIP error"),
                      ServiceLine('E', "InitUDP",
                                  "setsockopt IP_ADD_MEMBERSHIP: No such device \\(group 239\\.6\\.7\\.8 port 24680 "
                                  "interface \\)"),
                      ReceiverLine('E', "Init", "InitUDP failed"), ReceiverLine('E', "KestStart", "_Init error")}}),
    [](const ::testing::TestParamInfo<CStartFailureCase>& info) { return std::string(info.param.name); });

TEST_F(HostTest, NullPathIsRefusedBeforeAnythingIsDoneOrStored)
{
    CWatchdog watchdog(100);
    CReceiverConfig config;
    const std::string path = config.Write();
    CRecordingSpi first;
    CRecordingSpi second;
    CHostReceiver receiver;

    EXPECT_EQ(-1, receiver->KestStart(first, nullptr));
    const std::vector<std::string> refused = LogLines();
    ASSERT_EQ(1u, refused.size()) << "no version line\n" << Dump(refused);
    EXPECT_TRUE(ReceiverLine('E', "KestStart", "lpConfig is nullptr").Matches(refused[0])) << refused[0];
    struct sigaction current;
    // A null new action only queries the current one. The check needs a process in which no
    // earlier start has installed a handler.
    ASSERT_EQ(0, sigaction(SIGINT, nullptr, &current));
    EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL), reinterpret_cast<void*>(current.sa_handler))
        << "no handler is installed";

    // Once started with `first`, a refused start must not swap in `second`.
    ASSERT_EQ(0, receiver->KestStart(first, path.c_str()));
    EXPECT_EQ(-1, receiver->KestStart(second, nullptr));
    EXPECT_EQ(-1, receiver->KestRecvStart(second, nullptr));

    const KestGfexL1MdType level1 = MakeL1("rb2410");
    const uint16_t port = static_cast<uint16_t>(std::stoi(config.m_multicastPort));
    CMulticastSender sender(config.m_multicastAddr.c_str(), port, "127.0.0.1");
    ASSERT_TRUE(sender.IsOpen());
    // Sending and polling share this thread, so no signal is needed to get out. A record reaching
    // either spi ends the loop, so a wrong swap shows at once and not after all 3000 rounds.
    for (int i = 0; i < 3000 && first.L1().empty() && second.L1().empty(); ++i)
    {
        sender.Send(MakeRecordDatagram(0x0001, level1));
        // KestRecv also returns 0 when nothing has arrived, so the limit of 100 polls is what
        // brings the loop back to sending.
        for (int poll = 0; poll < 100 && receiver->KestRecv() == 0; ++poll)
        {
        }
        usleep(1000);
    }
    // Guards the access to element 0 below.
    ASSERT_FALSE(first.L1().empty());
    EXPECT_TRUE(SameBytes(first.L1()[0], level1));
    EXPECT_TRUE(second.L1().empty());
}
