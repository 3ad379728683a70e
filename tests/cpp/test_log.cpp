/*
 * Pins down which log records a spec lets through, where the bridge sends them and how text is
 * quoted for a record. A spec is parsed into a filter that decides by level, by target and, after
 * a slash, by a pattern on the message. configure_bridge takes such a spec with a file path or a
 * consumer function, and the LOG_ macros then follow it. The macros take no handle, so this
 * setting is shared by the whole process, and the bridge tests switch it to "off" when they are
 * done.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/bridge.hpp"
#include "log/log.hpp"

namespace elog = emberlink::log;
using elog::Level;

namespace {

// The callback collects the parser's complaints in the caller's vector; with a null pointer they
// are dropped, for tests that look at the resulting filter alone.
elog::Filter parse(const std::string& spec, std::vector<std::string>* warnings = nullptr) {
  return elog::Filter::parse(spec, [&](const std::string& w) {
    if (warnings) warnings->push_back(w);
  });
}

struct Row {
  const char* spec;
  Level level;
  const char* target;
  bool enabled;
};

// With "emberlink=info,emberlink::grbl=error" both targets are prefixes of
// "emberlink::grbl::session"; the longer one decides, so Warn is refused there although the
// shorter one would admit it. The order of the directives does not matter: a bare level such as
// "warn" acts as the shortest prefix, wherever it stands.
TEST(LogFilter, LongestTargetPrefixDecides) {
  const Row rows[] = {
      {"warn", Level::Warn, "emberlink::grbl::session", true},
      {"warn", Level::Info, "emberlink::grbl::session", false},
      {"emberlink::grbl::flow=trace,warn", Level::Trace, "emberlink::grbl::flow", true},
      {"emberlink::grbl::flow=trace,warn", Level::Info, "emberlink::grbl::session", false},
      {"emberlink::grbl::flow=trace,warn", Level::Error, "emberlink::grbl::session", true},
      {"emberlink=info,emberlink::grbl=error", Level::Warn, "emberlink::grbl::session", false},
      {"emberlink=info,emberlink::grbl=error", Level::Info, "emberlink::python::events", true},
      {"emberlink::grbl", Level::Trace, "emberlink::grbl::flow", true},  // target alone: every level
      {"emberlink::grbl=", Level::Trace, "emberlink::grbl::flow", true},
      {"emberlink::grbl", Level::Error, "other", false},  // no level-only directive: nothing else
      {"off", Level::Error, "emberlink::grbl::flow", false},
      {"DEBUG", Level::Debug, "x", true},
      {" info , ", Level::Info, "x", true},
      {"", Level::Error, "x", true},  // nothing valid: only errors pass
      {"", Level::Warn, "x", false},
      {"a/b/c", Level::Error, "x", true},
      {"a/b/c", Level::Warn, "a", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse(r.spec).enabled(r.level, r.target), r.enabled) << r.spec << " " << r.target;
  }
}

TEST(LogFilter, WarningsForRejectedParts) {
  std::vector<std::string> w;
  // "loud" is no level and "a=b=c" has one equals sign too many. Each bad part costs one warning,
  // in the order of the text, and "debug" survives them.
  auto f = parse("session=loud,a=b=c,debug", &w);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "invalid logging spec 'session=loud'");
  EXPECT_EQ(w[1], "invalid logging spec 'a=b=c'");
  // The rejected directive leaves no trace for its target, so "session" falls under the bare
  // "debug".
  EXPECT_TRUE(f.enabled(Level::Debug, "session"));  // the rest of the text still applies

  w.clear();
  auto g = parse("a/b/c", &w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "invalid logging spec 'a/b/c' (too many '/'s)");
  // A second slash voids the whole spec, unlike a bad directive; what remains is the errors-only
  // default.
  EXPECT_EQ(g.max_level(), static_cast<std::uint8_t>(Level::Error));

  w.clear();
  auto h = parse("info/(", &w);
  ASSERT_EQ(w.size(), 1u);
  // rfind with position 0 is a starts-with test. The rest of the text describes the regex error
  // and is left open.
  EXPECT_EQ(w[0].rfind("invalid regex filter - ", 0), 0u) << w[0];
  // A pattern that does not compile is dropped while the level before the slash still holds, so an
  // arbitrary message passes at Info.
  EXPECT_TRUE(h.matches(Level::Info, "x", "anything"));
}

TEST(LogFilter, MessagePatternAndMaxLevel) {
  auto f = parse("info,emberlink::grbl::flow=trace/buffer");
  EXPECT_TRUE(f.matches(Level::Info, "x", "buffer ack"));
  EXPECT_FALSE(f.matches(Level::Info, "x", "reconnecting"));
  EXPECT_FALSE(f.matches(Level::Debug, "x", "buffer ack"));
  // The maximum is taken over the directives, not for one target: Info and Trace give Trace, even
  // though target "x" stops at Info.
  EXPECT_EQ(f.max_level(), static_cast<std::uint8_t>(Level::Trace));
}

// Counts how often it is formatted. The formatter sees a const reference, so the count lives with
// the test and is reached through a pointer.
struct CountingArg {
  int* formatted;
};

}  // namespace

// A specialization of an fmt template cannot be declared inside the unnamed namespace, which is
// why that is closed above and reopened below. Parsing of the format spec is inherited from the
// string_view formatter.
template <>
struct fmt::formatter<CountingArg> : fmt::formatter<std::string_view> {
  auto format(const CountingArg& a, fmt::format_context& ctx) const {
    ++*a.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

// Gives an empty string when the file cannot be opened, which the line count in the caller then
// catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogBridge, WritesFilteredLinesToAnAppendFileAndFormatsOnlyWhenEnabled) {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir_template[] = "/tmp/emberlink-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/session.log";
  {
    // The temporary stream is closed at the end of the statement, so the line is on disk before
    // the bridge opens the file.
    std::ofstream(path) << "earlier\n";
  }

  elog::configure_bridge("emberlink::grbl::flow=trace,warn", path);
  int formatted = 0;
  int evaluated = 0;
  // A refused record must cost nothing: neither the formatter runs nor the ++evaluated argument,
  // which would otherwise leave 1 behind.
  LOG_DEBUG("emberlink::grbl::session", "dropped {} {}", CountingArg{&formatted}, ++evaluated);
  LOG_TRACE("emberlink::grbl::flow", "kept {}", CountingArg{&formatted});
  LOG_WARN("emberlink::grbl::session", "reconnecting");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(evaluated, 0);

  elog::configure_bridge("warn", path);  // same file again: appended, still one descriptor
  LOG_ERROR("emberlink::grbl::session", "second");
  LOG_INFO("emberlink::grbl::flow", "filtered out now");

  std::string text = read_file(path);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << text;
  EXPECT_EQ(got[0], "earlier");
  // [2025-03-01T12:00:00.250Z TRACE emberlink::grbl::flow] kept counted
  auto check = [](const std::string& line, const std::string& level_and_target, const std::string& message) {
    // The assertion leaves just this lambda, and it guards the fixed positions read below, up to
    // 25. The time itself differs from run to run, so its punctuation is checked instead of its
    // digits.
    ASSERT_GE(line.size(), 26u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[5], '-');
    EXPECT_EQ(line[11], 'T');
    EXPECT_EQ(line[20], '.');
    EXPECT_EQ(line[24], 'Z');
    EXPECT_EQ(line.substr(25), " " + level_and_target + "] " + message) << line;
  };
  check(got[1], "TRACE emberlink::grbl::flow", "kept counted");
  check(got[2], "WARN  emberlink::grbl::session", "reconnecting");
  check(got[3], "ERROR emberlink::grbl::session", "second");

  elog::configure_bridge("off", std::nullopt);  // leave the process quiet for other tests
  std::remove(path.c_str());
  rmdir(dir_template);
}

struct Handed {
  elog::Level level;
  std::string target;
  std::string message;
};
std::vector<Handed> handed;  // written by the consumer under the sink's lock

void keep_record(elog::Level level, std::string_view target, std::string_view message) {
  // The views are copied into strings because the records are read after the logging call has
  // returned.
  handed.push_back(Handed{level, std::string(target), std::string(message)});
}

TEST(LogBridge, AConsumerGetsTheFilteredRecordsInsteadOfAFile) {
  char dir_template[] = "/tmp/emberlink-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/unused.log";
  // The vector is global and would still hold the records of an earlier run when the test is
  // repeated in one process.
  handed.clear();
  elog::configure_bridge("emberlink::grbl::flow=trace,warn", path, keep_record);
  LOG_TRACE("emberlink::grbl::flow", "kept {}", 1);
  LOG_INFO("emberlink::grbl::session", "filtered out");
  LOG_ERROR("emberlink::grbl::session", "kept too");
  elog::configure_bridge("off", std::nullopt);
  LOG_ERROR("emberlink::grbl::session", "after the switch: not handed over");
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].level, elog::Level::Trace);
  EXPECT_EQ(handed[0].target, "emberlink::grbl::flow");
  EXPECT_EQ(handed[0].message, "kept 1");
  EXPECT_EQ(handed[1].level, elog::Level::Error);
  EXPECT_EQ(handed[1].message, "kept too");
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the path is not opened for a consumer
  rmdir(dir_template);
}

}  // namespace

#include "log/quote.hpp"

namespace {

TEST(LogQuote, EscapesWhatWouldHideOrSplitARecord) {
  // The control-character row passes its length, 6, because the embedded NUL would otherwise end
  // the string after three characters.
  const std::pair<std::string, std::string> rows[] = {
      {"G0 X1", "\"G0 X1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\r\t\0\x1b\x7f", 6), "\"\\n\\r\\t\\0\\u{1b}\\u{7f}\""},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\x8B|\xEF\xBB\xBF", "\"\\u{85}|\\u{2028}|\\u{200b}|\\u{feff}\""},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},  // printable text stays as it is
      {"\xFF\xC3", "\"\\xff\\xc3\""},                                 // not UTF-8: shown byte by byte
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},                        // an encoded surrogate is not UTF-8
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(emberlink::log::debug_quote(text), want) << want;
}

}  // namespace
