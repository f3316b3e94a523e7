/*
 * Pins crc_x25 to the standard CRC-16/X-25 check value.
 */
#include "fixture.h"
#include "frames.h"

TEST(Frames, CrcCheckValue) { EXPECT_EQ(crc_x25(reinterpret_cast<const unsigned char *>("123456789"), 9), 0x906E); }
