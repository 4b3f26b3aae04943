#include "common/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(common::asciiLower("MQTT-Ä_9z"), "mqtt-Ä_9z");
  EXPECT_EQ(common::asciiUpper("rabbit-ä_9Z"), "RABBIT-ä_9Z");
  EXPECT_TRUE(common::asciiEqualFold("InFiNiTy", "infinity"));
  EXPECT_FALSE(common::asciiEqualFold("inf", "infinity"));
  EXPECT_FALSE(common::asciiEqualFold("É", "é"));  // UTF-8 bytes are compared as they are
  EXPECT_FALSE(common::asciiEqualFold("@", "`"));  // neighbours of the letter ranges stay apart
  EXPECT_EQ(common::lowerFirst("Connection reset by peer"), "connection reset by peer");
  EXPECT_EQ(common::lowerFirst(""), "");
  EXPECT_EQ(common::lowerFirst("Éa"), "Éa");
}

}  // namespace
