// Market-data records as the Gfex FPGA feed handler writes them.
//
// Both records are byte-packed and arrive unconverted: multi-byte fields are
// in the sender's byte order (little-endian on x86-64). Text fields are
// fixed-size and not necessarily NUL-terminated.
#ifndef KEST_NET_GFEX_MD_STRUCT_H
#define KEST_NET_GFEX_MD_STRUCT_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Level-1 data: last trade, best bid and ask, turnover, open interest.
struct KestGfexL1MdType
{
    // Level 2 has no such number: its record opens with contract_name, so the name sits at offset
    // 2 here and at 0 there. Code that reads the name must know which record it holds.
    uint16_t contract_no;
    // The text may fill all 20 bytes with no terminator. Bound each read by sizeof the field;
    // strlen or a plain string construction could run on into send_time.
    char     contract_name[20];
    // Its 13 bytes put last_price at 2 + 20 + 13 = 35, which is not a multiple of 8. Read such
    // fields by value through the struct; a plain double pointer to one would be misaligned.
    char     send_time[13];
    double   last_price;
    uint32_t last_match_qty;
    // Level 2 spells the same words in another order, match_total_qty, so a template over both
    // records cannot use one member name.
    uint32_t total_match_qty;
    double   turn_over;
    uint32_t open_interest;
    // Signed, unlike open_interest beside it, so the field can hold a negative change.
    int32_t  open_interest_change;
    double   bid_price;
    // Signed here, while the level-2 volumes are uint32_t. Comparing the two directly converts
    // this side to unsigned, so -1 would compare as 4294967295.
    int32_t  bid_qty;
    double   ask_price;
    int32_t  ask_qty;
    double   avg_price;
    // Ends the record at 99 + 2 = 101 with no tail padding. With natural x86-64 alignment
    // last_price would move to 40 and the whole struct would grow to 120 bytes.
    int16_t  update_flag;
};

// Level-2 data: five price levels a side and the implied quantities.
struct KestGfexL2MdType
{
    char     contract_name[20];
    double   last_price;
    uint32_t last_match_qty;
    uint32_t match_total_qty;
    double   turn_over;
    uint32_t open_interest;
    int32_t  open_interest_change;
    // Three bytes longer than send_time of level 1. A buffer shared by both needs 16 bytes, and
    // one more if the copy is to be terminated.
    char     gen_time[16];
    // Each level is a price and its volume, 12 bytes together, so bid level n has its price at 68
    // + 12 * (n - 1) and its volume 8 bytes later. Level 3 gives 92 and 100.
    double   bid1_px;
    uint32_t bid1_vol;
    double   bid2_px;
    uint32_t bid2_vol;
    double   bid3_px;
    uint32_t bid3_vol;
    double   bid4_px;
    uint32_t bid4_vol;
    double   bid5_px;
    uint32_t bid5_vol;
    // The ask side repeats the bid pattern from 128, which is 68 plus five levels of 12 bytes.
    double   ask1_px;
    uint32_t ask1_vol;
    double   ask2_px;
    uint32_t ask2_vol;
    double   ask3_px;
    uint32_t ask3_vol;
    double   ask4_px;
    uint32_t ask4_vol;
    double   ask5_px;
    uint32_t ask5_vol;
    // The implied quantities stand apart from the price levels, as two runs of five signed
    // numbers: the buy side for level n is at 188 + 4 * (n - 1), the sell side 20 bytes after it.
    int32_t  buy_imply_qty_1;
    int32_t  buy_imply_qty_2;
    int32_t  buy_imply_qty_3;
    int32_t  buy_imply_qty_4;
    int32_t  buy_imply_qty_5;
    int32_t  sell_imply_qty_1;
    int32_t  sell_imply_qty_2;
    int32_t  sell_imply_qty_3;
    int32_t  sell_imply_qty_4;
    int32_t  sell_imply_qty_5;
};

#pragma pack(pop)

// The wire layout is fixed by the feed handler; any drift here corrupts
// every record a host reads.
static_assert(sizeof(KestGfexL1MdType) == 101, "L1 record size");
// An alignment of 1 is what allows a record pointer at any address inside a receive buffer,
// whatever the length of the header before it.
static_assert(alignof(KestGfexL1MdType) == 1, "L1 record must be packed");
// The size check alone would miss two fields of equal width changing places: swapping
// last_match_qty and total_match_qty still gives 101 bytes. The offsets catch that.
static_assert(offsetof(KestGfexL1MdType, contract_no) == 0, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, contract_name) == 2, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, send_time) == 22, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, last_price) == 35, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, last_match_qty) == 43, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, total_match_qty) == 47, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, turn_over) == 51, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, open_interest) == 59, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, open_interest_change) == 63, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, bid_price) == 67, "L1 layout");
// Offsets do not see a change of type at the same width: turning this int32_t into uint32_t would
// pass each assertion here.
static_assert(offsetof(KestGfexL1MdType, bid_qty) == 75, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, ask_price) == 79, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, ask_qty) == 87, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, avg_price) == 91, "L1 layout");
static_assert(offsetof(KestGfexL1MdType, update_flag) == 99, "L1 layout");

// The sum is 68 bytes up to the first bid, 120 for ten price levels and 40 for ten implied
// quantities.
static_assert(sizeof(KestGfexL2MdType) == 228, "L2 record size");
static_assert(alignof(KestGfexL2MdType) == 1, "L2 record must be packed");
static_assert(offsetof(KestGfexL2MdType, contract_name) == 0, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, last_price) == 20, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, last_match_qty) == 28, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, match_total_qty) == 32, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, turn_over) == 36, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, open_interest) == 44, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, open_interest_change) == 48, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, gen_time) == 52, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid1_px) == 68, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid1_vol) == 76, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid2_px) == 80, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid2_vol) == 88, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid3_px) == 92, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid3_vol) == 100, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid4_px) == 104, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid4_vol) == 112, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid5_px) == 116, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, bid5_vol) == 124, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask1_px) == 128, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask1_vol) == 136, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask2_px) == 140, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask2_vol) == 148, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask3_px) == 152, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask3_vol) == 160, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask4_px) == 164, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask4_vol) == 172, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask5_px) == 176, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, ask5_vol) == 184, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, buy_imply_qty_1) == 188, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, buy_imply_qty_2) == 192, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, buy_imply_qty_3) == 196, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, buy_imply_qty_4) == 200, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, buy_imply_qty_5) == 204, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, sell_imply_qty_1) == 208, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, sell_imply_qty_2) == 212, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, sell_imply_qty_3) == 216, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, sell_imply_qty_4) == 220, "L2 layout");
static_assert(offsetof(KestGfexL2MdType, sell_imply_qty_5) == 224, "L2 layout");

#endif // KEST_NET_GFEX_MD_STRUCT_H
