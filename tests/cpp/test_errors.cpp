#include "grbl/errors.hpp"

#include <gtest/gtest.h>

namespace errors = emberlink::grbl::errors;

namespace {

struct Case {
  const char* text;
  int code;
  const char* title;
  const char* description;  // nullptr: not checked
};

constexpr const char* kInvalidError = "Invalid error code reported by machine.";
constexpr const char* kUnknownError =
    "The machine reported an unrecognized error code. Check your machine and firmware documentation.";

TEST(Errors, ErrorCodes) {
  const Case cases[] = {
      {"9", 9, "Commands Locked", nullptr},
      {"+9", 9, "Commands Locked", nullptr},
      {"09", 9, "Commands Locked", nullptr},
      {" 9", -1, "Unknown Error", kInvalidError},
      {"9\r", -1, "Unknown Error", kInvalidError},
      {"", -1, "Unknown Error", kInvalidError},
      {"-", -1, "Unknown Error", kInvalidError},
      {"39", 39, "Unknown Error", kUnknownError},
      {"0", 0, "Unknown Error", kUnknownError},
      {"-5", -5, "Unknown Error", kUnknownError},
      {"12345678901", -1, "Unknown Error", kInvalidError},
      {"2147483647", 2147483647, "Unknown Error", kUnknownError},
      {"-2147483648", -2147483648LL, "Unknown Error", kUnknownError},
      {"2147483648", -1, "Unknown Error", kInvalidError},
      {"11", 11, "Line Too Long", nullptr},
      {"14", 14, "Line Too Long", nullptr},
      {"38", 38, "Tool Number Too High", nullptr},
  };
  for (const Case& c : cases) {
    auto e = errors::error_code_to_device_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.title, c.title) << c.text;
    if (c.description) {
      EXPECT_EQ(e.description, c.description) << c.text;
    }
  }
}

TEST(Errors, AlarmCodes) {
  const Case cases[] = {
      {"10", 10, "Homing Fail \xE2\x80\x94 Dual Axis", nullptr},
      {"4", 4, "Probe Fail \xE2\x80\x94 Initial", nullptr},
      {"11", 11, "Unknown Alarm",
       "The machine reported an unrecognized alarm code. Check your machine and firmware documentation."},
      {"", -1, "Unknown Alarm", "Invalid alarm code reported by machine."},
  };
  for (const Case& c : cases) {
    auto e = errors::alarm_code_to_device_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.title, c.title) << c.text;
    if (c.description) {
      EXPECT_EQ(e.description, c.description) << c.text;
    }
  }
}

}  // namespace
