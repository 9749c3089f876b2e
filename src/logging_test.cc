#include "logging.h"

#include <gtest/gtest.h>

namespace lumivar {
namespace {

TEST(FormatterTest, LevelWordInBrackets) {
  struct Case {
    int level;
    std::string message;
    std::string line;
  } cases[] = {
      {kInfo, "Checking connections", "[info] Checking connections\n"},
      {kFatal, "Failed to register the Lumivar Agent", "[fatal] Failed to register the Lumivar Agent\n"},
      {kWarning, "w", "[warning] w\n"},
      {kPanic, "p", "[panic] p\n"},
      {kError, "e", "[error] e\n"},
      {kDebug, "d", "[debug] d\n"},
      {kTrace, "t", "[trace] t\n"},
      {7, "x", "[unknown] x\n"},
      {-1, "x", "[unknown] x\n"},
      {kInfo, "ends in a line feed\n", "[info] ends in a line feed\n\n"},
      {kInfo, "", "[info] \n"},
  };
  for (const auto& c : cases) {
    auto line = Formatter{}.Format(Entry{c.level, c.message});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line) << c.level;
  }
}

TEST(FormatMessageTest, PercentVerbsTakeArgumentsInOrder) {
  EXPECT_EQ(Sprintf("Version: %s", "v1.2.12"), "Version: v1.2.12");
  EXPECT_EQ(Sprintf("%s and %v", "a", std::string("b")), "a and b");
  EXPECT_EQ(Sprintf("100%% of %s", 3), "100% of 3");
  EXPECT_EQ(Sprintf("no args"), "no args");
}

}  // namespace
}  // namespace lumivar
