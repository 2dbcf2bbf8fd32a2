// rx_timestamp in the socket modes, on real sockets: the key's values, what
// each sets on the socket and which system call the poll makes, the order
// of the clocks for every datagram (the sender's ≤ the kernel's stamp ≤ the
// poll's ≤ the callback's), the stamps following the send order across a
// burst mode batch, a control buffer cut by the kernel (missing stamps,
// counted), and KestRxTime's answers outside a callback and for another
// pointer.
//
// Linked to the library's objects: the hook that cuts the control buffer is
// internal. The test defines recv, recvmsg and recvmmsg itself, so the
// library's calls land here first and are counted before they go to the
// kernel.
#include <gtest/gtest.h>

#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"
#include "public/stamp/RxStamp.h"

namespace
{

// Only the calls on the receiver's socket count.
std::atomic<int> s_watchedFd(-1);
std::atomic<uint64_t> s_recvCalls(0);
std::atomic<uint64_t> s_recvmsgCalls(0);
std::atomic<uint64_t> s_recvmmsgCalls(0);

} // namespace

extern "C" ssize_t recv(int nFd, void* lpBuffer, size_t nLength, int nFlags)
{
    if (nFd == s_watchedFd.load())
    {
        s_recvCalls.fetch_add(1);
    }
    return syscall(SYS_recvfrom, nFd, lpBuffer, nLength, nFlags, nullptr, nullptr);
}

extern "C" ssize_t recvmsg(int nFd, struct msghdr* lpMsg, int nFlags)
{
    if (nFd == s_watchedFd.load())
    {
        s_recvmsgCalls.fetch_add(1);
    }
    return syscall(SYS_recvmsg, nFd, lpMsg, nFlags);
}

extern "C" int recvmmsg(int nFd, struct mmsghdr* lpMsgs, unsigned int nCount, int nFlags, struct timespec* lpTimeout)
{
    if (nFd == s_watchedFd.load())
    {
        s_recvmmsgCalls.fetch_add(1);
    }
    return static_cast<int>(syscall(SYS_recvmmsg, nFd, lpMsgs, nCount, nFlags, lpTimeout));
}

namespace
{

const char kGroup[] = "239.20.8.1";
const uint16_t kPort = 32801;

int64_t RealtimeNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel turns its software stamps on a few milliseconds after the
// first socket asks (a deferred switch). One socket of the test process
// asks at once and keeps asking, so every later start stamps from its first
// datagram; the missing stamps of a fresh host are not this test's subject.
class CStampsWarm
{
public:
    CStampsWarm() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        (void)setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
        KestTest::SleepMillis(100);
    }
    ~CStampsWarm() { close(m_fd); }

private:
    int m_fd;
};

void WarmStamps()
{
    static CStampsWarm s_warm;
}

// What one callback saw: the sender's clock from the payload, the answer of
// KestRxTime and the callback's own clock, read before it.
struct CStampedCall
{
    int64_t m_sentNs;
    int64_t m_callbackNs;
    int32_t m_sources;
    KestGfexRxTimeType m_time;
};

class CStampSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        CStampedCall call;
        call.m_callbackNs = RealtimeNs();
        std::memcpy(&call.m_sentNs, pMd->contract_name, sizeof(call.m_sentNs));
        call.m_time.size = sizeof(call.m_time);
        call.m_sources = m_lpApi->KestRxTime(pMd, &call.m_time);
        m_calls.push_back(call);
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}

    CKestNetGfexMdApi* m_lpApi = nullptr;
    std::vector<CStampedCall> m_calls;
};

// The receiver's one socket, found among the descriptors a start opened.
int StartAndFindSocket(CKestNetGfexMdApi& refApi, CKestNetGfexMdSpi& refSpi, const std::string& refFile)
{
    const std::set<int> before = KestTest::OpenFds();
    if (refApi.KestStart(refSpi, refFile.c_str()) != 0)
    {
        return -1;
    }
    const std::vector<int> sockets = KestTest::NewSocketFds(before);
    return sockets.size() == 1 ? sockets[0] : -1;
}

int TimestampingFlags(int nFd)
{
    int flags = -1;
    socklen_t length = sizeof(flags);
    if (getsockopt(nFd, SOL_SOCKET, SO_TIMESTAMPING, &flags, &length) != 0)
    {
        return -1;
    }
    return flags;
}

