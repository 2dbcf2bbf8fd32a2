// A level-1 and a level-2 record with awkward values (a uint16 above the
// int16 range, a uint32 above the int32 range, negative changes, fractions)
// and the exact lines the dump host must print for them.
#ifndef KEST_TESTS_TOOLS_KNOWN_RECORDS_H
#define KEST_TESTS_TOOLS_KNOWN_RECORDS_H

#include <cstring>

#include "KestNetGfexMdStruct.h"

// Builds one record of each level from fixed values and pairs them with the text, csv and json
// lines expected for them, so a test can send the records and compare the output as whole strings.
// The lines are literals that nothing derives from the records: a changed field needs the same
// change in the three rows of kKnownLines. Both functions zero the struct first, so padding and
// the unused ends of text fields are zero and byte-for-byte comparisons repeat.
inline KestGfexL1MdType KnownL1()
{
    KestGfexL1MdType r;
    std::memset(&r, 0, sizeof(r));
    // Read as a signed 16-bit number this would print as -21555.
    r.contract_no = 43981;
    // Copies the six characters without a terminator; the zeros from the memset end the name.
    std::memcpy(r.contract_name, "si2509", 6);
    std::memcpy(r.send_time, "09:30:01.250", 12);
    r.last_price = 8505.0;
    r.last_match_qty = 3;
    // Above 2147483647: printed as a signed 32-bit number it would come out as -294967296.
    r.total_match_qty = 4000000000u;
    r.turn_over = 51030000.5;
    r.open_interest = 34567;
    r.open_interest_change = -12;
    r.bid_price = 8500.0;
    r.bid_qty = 10;
    r.ask_price = 8505.0;
    r.ask_qty = 4;
    r.avg_price = 8502.25;
    r.update_flag = -2;
    return r;
}

// Unlike the level-1 record this one has no contract number, and its time field is gen_time, which
// the csv and json lines print after open_interest_change while the text line puts it right behind
// the name.
inline KestGfexL2MdType KnownL2()
{
    KestGfexL2MdType r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.contract_name, "lc2511", 6);
    r.last_price = 76020.0;
    r.last_match_qty = 2;
    r.match_total_qty = 987;
    r.turn_over = 75031740.0;
    r.open_interest = 123456;
    r.open_interest_change = 789;
    std::memcpy(r.gen_time, "14:59:59.999", 12);
    // Prices step by 20 and volumes count 11 to 15 for bids and from 21 for asks, so a swapped
    // level or side changes the line.
    r.bid1_px = 76000.0; r.bid1_vol = 11;
    r.bid2_px = 75980.0; r.bid2_vol = 12;
    r.bid3_px = 75960.0; r.bid3_vol = 13;
    r.bid4_px = 75940.0; r.bid4_vol = 14;
    r.bid5_px = 75920.0; r.bid5_vol = 15;
    r.ask1_px = 76020.0; r.ask1_vol = 21;
    r.ask2_px = 76040.0; r.ask2_vol = 22;
    r.ask3_px = 76060.0; r.ask3_vol = 23;
    r.ask4_px = 76080.0; r.ask4_vol = 24;
    // The largest 32-bit unsigned value, which a signed conversion would print as -1.
    r.ask5_px = 76100.5; r.ask5_vol = 4294967295u;
    r.buy_imply_qty_1 = 1; r.buy_imply_qty_2 = 2; r.buy_imply_qty_3 = 3; r.buy_imply_qty_4 = 4; r.buy_imply_qty_5 = 5;
    r.sell_imply_qty_1 = -1; r.sell_imply_qty_2 = -2; r.sell_imply_qty_3 = -3; r.sell_imply_qty_4 = -4;
    // Written as a difference because 2147483648 does not fit an int, so the minimum cannot be
    // spelt as one int literal.
    r.sell_imply_qty_5 = -2147483647 - 1;
    return r;
}

struct CKnownLinesCase
{
    // Passed as it stands to --format and also used in test names.
    const char* m_format;
    const char* m_l1;
    const char* m_l2;
};

inline const CKnownLinesCase kKnownLines[] = {
    {"text",
     "L1 si2509 #43981 09:30:01.250 last 8505x3 vol 4000000000 turnover 51030000.5 oi 34567 (-12) "
     "bid 8500x10 ask 8505x4 avg 8502.25 flag -2",
     "L2 lc2511 14:59:59.999 last 76020x2 vol 987 turnover 75031740 oi 123456 (+789) "
     "bids 76000x11 75980x12 75960x13 75940x14 75920x15 asks 76020x21 76040x22 76060x23 76080x24 76100.5x4294967295 "
     "implied buy 1/2/3/4/5 sell -1/-2/-3/-4/-2147483648"},
    {"csv",
     "L1,43981,si2509,09:30:01.250,8505,3,4000000000,51030000.5,34567,-12,8500,10,8505,4,8502.25,-2",
     "L2,lc2511,76020,2,987,75031740,123456,789,14:59:59.999,76000,11,75980,12,75960,13,75940,14,75920,15,"
     "76020,21,76040,22,76060,23,76080,24,76100.5,4294967295,1,2,3,4,5,-1,-2,-3,-4,-2147483648"},
    {"json",
     "{\"type\":\"L1\",\"contract_no\":43981,\"contract_name\":\"si2509\",\"send_time\":\"09:30:01.250\","
     "\"last_price\":8505,\"last_match_qty\":3,\"total_match_qty\":4000000000,\"turn_over\":51030000.5,"
     "\"open_interest\":34567,\"open_interest_change\":-12,\"bid_price\":8500,\"bid_qty\":10,\"ask_price\":8505,"
     "\"ask_qty\":4,\"avg_price\":8502.25,\"update_flag\":-2}",
     "{\"type\":\"L2\",\"contract_name\":\"lc2511\",\"last_price\":76020,\"last_match_qty\":2,"
     "\"match_total_qty\":987,\"turn_over\":75031740,\"open_interest\":123456,\"open_interest_change\":789,"
     "\"gen_time\":\"14:59:59.999\",\"bid1_px\":76000,\"bid1_vol\":11,\"bid2_px\":75980,\"bid2_vol\":12,"
     "\"bid3_px\":75960,\"bid3_vol\":13,\"bid4_px\":75940,\"bid4_vol\":14,\"bid5_px\":75920,\"bid5_vol\":15,"
     "\"ask1_px\":76020,\"ask1_vol\":21,\"ask2_px\":76040,\"ask2_vol\":22,\"ask3_px\":76060,\"ask3_vol\":23,"
     "\"ask4_px\":76080,\"ask4_vol\":24,\"ask5_px\":76100.5,\"ask5_vol\":4294967295,"
     "\"buy_imply_qty_1\":1,\"buy_imply_qty_2\":2,\"buy_imply_qty_3\":3,\"buy_imply_qty_4\":4,\"buy_imply_qty_5\":5,"
     "\"sell_imply_qty_1\":-1,\"sell_imply_qty_2\":-2,\"sell_imply_qty_3\":-3,\"sell_imply_qty_4\":-4,"
     "\"sell_imply_qty_5\":-2147483648}"},
};

#endif // KEST_TESTS_TOOLS_KNOWN_RECORDS_H
