// The XDP program of the receiver's xdp mode. It hands the socket in the
// map kest_xsks (keyed by receive queue) every IPv4 UDP frame to the group
// and port set in kest_group and kest_port that is not a fragment, and passes
// every other frame to the kernel untouched. A frame of the group that
// arrives on a queue without a socket is passed too (the redirect's default
// action): it lands on the library's joined kernel socket, whose queue and
// drops the library counts as lost at its summary. What the kernel would
// refuse of the redirected frames the library's poll refuses: checking
// here would cost every frame, the poll looks only at unusual ones.
//
// With kest_stamp set (rx_timestamp sw), a redirected frame gets a prefix
// of 16 bytes in front of its Ethernet header: the word KEST_STAMP_MAGIC and
// bpf_ktime_get_tai_ns() at that moment (bpf_xdp_adjust_head;
// bpf_xdp_adjust_meta is refused on the kernels this runs on). A frame whose
// head cannot move goes without; the poll tells by the magic word.
//
// Built with clang for the BPF target; the library loads the instructions
// itself (see XdpSocket.cpp), so the program may refer only to the map
// kest_xsks and to read-only variables.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

struct
{
    __uint(type, BPF_MAP_TYPE_XSKMAP);
    __type(key, __u32);
    __type(value, __u32);
    __uint(max_entries, 1);
} kest_xsks SEC(".maps");

// Both in network order, written into the read-only data before the load.
const volatile __u32 kest_group = 0;
const volatile __u16 kest_port = 0;
// 1: prefix every redirected frame with its receive stamp.
const volatile __u32 kest_stamp = 0;

// "KESTSTMP", little-endian; CXdpSocket::kStampMagic.
#define KEST_STAMP_MAGIC 0x504D54535453454BULL

SEC("xdp")
int kest_xdp_redirect(struct xdp_md* ctx)
{
    void* data = (void*)(long)ctx->data;
    void* end = (void*)(long)ctx->data_end;

    struct ethhdr* eth = data;
    if ((void*)(eth + 1) > end || eth->h_proto != bpf_htons(ETH_P_IP))
    {
        return XDP_PASS;
    }
    struct iphdr* ip = (void*)(eth + 1);
    if ((void*)(ip + 1) > end || ip->version != 4 || ip->ihl < 5 || ip->protocol != IPPROTO_UDP ||
        ip->daddr != kest_group)
    {
        return XDP_PASS;
    }
    // More-fragments flag or a fragment offset: the kernel reassembles.
    if ((ip->frag_off & bpf_htons(0x3FFF)) != 0)
    {
        return XDP_PASS;
    }
    struct udphdr* udp = (void*)ip + ip->ihl * 4;
    if ((void*)(udp + 1) > end || udp->dest != kest_port)
    {
        return XDP_PASS;
    }
    if (kest_stamp != 0)
    {
        const __u64 now = bpf_ktime_get_tai_ns();
        if (bpf_xdp_adjust_head(ctx, -16) == 0)
        {
            __u64* prefix = (void*)(long)ctx->data;
            if ((void*)(prefix + 2) <= (void*)(long)ctx->data_end)
            {
                prefix[0] = KEST_STAMP_MAGIC;
                prefix[1] = now;
            }
        }
    }
    return bpf_redirect_map(&kest_xsks, ctx->rx_queue_index, XDP_PASS);
}

char _license[] SEC("license") = "Dual BSD/GPL";