// Sends nCount level-1 datagrams, each carrying the sender's clock, each
// once the observer has it (so all wait on the receiver's socket), and
// polls them all off. Returns the calls in order.
std::vector<CStampedCall> SendAndDrain(CKestNetGfexMdApi& refApi, CStampSpi& refSpi, uint32_t nCount)
{
    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    EXPECT_GE(observer, 0);
    KestTest::CMulticastSender sender(kGroup, kPort);
    KestGfexL1MdType record;
    std::memset(&record, 0, sizeof(record));
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const int64_t now = RealtimeNs();
        std::memcpy(record.contract_name, &now, sizeof(now));
        bool ok = false;
        if (!sender.Send(KestTest::MakeRecordDatagram(0x0001, record)) || !KestTest::WaitReadable(observer))
        {
            ADD_FAILURE() << "datagram " << i << " did not arrive";
            break;
        }
        (void)KestTest::RecvNow(observer, ok);
    }
    close(observer);
    const double deadline = KestTest::MonotonicSeconds() + 5;
    while (refSpi.m_calls.size() < nCount && KestTest::MonotonicSeconds() < deadline)
    {
        (void)refApi.KestRecv();
    }
    EXPECT_EQ(refSpi.m_calls.size(), nCount);
    return refSpi.m_calls;
}

KestGfexStatsType ReadStats(CKestNetGfexMdApi& refApi)
{
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.size = sizeof(stats);
    EXPECT_EQ(refApi.KestGetStats(&stats), 0);
    return stats;
}

uint32_t SyncedBit()
{
    struct timex state;
    std::memset(&state, 0, sizeof(state));
    const int result = adjtimex(&state);
    return result != -1 && result != TIME_ERROR && (state.status & STA_UNSYNC) == 0 ? KEST_RXTIME_CLOCK_SYNCED : 0;
}

// ------------------------------------------------------------ the key

struct CKeyCase
{
    const char* m_name;
    const char* m_keys;       // added to section config
    int32_t m_start;          // KestStart's result
    int m_flags;              // SO_TIMESTAMPING read back, when started
    const char* m_error;      // a regular expression for the line of a failed start, or null
    bool m_debugLine;         // the key logged at LOG_DEBUG
};

