// Fuzzes the receive path end to end: each input is sent as one multicast
// datagram (any bytes, any length) to a started receiver over loopback, and
// KestRecv takes it from the real socket. The callbacks must be exactly the
// ones the message type at bytes 2-3 selects, and must see the record bytes
// the datagram carried (zero past its end, cut at 1024 bytes); AddressSanitizer
// catches any read outside the receive buffer.
//
// Sends datagrams, so it must run inside tests/netns-run; it refuses to start
// where any interface other than the namespace's own exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "KestNetGfexMdApi.h"
#include "tests/support/PrivateNamespace.h"

namespace
{

constexpr const char* kGroup = "239.255.7.1";
constexpr uint16_t kPort = 31001;
constexpr std::size_t kBufferSize = 1024;
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kMaxDatagram = 65507;

struct CExpectingSpi : public CKestNetGfexMdSpi
{
    const unsigned char* m_expected = nullptr; // the datagram as the buffer holds it
    int32_t m_l1 = 0;
    int32_t m_l2 = 0;

    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        ++m_l1;
        if (memcmp(pMd, m_expected + kHeaderSize, sizeof(*pMd)) != 0)
        {
            fprintf(stderr, "FuzzRecv: level-1 record differs from the datagram\n");
            abort();
        }
    }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override
    {
        ++m_l2;
        if (memcmp(pMd, m_expected + kHeaderSize, sizeof(*pMd)) != 0)
        {
            fprintf(stderr, "FuzzRecv: level-2 record differs from the datagram\n");
            abort();
        }
    }
};

CExpectingSpi g_spi;
CKestNetGfexMdApi* g_api = nullptr;
int g_sender = -1;

[[noreturn]] void Die(const char* lpWhat)
{
    fprintf(stderr, "FuzzRecv: %s\n", lpWhat);
    abort();
}

void RequirePrivateNamespace()
{
    if (!KestInPrivateNamespace())
    {
        Die("not a private namespace (or /proc/net/dev unreadable); run under tests/netns-run");
    }
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Send(const void* lpData, std::size_t nSize)
{
    if (send(g_sender, lpData, nSize, 0) != static_cast<ssize_t>(nSize))
    {
        perror("send");
        Die("send failed");
    }
}

// Polls until nTaken datagrams have been taken; a datagram on loopback
// with nothing else in flight is never dropped, so waiting long is a fault.
void ReceiveTaken(int32_t nTaken)
{
    const double deadline = Now() + 5.0;
    int32_t taken = 0;
    while (taken < nTaken)
    {
        const int32_t result = g_api->KestRecv();
        if (result < 0)
        {
            Die("KestRecv returned a negative result");
        }
        taken += result;
        if (result == 0 && Now() > deadline)
        {
            Die("a datagram sent over loopback never reached KestRecv");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    RequirePrivateNamespace();
    {
        std::ofstream config("fuzz-recv.ini");
        config << "[config]\nlog_level=1\ncpucore=-1\nmulticast_addr=" << kGroup << "\nmulticast_port=" << kPort
               << "\nlocal_addr=127.0.0.1\n";
    }
    g_api = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (g_api->KestStart(g_spi, "fuzz-recv.ini") != 0)
    {
        Die("KestStart failed");
    }

    g_sender = socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned char ttl = 0;
    struct in_addr loopback;
    loopback.s_addr = inet_addr("127.0.0.1");
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = inet_addr(kGroup);
    if (g_sender < 0 || setsockopt(g_sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(g_sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
        connect(g_sender, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0)
    {
        Die("cannot set up the sender");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize)
{
    if (nSize > kMaxDatagram)
    {
        nSize = kMaxDatagram;
    }
    unsigned char expected[kBufferSize];
    memset(expected, 0, sizeof(expected));
    memcpy(expected, lpData, nSize < kBufferSize ? nSize : kBufferSize);
    const uint16_t type = static_cast<uint16_t>((expected[2] << 8) | expected[3]);

    g_spi.m_expected = expected;
    g_spi.m_l1 = 0;
    g_spi.m_l2 = 0;
    Send(lpData, nSize);
    if (nSize == 0)
    {
        // An empty datagram is taken with result 0, like an empty socket;
        // a marker of an ignored type shows it has gone.
        static const unsigned char marker[kHeaderSize] = {0, 0, 0, 3, 0, 0};
        Send(marker, sizeof(marker));
    }
    ReceiveTaken(1);

    const bool level1 = nSize > 0 && type == 0x0001;
    const bool level2 = nSize > 0 && (type == 0x1001 || type == 0x1002);
    if (g_spi.m_l1 != (level1 ? 1 : 0) || g_spi.m_l2 != (level2 ? 1 : 0))
    {
        fprintf(stderr, "FuzzRecv: type 0x%04x, %zu bytes: %d level-1 and %d level-2 callbacks\n", type, nSize,
                g_spi.m_l1, g_spi.m_l2);
        abort();
    }
    return 0;
}
