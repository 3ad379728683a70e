/*
 * Checks the gate that command text passes before it can reach a GRBL controller. single_line
 * takes off one line terminator and refuses any other byte that is not plain text, and line_fault
 * must find nothing in what it returns. command_line applies the same refusal with advice for the
 * caller and adds the length limit. That limit rests on kept_length, which counts only the
 * characters GRBL stores.
 */
#include "grbl/command_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace command_text = emberlink::grbl::command_text;

namespace {

using namespace std::string_view_literals;

TEST(CommandText, PlainLinesPassAndLoseOneTerminator) {
  struct Row {
    std::string_view text;
    std::string_view line;
  };
  // "\r\n" counts as one terminator. Tabs, `$`, `#` and `%` are ordinary text, and an empty line
  // is accepted.
  const Row rows[] = {
      {"G0 X1", "G0 X1"},
      {"G0 X1\n", "G0 X1"},
      {"G0 X1\r", "G0 X1"},
      {"G0 X1\r\n", "G0 X1"},
      {"G1\tX5 F100 (comment; with punctuation $#%&)", "G1\tX5 F100 (comment; with punctuation $#%&)"},
      {"$J=G91 X-1 F100", "$J=G91 X-1 F100"},
      {"", ""},
      {"\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    auto line = command_text::single_line(row.text);
    // Fatal, since the next lines dereference the result.
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, row.line);
    EXPECT_FALSE(command_text::line_fault(*line).has_value());
  }
}

// Each of these would be a second line, a realtime action or an override on the controller.
TEST(CommandText, RefusesWhatTheControllerWouldNotReadAsOneLine) {
  struct Row {
    std::string_view text;
    std::string_view reason;  // a part of the refusal that names the byte
  };
  // Positions count from 0. One terminator comes off first: "G0 X1\n\r" loses the "\r", which
  // leaves the line feed at 5, and "G0 X1\r\r\n" loses "\r\n", which leaves a carriage return at
  // 5. The last row needs the sv suffix, as a plain literal would end at its NUL.
  const Row rows[] = {
      {"G0 X1\nG4 P0.3", "line feed at position 5"},
      {"G0 X1\n\n", "line feed at position 5"},
      {"G0 X1\n\r", "line feed at position 5"},
      {"G0 X1\r\r\n", "carriage return at position 5"},
      {"G0\rX1", "carriage return at position 2"},
      {"G0 X1\x18", "0x18 (soft reset) at position 5"},
      {"G1 X5 F100 !", "'!' (feed hold)"},
      {"?", "'?' (status report)"},
      {"~", "'~' (cycle start)"},
      {"G0 (\xC3\x91)", "non-ASCII byte 0xC3 at position 4"},
      {"G0 X1\x91", "non-ASCII byte 0x91"},
      {"G0\x7FX1", "control byte 0x7F"},
      {"G0\x01", "control byte 0x01"},
      {"G0 X1\0"sv, "control byte 0x00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    auto line = command_text::single_line(row.text);
    ASSERT_FALSE(line.has_value());
    EXPECT_NE(line.error().find(row.reason), std::string::npos) << line.error();
  }
}

TEST(CommandText, CommandRefusalPointsToTheRealtimeMethods) {
  auto refused = command_text::command_line("G0 X1\x18");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("hold, cancel, run_raw"), std::string::npos) << refused.error();
  auto accepted = command_text::command_line("G0 X1\r\n");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, "G0 X1");
}

// A command GRBL cannot hold as one line (error:11) is refused before it is queued; the limit
// counts the characters GRBL keeps, so spaces and comments do not count.
TEST(CommandText, CommandsLongerThanAGrblLineAreRefused) {
  struct Row {
    std::string text;
    bool accepted;
  };
  // "G1X" and 76 digits make exactly 79 characters, and one more digit makes 80. The third row is
  // longer as written but also keeps 79.
  const Row rows[] = {
      {"G1X" + std::string(76, '1'), true},
      {"G1X" + std::string(77, '1'), false},
      {"G1 X" + std::string(76, '1') + "   (a comment that is dropped)", true},
      {std::string(10u << 20, 'G'), false},
  };
  for (const Row& r : rows) {
    // Traces the size, not the text, because one row is 10 MiB long.
    SCOPED_TRACE(r.text.size());
    auto line = command_text::command_line(r.text);
    EXPECT_EQ(line.has_value(), r.accepted);
    if (!line) EXPECT_NE(line.error().find("more than the 79 a GRBL line holds"), std::string::npos) << line.error();
  }
}

TEST(CommandText, KeptLengthCountsWhatGrblsLineReaderKeeps) {
  struct Row {
    std::string_view line;
    std::size_t kept;
  };
  // A leading `/` is dropped, and an unclosed parenthesis swallows the rest of the line. Inside
  // parentheses a `;` starts no comment, so "G0 X1 (a; b) Y2" still keeps Y2 and counts 6.
  const Row rows[] = {
      {"", 0},
      {"G0 X1", 4},
      {"G0\tX1 Y2", 6},
      {"/G0 X1", 4},
      {"G0 (move) X1", 4},
      {"G0 (unclosed X1", 2},
      {"G0 X1 ; the rest", 4},
      {"G0 X1 (a; b) Y2", 6},
      {"g0 x1", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.line));
    EXPECT_EQ(command_text::kept_length(row.line), row.kept);
  }
  // The 85-character line with spaces fits GRBL's 79, the one without does not.
  std::string spaced;
  // Seventeen words of five characters make 85, of which 17 * 4 = 68 are kept.
  for (int i = 0; i < 17; ++i) spaced += "X1.0 ";
  EXPECT_EQ(spaced.size(), 85u);
  EXPECT_LE(command_text::kept_length(spaced), command_text::kGrblLineLimit);
  EXPECT_GT(command_text::kept_length(std::string(85, 'X')), command_text::kGrblLineLimit);
}

}  // namespace