void PrintTo(const CKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CRxStampKeyTest : public testing::TestWithParam<CKeyCase>
{
};

TEST_P(CRxStampKeyTest, StartsWithItsOptionOrFailsWithItsLine)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    const CKeyCase& refCase = GetParam();
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_TRUE(KestTest::WriteFile("stamp.ini", config.Text() + refCase.m_keys));
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;
    const std::set<int> before = KestTest::OpenFds();
    EXPECT_EQ(api.KestStart(spi, "stamp.ini"), refCase.m_start);
    if (refCase.m_start == 0)
    {
        const std::vector<int> sockets = KestTest::NewSocketFds(before);
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(TimestampingFlags(sockets[0]), refCase.m_flags);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    const std::vector<std::string> lines = KestTest::LogLines();
    if (refCase.m_error != nullptr)
    {
        bool found = false;
        for (const std::string& refLine : lines)
        {
            const KestTest::CLogLine parsed = KestTest::ParseLogLine(refLine);
            found = found || (parsed.m_level == 'E' && std::regex_search(parsed.m_text, std::regex(refCase.m_error)));
        }
        EXPECT_TRUE(found) << refCase.m_error << "\n" << KestTest::Dump(lines);
    }
    const KestTest::CLogPattern debug = KestTest::ReceiverLine('D', "_ReadStampKey", "rx_timestamp\\[.*\\]");
    EXPECT_EQ(KestTest::CountMatching(lines, debug), refCase.m_debugLine ? 1u : 0u) << KestTest::Dump(lines);
}

const int kSoftware = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;

INSTANTIATE_TEST_SUITE_P(
    Values, CRxStampKeyTest,
    testing::Values(
        CKeyCase{"Absent", "", 0, 0, nullptr, false}, CKeyCase{"Empty", "rx_timestamp=\n", 0, 0, nullptr, true},
        CKeyCase{"Off", "rx_timestamp=off\n", 0, 0, nullptr, true},
        CKeyCase{"Software", "rx_timestamp=sw\n", 0, kSoftware, nullptr, true},
        CKeyCase{"SoftwareInBurstMode", "recv_batch=4\nrx_timestamp=sw\n", 0, kSoftware, nullptr, true},
        CKeyCase{"Unknown", "rx_timestamp=on\n", -2, 0, "rx_timestamp\\[on\\] is not accepted: off, sw or hw", true},
        CKeyCase{"CaseMatters", "rx_timestamp=SW\n", -2, 0, "rx_timestamp\\[SW\\] is not accepted: off, sw or hw",
                 true},
        // Neither loopback nor veth can stamp in hardware.
        CKeyCase{"HardwareOnLoopback", "rx_timestamp=hw\n", -2, 0,
                 "rx_timestamp hw: interface lo: ioctl SIOCETHTOOL ETHTOOL_GET_TS_INFO: .*Operation not supported",
                 true},
        CKeyCase{"HardwareOnVeth", "local_addr=10.9.0.1\nrx_timestamp=hw\n", -2, 0,
                 "rx_timestamp hw: interface v0: ioctl SIOCETHTOOL ETHTOOL_GET_TS_INFO: .*Operation not supported",
                 true}),
    [](const testing::TestParamInfo<CKeyCase>& refInfo) { return std::string(refInfo.param.m_name); });

// ------------------------------------------------------------ the poll

struct CPollCase
{
    const char* m_name;
    const char* m_keys;
    bool m_stamps;
    bool m_burst;
};

void PrintTo(const CPollCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CRxStampPollTest : public testing::TestWithParam<CPollCase>
{
};

// Off keeps the poll's system call (recv, or recvmmsg in burst mode) and
// KestRxTime answers 0 inside the callback; sw receives with recvmsg (or
// recvmmsg) and every datagram's clocks come in order: sent ≤ kernel ≤
// poll ≤ callback, the kernel's stamps rising in the order sent, across the
// batches of burst mode too.
TEST_P(CRxStampPollTest, ClocksInOrderForEveryDatagram)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    KestTest::CWatchdog watchdog(60);
    WarmStamps();
    const CPollCase& refCase = GetParam();
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_TRUE(KestTest::WriteFile("stamp.ini", config.Text() + refCase.m_keys));
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;
    s_watchedFd = StartAndFindSocket(api, spi, "stamp.ini");
    ASSERT_GE(s_watchedFd.load(), 0);

    const uint64_t recvBefore = s_recvCalls.load();
    const uint64_t recvmsgBefore = s_recvmsgCalls.load();
    const uint64_t recvmmsgBefore = s_recvmmsgCalls.load();
    const uint32_t kCount = 40;
    const std::vector<CStampedCall> calls = SendAndDrain(api, spi, kCount);
    const uint64_t recvCalls = s_recvCalls.load() - recvBefore;
    const uint64_t recvmsgCalls = s_recvmsgCalls.load() - recvmsgBefore;
    const uint64_t recvmmsgCalls = s_recvmmsgCalls.load() - recvmmsgBefore;
    const KestGfexStatsType stats = ReadStats(api);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    s_watchedFd = -1;

    if (refCase.m_burst)
    {
        EXPECT_EQ(recvCalls + recvmsgCalls, 0u);
        EXPECT_GT(recvmmsgCalls, 0u);
        EXPECT_LT(recvmmsgCalls, kCount) << "every batch held one datagram";
    }
    else
    {
        EXPECT_EQ(refCase.m_stamps ? recvCalls : recvmsgCalls, 0u);
        EXPECT_GE(refCase.m_stamps ? recvmsgCalls : recvCalls, kCount);
        EXPECT_EQ(recvmmsgCalls, 0u);
    }
    EXPECT_EQ(stats.stamps_missing, 0u);

    const uint32_t expected =
        refCase.m_stamps ? KEST_RXTIME_KERNEL | KEST_RXTIME_POLL | SyncedBit() : 0u;
    int64_t lastKernel = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
    {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const CStampedCall& refCall = calls[i];
        ASSERT_EQ(refCall.m_sources, static_cast<int32_t>(expected));
        EXPECT_EQ(refCall.m_time.sources, expected);
        EXPECT_EQ(refCall.m_time.size, sizeof(KestGfexRxTimeType));
        EXPECT_EQ(refCall.m_time.card_ns, 0);
        EXPECT_EQ(refCall.m_time.xdp_ns, 0);
        if (!refCase.m_stamps)
        {
            EXPECT_EQ(refCall.m_time.kernel_ns, 0);
            EXPECT_EQ(refCall.m_time.poll_ns, 0);
            continue;
        }
        EXPECT_LE(refCall.m_sentNs, refCall.m_time.kernel_ns);
        EXPECT_LE(refCall.m_time.kernel_ns, refCall.m_time.poll_ns);
        EXPECT_LE(refCall.m_time.poll_ns, refCall.m_callbackNs);
        EXPECT_LE(lastKernel, refCall.m_time.kernel_ns) << "stamps out of the order sent";
        lastKernel = refCall.m_time.kernel_ns;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CRxStampPollTest,
                         testing::Values(CPollCase{"SingleOff", "", false, false},
                                         CPollCase{"SingleSoftware", "rx_timestamp=sw\n", true, false},
                                         CPollCase{"BurstOff", "recv_batch=8\n", false, true},
                                         CPollCase{"BurstSoftware", "recv_batch=8\nrx_timestamp=sw\n", true, true}),
                         [](const testing::TestParamInfo<CPollCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// ------------------------------------------------------------ a cut buffer

struct CCutCase
{
    const char* m_name;
    uint32_t m_length; // control bytes offered to the kernel
    const char* m_keys;
    bool m_missing;
};

void PrintTo(const CCutCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CRxStampCutTest : public testing::TestWithParam<CCutCase>
{
};

// The kernel cuts the stamp to the buffer offered and sets MSG_CTRUNC (below
// 16 bytes it writes no header at all): each datagram is delivered with the
// bit clear, counted in KestGetStats and in the summary line. The whole
// buffer is the row that loses nothing.
TEST_P(CRxStampCutTest, CutStampsAreMissingAndCounted)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    KestTest::CWatchdog watchdog(60);
    WarmStamps();
    const CCutCase& refCase = GetParam();
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_TRUE(KestTest::WriteFile("stamp.ini", config.Text() + refCase.m_keys));
    ASSERT_EQ(Kest_J62::SetStampControlLength(refCase.m_length), refCase.m_length);
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;
    ASSERT_GE(StartAndFindSocket(api, spi, "stamp.ini"), 0);
    const uint32_t kCount = 12;
    const std::vector<CStampedCall> calls = SendAndDrain(api, spi, kCount);
    const KestGfexStatsType stats = ReadStats(api);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    Kest_J62::SetStampControlLength(Kest_J62::kStampControlSize);

    for (const CStampedCall& refCall : calls)
    {
        EXPECT_EQ((refCall.m_sources & KEST_RXTIME_KERNEL) != 0, !refCase.m_missing);
        EXPECT_NE(refCall.m_sources & KEST_RXTIME_POLL, 0);
        if (refCase.m_missing)
        {
            EXPECT_EQ(refCall.m_time.kernel_ns, 0) << "a cut stamp read as one";
        }
    }
    const uint64_t missing = refCase.m_missing ? kCount : 0;
    EXPECT_EQ(stats.stamps_missing, missing);
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_NE(summaries[0].find(" stamps_missing[" + std::to_string(missing) + "]"), std::string::npos)
        << summaries[0];
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CRxStampCutTest,
    testing::Values(CCutCase{"NoHeader8", 8, "rx_timestamp=sw\n", true},
                    CCutCase{"Header16", 16, "rx_timestamp=sw\n", true},
                    CCutCase{"Header24", 24, "rx_timestamp=sw\n", true},
                    CCutCase{"OneStamp32", 32, "rx_timestamp=sw\n", true},
                    CCutCase{"OneShort63", 63, "rx_timestamp=sw\n", true},
                    CCutCase{"Whole64", 64, "rx_timestamp=sw\n", false},
                    CCutCase{"Burst16", 16, "recv_batch=4\nrx_timestamp=sw\n", true},
                    CCutCase{"Burst40", 40, "recv_batch=4\nrx_timestamp=sw\n", true},
                    CCutCase{"BurstWhole64", 64, "recv_batch=4\nrx_timestamp=sw\n", false}),
    [](const testing::TestParamInfo<CCutCase>& refInfo) { return std::string(refInfo.param.m_name); });

// A message whose stamp is shorter than one scm_timestamping, which the
// kernel never sends but a reader must not take as one, and the cases the
// kernel does send, read by the receive path's own reader.
TEST(RxStampRead, ShortOrCutControlDataGivesNoStamp)
{
    alignas(struct cmsghdr) char control[Kest_J62::kStampControlSize];
    struct CCase
    {
        const char* m_name;
        std::size_t m_cmsgLength;
        int m_flags;
        int m_type;
        uint32_t m_bits;
    };
    const CCase cases[] = {
        {"Whole", CMSG_LEN(sizeof(struct scm_timestamping)), 0, SCM_TIMESTAMPING, KEST_RXTIME_KERNEL},
        {"Truncated", CMSG_LEN(sizeof(struct scm_timestamping)), MSG_CTRUNC, SCM_TIMESTAMPING, 0},
        {"ShortMessage", CMSG_LEN(sizeof(struct scm_timestamping)) - 1, 0, SCM_TIMESTAMPING, 0},
        {"OtherType", CMSG_LEN(sizeof(struct scm_timestamping)), 0, SCM_TIMESTAMPING + 100, 0},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        std::memset(control, 0, sizeof(control));
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        msg.msg_flags = c.m_flags;
        struct cmsghdr* lpCmsg = CMSG_FIRSTHDR(&msg);
        lpCmsg->cmsg_level = SOL_SOCKET;
        lpCmsg->cmsg_type = c.m_type;
        lpCmsg->cmsg_len = c.m_cmsgLength;
        struct scm_timestamping stamps;
        std::memset(&stamps, 0, sizeof(stamps));
        stamps.ts[0].tv_sec = 1700000000;
        stamps.ts[0].tv_nsec = 5;
        std::memcpy(CMSG_DATA(lpCmsg), &stamps, sizeof(stamps));
        int64_t kernel = -1;
        int64_t card = -1;
        EXPECT_EQ(Kest_J62::ReadStamps(msg, kernel, card), c.m_bits);
        EXPECT_EQ(kernel, c.m_bits != 0 ? 1700000000LL * 1000000000 + 5 : 0);
        EXPECT_EQ(card, 0);
    }
}

// Which of the kernel's three stamps is which: ts[0] the software stamp,
// ts[2] the card's raw one; ts[1] (once the card's stamp turned into system
// time, always zero on current kernels) is neither, even when it is set.
// A control message made up here, each stamp with a value of its own.
TEST(RxStampRead, KernelStampFromTheFirstCardStampFromTheThird)
{
    alignas(struct cmsghdr) char control[Kest_J62::kStampControlSize];
    const int64_t second = 1700000000LL * 1000000000;
    struct CCase
    {
        const char* m_name;
        bool m_set[3];
        uint32_t m_bits;
        int64_t m_kernel;
        int64_t m_card;
    };
    const CCase cases[] = {
        {"AllThree", {true, true, true}, KEST_RXTIME_KERNEL | KEST_RXTIME_CARD, second + 100, second + 300},
        {"SoftwareAndCard", {true, false, true}, KEST_RXTIME_KERNEL | KEST_RXTIME_CARD, second + 100, second + 300},
        {"CardAlone", {false, false, true}, KEST_RXTIME_CARD, 0, second + 300},
        {"SoftwareAlone", {true, false, false}, KEST_RXTIME_KERNEL, second + 100, 0},
        {"TheMiddleOneAlone", {false, true, false}, 0, 0, 0},
        {"TheMiddleOneAndSoftware", {true, true, false}, KEST_RXTIME_KERNEL, second + 100, 0},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        std::memset(control, 0, sizeof(control));
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr* lpCmsg = CMSG_FIRSTHDR(&msg);
        lpCmsg->cmsg_level = SOL_SOCKET;
        lpCmsg->cmsg_type = SCM_TIMESTAMPING;
        lpCmsg->cmsg_len = CMSG_LEN(sizeof(struct scm_timestamping));
        struct scm_timestamping stamps;
        std::memset(&stamps, 0, sizeof(stamps));
        for (int i = 0; i < 3; ++i)
        {
            if (c.m_set[i])
            {
                stamps.ts[i].tv_sec = 1700000000;
                stamps.ts[i].tv_nsec = 100 * (i + 1);
            }
        }
        std::memcpy(CMSG_DATA(lpCmsg), &stamps, sizeof(stamps));
        int64_t kernel = -1;
        int64_t card = -1;
        EXPECT_EQ(Kest_J62::ReadStamps(msg, kernel, card), c.m_bits);
        EXPECT_EQ(kernel, c.m_kernel);
        EXPECT_EQ(card, c.m_card);
    }
}

// ------------------------------------------------------------ KestRxTime

// Inside the callback, for the record it was handed, with every size a host
// may offer; -1 with the host's bytes untouched for any other pointer, a
// null one, a size below 8, and outside any callback.
class CRxTimeSpi : public CKestNetGfexMdSpi
{
public:
    struct CHostTime
    {
        KestGfexRxTimeType m_time;
        unsigned char m_later[32];
    };
    struct CAnswer
    {
        const char* m_name;
        uint32_t m_size;
        int32_t m_result;
        uint32_t m_written;
        bool m_untouched; // every byte past m_written kept
    };

    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        const unsigned char* lpRecord = reinterpret_cast<const unsigned char*>(pMd);
        KestGfexL1MdType other = *pMd;
        struct CCall
        {
            const char* m_name;
            const void* m_pointer;
            uint32_t m_size;
            uint32_t m_written;
            bool m_valid;
        };
        const uint32_t full = sizeof(KestGfexRxTimeType);
        const CCall calls[] = {
            {"Exact", pMd, full, full, true},
            {"Eight", pMd, 8, 8, true},
            {"UpToKernel", pMd, 16, 16, true},
            {"OneShort", pMd, full - 1, full - 1, true},
            {"LaterRelease", pMd, full + 32, full, true},
            {"Seven", pMd, 7, 0, false},
            {"Zero", pMd, 0, 0, false},
            {"OneByteOn", lpRecord + 1, full, 0, false},
            {"AtTheHeader", lpRecord - 6, full, 0, false},
            {"ACopy", &other, full, 0, false},
            {"Null", nullptr, full, 0, false},
        };
        for (const CCall& c : calls)
        {
            CHostTime host;
            std::memset(&host, 0xAB, sizeof(host));
            host.m_time.size = c.m_size;
            const CHostTime before = host;
            const int32_t result = m_lpApi->KestRxTime(c.m_pointer, &host.m_time);
            const unsigned char* lpAfter = reinterpret_cast<const unsigned char*>(&host);
            const unsigned char* lpBefore = reinterpret_cast<const unsigned char*>(&before);
            bool kept = true;
            for (std::size_t i = c.m_written; i < sizeof(host); ++i)
            {
                kept = kept && lpAfter[i] == lpBefore[i];
            }
            const bool sizeOk = c.m_valid ? host.m_time.size == c.m_written : host.m_time.size == c.m_size;
            m_answers.push_back({c.m_name, host.m_time.size, result, c.m_valid ? 1u : 0u, kept && sizeOk});
        }
        m_nullTime = m_lpApi->KestRxTime(pMd, nullptr);
        m_record = pMd;
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}

    CKestNetGfexMdApi* m_lpApi = nullptr;
    std::vector<CAnswer> m_answers;
    int32_t m_nullTime = 0;
    const void* m_record = nullptr;
};

TEST(RxTime, AnswersOnlyForTheRunningCallbacksRecord)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_FALSE(config.Write("stamp.ini").empty());
    CRxTimeSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;

    KestGfexRxTimeType outside;
    std::memset(&outside, 0xAB, sizeof(outside));
    outside.size = sizeof(outside);
    const KestGfexRxTimeType pattern = outside;
    char anything[64] = {};
    EXPECT_EQ(api.KestRxTime(anything, &outside), -1) << "before any start";
    EXPECT_EQ(api.KestRxTime(nullptr, &outside), -1) << "null outside a callback";
    ASSERT_EQ(api.KestStart(spi, "stamp.ini"), 0);
    EXPECT_EQ(api.KestRxTime(anything, &outside), -1) << "started, no callback";
    KestGfexL1MdType record;
    std::memset(&record, 0x31, sizeof(record));
    ASSERT_TRUE(KestTest::SendDatagram(kGroup, kPort, nullptr, KestTest::MakeRecordDatagram(0x0001, record)));
    const double deadline = KestTest::MonotonicSeconds() + 5;
    while (spi.m_record == nullptr && KestTest::MonotonicSeconds() < deadline)
    {
        (void)api.KestRecv();
    }
    ASSERT_NE(spi.m_record, nullptr);
    // The pointer of the callback that has returned is the host's error and
    // cannot be told apart in general; once the poll is back it is refused.
    EXPECT_EQ(api.KestRxTime(spi.m_record, &outside), -1) << "after the callback returned";
    EXPECT_EQ(std::memcmp(&outside, &pattern, sizeof(outside)), 0) << "touched outside a callback";
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    EXPECT_EQ(spi.m_nullTime, -1);
    for (const CRxTimeSpi::CAnswer& refAnswer : spi.m_answers)
    {
        SCOPED_TRACE(refAnswer.m_name);
        // Stamps off: 0 for the record, -1 for everything else.
        EXPECT_EQ(refAnswer.m_result, refAnswer.m_written == 1 ? 0 : -1);
        EXPECT_TRUE(refAnswer.m_untouched) << "bytes past what the host offered, or a refused call's, changed";
    }
}

} // namespace
