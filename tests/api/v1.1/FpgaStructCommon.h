// Message type codes of the FPGA feed handler, as carried (big-endian) in
// bytes 2-3 of every datagram.
#ifndef KEST_FPGA_STRUCT_COMMON_H
#define KEST_FPGA_STRUCT_COMMON_H

#include <cstdint>

namespace Kest_J62
{

enum EDmaMsgType : uint16_t
{
    DMA_LEVEL1_DATA = 0x0001,
    DMA_LEVEL1_EVENT = 0x0002,
    DMA_RAW0_DATA = 0x0003,
    DMA_LEVEL2_ARBI = 0x1001,
    DMA_LEVEL2_BEST = 0x1002,
};

} // namespace Kest_J62

#endif // KEST_FPGA_STRUCT_COMMON_H
