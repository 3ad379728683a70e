/*
 * Checks the readers that turn text into a 64-bit integer or a double. Two tables pair a text with
 * the value wanted, where std::nullopt means the text must be refused, and a randomized test holds
 * parse_f64 to the exact result of std::from_chars. Doubles are compared with no tolerance, so a
 * result one rounding step away fails.
 */
#include "grbl/parser_numbers.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace parser = emberlink::grbl::parser;

namespace {

TEST(ParseI64, Forms) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"0", 0},
      {"+9", 9},
      {"-9", -9},
      {"0009", 9},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parser::parse_i64(r.text), r.want) << r.text;
  }
}

TEST(ParseF64, Forms) {
  struct Row {
    std::string text;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"0.1", 0.1},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+1.5", 1.5},
      {"12.345", 12.345},
      {"-67.890", -67.89},
      {"0.0000000000000000000001", 1e-22},
      {"0.00000000000000000000001", 1e-23},  // beyond the exact fast path
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"+-1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1-2", std::nullopt},
      {"1e5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parser::parse_f64(r.text), r.want) << r.text;
  }
  // 0.0 == -0.0 holds, so an equality check would miss a lost minus; the sign is asked for
  // separately.
  auto negative_zero = parser::parse_f64("-0.000");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(*negative_zero));

  // Out of the double range a decimal reader saturates; it does not refuse.
  auto huge = parser::parse_f64("-" + std::string(400, '9'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, -std::numeric_limits<double>::infinity());
  // This is -1e-401, below the smallest subnormal double of about 4.9e-324, so it becomes zero but
  // keeps its sign.
  auto tiny = parser::parse_f64("-0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
}

TEST(ParseF64, AgreesWithTheGeneralReader) {
  // Random decimals of the shapes a controller sends, and longer ones that leave the fast path.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    std::string text = (rng() & 1) ? "-" : "";
    // One to 20 digits before the point and 0 to 25 after it: each text has a leading digit and at
    // most 45 in all.
    int int_digits = static_cast<int>(rng() % 20) + 1;
    int frac_digits = static_cast<int>(rng() % 26);
    for (int k = 0; k < int_digits; ++k) text += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || (rng() & 1)) text += '.';
    for (int k = 0; k < frac_digits; ++k) text += static_cast<char>('0' + rng() % 10);

    // std::from_chars accepts a leading minus but no plus, hence only "-" is generated. Values
    // stay below 1e20 and nonzero ones are at least 1e-25, so no range error can occur.
    double want = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << text;
    auto got = parser::parse_f64(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, want) << text;
    ASSERT_EQ(std::signbit(*got), std::signbit(want)) << text;
  }
}

}  // namespace
