#include <gtest/gtest.h>

#include <cstring>

#include "mendarc.h"

namespace {

TEST(Crc, CheckValue) {
    EXPECT_EQ(CrcBuffer("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(CrcBuffer("", 0), 0u);
}

}  // namespace
