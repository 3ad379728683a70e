/*
 * Checks how FlowControl::parse_incoming cuts a byte stream into lines and sorts them into Ok,
 * Error and plain Line responses, however the bytes are split over calls. Where answers matter,
 * commands are tracked first, because each answer releases the oldest pending one. The responses
 * are then compared along with the pending queue, the byte count or the log records. Those records
 * are read through one shared CaptureSink, so a test that reads them calls capture before feeding
 * its input. The last test takes its expectations from a ReferenceFlow that is fed the same chunks
 * in step.
 */
#include "grbl/flow.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flow_log_capture.hpp"
#include "framing_reference.hpp"
#include "log/targets.hpp"

namespace {

using emberlink::grbl::flow::FlowControl;
using emberlink::grbl::flow::GrblResponse;
using emberlink::grbl::flow::GrblResponseKind;
using emberlink::log::Level;
using namespace std::string_literals;

constexpr GrblResponseKind Ok = GrblResponseKind::Ok;
constexpr GrblResponseKind Error = GrblResponseKind::Error;
constexpr GrblResponseKind Line = GrblResponseKind::Line;

// Compared for equality with the whole logged message, so any change of wording or spacing on
// either side fails the table. The adjacent literals join into one line; the blank at the end of
// each piece keeps the words apart.
const std::string kHardwareFault =
    "HARDWARE FAULT DETECTED: A corrupted 'ok' acknowledgement with NULL bytes was received. This "
    "indicates a critical problem with the USB cable, electrical noise (EMI), or power supply. The "
    "hardware connection MUST be fixed for reliable operation.";

// One response as the table writes it: for Ok, `released` names the command it carries ("" none).
struct Want {
  GrblResponseKind kind;
  std::string line;
  std::string released;
};

// One row of the table. The trailing fields have defaults, so a row that expects no fault, no
// dropped bytes and no left-over text can stop after pending_after.
struct Case {
  const char* name;
  std::vector<std::string> chunks;          // fed one call each
  std::vector<std::vector<Want>> per_call;  // what each call returns; missing calls return nothing
  // Counts down from three: a single ok or error leaves 2, and surplus answers leave it at 0.
  int pending_after;                        // of the three commands A, B, C tracked first
  int hardware_faults = 0;
  int dropped_utf8 = 0;
  std::string left_over;                    // what a final "\n" then frames as one Line ("" nothing)
};

// Renders a response in the same form as the Want overload, so both sides compare as strings and a
// failure prints readable text. The command is appended whatever the kind, so an Error that
// carried one would give "Error(error:9, A)" and miss its expected "Error(error:9)".
std::string describe(const GrblResponse& r) {
  std::string kind = r.kind == Ok ? "Ok" : r.kind == Error ? "Error" : "Line";
  return kind + "(" + r.line + (r.command ? ", " + r.command->command : "") + ")";
}
// Must stay in step with the overload above. For example {Ok, "ok", "A"} becomes "Ok(ok, A)", and
// an empty released drops the suffix, just as a response without a command does.
std::string describe(const Want& w) {
  std::string kind = w.kind == Ok ? "Ok" : w.kind == Error ? "Error" : "Line";
  return kind + "(" + w.line + (w.released.empty() ? "" : ", " + w.released) + ")";
}

TEST(Framing, Table) {
  auto& sink = flow_test::CaptureSink::instance();
  // Inputs holding a NUL need the s suffix: a plain literal would be converted through const char*
  // and end at the first NUL, so "o\0k\r\n" would arrive as just "o". An answer counts when it
  // stands at the start of its line, blanks aside: "error:ok" is an Error, while "ook" and
  // ">G54:ok" are Lines that release nothing.
  const Case cases[] = {
      {"ok split over three chunks", {"o", "k\r", "\n"}, {{}, {}, {{Ok, "ok", "A"}}}, 2},
      {"status report then ok, in stream order",
       {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\nok\r\n"},
       {{{Line, "<Idle|MPos:0.000,0.000,0.000|FS:0,0>", ""}, {Ok, "ok", "A"}}},
       2},
      {"NUL-corrupted ok", {"o\0k\r\n"s}, {{{Ok, "ok", "A"}}}, 2, 1},
      {"o NUL x is a plain line", {"o\0x\n"s}, {{{Line, "o\0x"s, ""}}}, 3},
      {"NULs split from the k", {"o\0\0"s, "k\r\n"}, {{}, {{Ok, "ok", "A"}}}, 2, 1},
      {"an error inside a line is no answer",
       {"<Idle|MPerror:2\r\nos:0.000,0.000,0.000>\r\n"},
       {{{Line, "<Idle|MPerror:2", ""}, {Line, "os:0.000,0.000,0.000>", ""}}},
       3},
      {"a startup line's echo is no answer", {">G54:ok\r\n"}, {{{Line, ">G54:ok", ""}}}, 3},
      {"a failed startup line is no answer", {">G4 P-1:error:20\r\n"}, {{{Line, ">G4 P-1:error:20", ""}}}, 3},
      {"a message quoting an error is no answer",
       {"[MSG:Check error:3 here]\r\n"},
       {{{Line, "[MSG:Check error:3 here]", ""}}},
       3},
      {"error releases only the oldest", {"error:9\r\n"}, {{{Error, "error:9", ""}}}, 2},
      {"invalid UTF-8 line", {"\xff\xfe\n"}, {{}}, 3, 0, 1},
      {"blank line", {"   \r\n"}, {{}}, 3},
      {"bracketed message completed later",
       {"[MSG:Caution: Unlocked", "]\r\n"},
       {{}, {{Line, "[MSG:Caution: Unlocked]", ""}}},
       3},
      {"ok at the end of a line is no answer", {"<Idle|MPos:0.000ok\r\n,0.000>\r\n"},
       {{{Line, "<Idle|MPos:0.000ok", ""}, {Line, ",0.000>", ""}}}, 3},
      {"NUL-corrupted ok between blanks", {" o\0\0k \r\n"s}, {{{Ok, "ok", "A"}}}, 2, 1},
      {"ok with blanks on its own line", {"  ok \t\r\n"}, {{{Ok, "ok", "A"}}}, 2},
      {"ok between Unicode blanks", {"\u00a0ok\u3000\n"}, {{{Ok, "ok", "A"}}}, 2},
      {"ok followed by text is no answer", {"okay\r\n"}, {{{Line, "okay", ""}}}, 3},
      {"error with an empty code", {"error:\r\n"}, {{{Error, "error:", ""}}}, 2},
      {"many carriage returns", {"ok\r\r\r\n"}, {{{Ok, "ok", "A"}}}, 2},
      {"three answers in order",
       {"ok\r\nerror:20\r\nok\r\n"},
       {{{Ok, "ok", "A"}, {Error, "error:20", ""}, {Ok, "ok", "C"}}},
       0},
      {"answers beyond the pending ones",
       {"ok\nok\nok\nok\nerror:1\n"},
       {{{Ok, "ok", "A"}, {Ok, "ok", "B"}, {Ok, "ok", "C"}, {Ok, "ok", ""}, {Error, "error:1", ""}}},
       0},
      {"a line ending in ok is no answer", {"ook\n\n"}, {{{Line, "ook", ""}}}, 3},
      {"lines never close up into an ok", {"ook\nk\n"}, {{{Line, "ook", ""}, {Line, "k", ""}}}, 3},
      {"a line ending in a corrupted ok is no answer",
       {"oo\0k\nk\n"s},
       {{{Line, "oo\0k"s, ""}, {Line, "k", ""}}},
       3},
      {"lines never close up into an error",
       {"errerror:1\nor:2\n"},
       {{{Line, "errerror:1", ""}, {Line, "or:2", ""}}},
       3},
      {"an invalid line between two others",
       {"<Idle>\nerror:\xff\nor:4\n"},
       {{{Line, "<Idle>", ""}, {Line, "or:4", ""}}},
       3,
       0,
       1},
      {"two errors around a status report",
       {"error:1\r\n<Idle|MPos:0,0,0>\r\nerror:2\r\n"},
       {{{Error, "error:1", ""}, {Line, "<Idle|MPos:0,0,0>", ""}, {Error, "error:2", ""}}},
       1},
      {"two errors around a banner",
       {"error:1\r\nGrbl 1.1h ['$' for help]\r\nerror:2\r\n"},
       {{{Error, "error:1", ""}, {Line, "Grbl 1.1h ['$' for help]", ""}, {Error, "error:2", ""}}},
       1},
      {"invalid error line, then a valid one", {"error:\xff\nerror:3\n"}, {{{Error, "error:3", ""}}}, 2, 0, 1},
      {"error waits for its line feed", {"error:5", "\r\n"}, {{}, {{Error, "error:5", ""}}}, 2},
      {"an error line ending in ok is an error", {"error:ok\n"}, {{{Error, "error:ok", ""}}}, 2},
      {"status report without its terminator stays", {"<Run|MPos:1.000,2.000,3.000"}, {{}}, 3, 0, 0,
       "<Run|MPos:1.000,2.000,3.000"},
      {"welcome banner and settings",
       {"\r\nGrbl 1.1h ['$' for help]\r\n$0=10\r\n"},
       {{{Line, "Grbl 1.1h ['$' for help]", ""}, {Line, "$0=10", ""}}},
       3},
      {"non-ASCII text survives", {"[MSG:temp\xc3\xa9rature]\n"}, {{{Line, "[MSG:temp\xc3\xa9rature]", ""}}}, 3},
      {"surrogate encodings are invalid", {"[MSG:\xed\xa0\x80]\n"}, {{}}, 3, 0, 1},
      {"overlong encodings are invalid", {"[\xc0\xaf]\n"}, {{}}, 3, 0, 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture is renewed for each row because the log comparisons below expect exactly this row's
    // records.
    sink.capture(emberlink::log::targets::flow);
    FlowControl flow;
    flow.track_command(4, 0, "A");
    flow.track_command(5, 1, "B");
    flow.track_command(6, std::nullopt, "C");
    for (std::size_t call = 0; call < c.chunks.size(); ++call) {
      auto got = flow.parse_incoming(c.chunks[call]);
      // Calls beyond the end of per_call expect an empty result, so a chunk without an entry is
      // still checked.
      std::vector<Want> want = call < c.per_call.size() ? c.per_call[call] : std::vector<Want>{};
      std::vector<std::string> got_text, want_text;
      for (const auto& r : got) got_text.push_back(describe(r));
      for (const auto& w : want) want_text.push_back(describe(w));
      EXPECT_EQ(got_text, want_text) << "call " << call;
      for (const auto& r : got) {
        // An error also releases the oldest command, as pending_after shows, but its response does
        // not carry that command.
        if (r.kind != Ok) {
          EXPECT_FALSE(r.command.has_value()) << describe(r);
        }
      }
    }
    EXPECT_EQ(flow.pending_queue().size(), static_cast<std::size_t>(c.pending_after));
    // The count must equal the bytes of what is still queued. With sizes 4, 5 and 6 it starts at
    // 15, and after one answer B and C leave 5 + 6 = 11.
    std::size_t sum = 0;
    for (const auto& p : flow.pending_queue()) sum += p.bytes;
    EXPECT_EQ(flow.buffer_count(), sum);

    // Compares the full list, so a row with zero faults also demands that nothing at all was
    // logged at Error level.
    auto errors = sink.messages(Level::Error);
    EXPECT_EQ(errors, std::vector<std::string>(static_cast<std::size_t>(c.hardware_faults), kHardwareFault));
    auto warnings = sink.messages(Level::Warn);
    EXPECT_EQ(warnings,
              std::vector<std::string>(static_cast<std::size_t>(c.dropped_utf8), "Dropped invalid UTF-8 bytes"));

    // Runs last because the extra line feed completes whatever is still buffered, such as the
    // unterminated "<Run|..." report. With nothing buffered it is a blank line, which yields no
    // response.
    auto rest = flow.parse_incoming("\n");
    if (c.left_over.empty()) {
      EXPECT_TRUE(rest.empty());
    } else {
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].line, c.left_over);
    }
  }
}

// Three of the four lines begin with something other than a status fragment's tail, yet just two
// release a command: "ok" frees the first and "error:3" at the start of its line frees the second.
// The error:3 inside "<Idle|" frees nothing and so leaves no record.
TEST(Framing, LogsOfAcksAndErrors) {
  auto& sink = flow_test::CaptureSink::instance();
  sink.capture(emberlink::log::targets::flow);
  FlowControl flow;
  flow.track_command(7, 42, "G1 \"X\"\\1");
  flow.track_command(3, std::nullopt, "$H");
  flow.parse_incoming("ok\n<Idle|error:3 \r\n>\nerror:3\r\n");
  auto debug = sink.messages(Level::Debug);
  // The remaining figure is taken after the release, hence 1 and then 0. An error is recorded in
  // the same wording as an ok.
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "Buffer ack: freeing 7 bytes for \"G1 \\\"X\\\"\\\\1\" (op_index=Some(42), remaining: 1)",
                       "Buffer ack: freeing 3 bytes for \"$H\" (op_index=None, remaining: 0)",
                   }));
}

// The ack record quotes the command so that it stays on one line: control characters and line
// separators are escaped, printable text (non-ASCII included) is kept.
TEST(Framing, AckRecordQuotesTheCommand) {
  struct Row {
    std::string command;
    std::string quoted;
  };
  // The blank after \x1b matters: a hex escape takes every hex digit that follows, so it would
  // swallow the "de" of "del". The apostrophe, the no-break space and the ellipsis stay as they
  // are, while U+0085 and U+009B are escaped as control characters.
  const Row rows[] = {
      {"G1 X1", "\"G1 X1\""},
      {"a\tb\r\n", "\"a\\tb\\r\\n\""},
      {"nul\0end"s, "\"nul\\0end\""},
      {"esc\x1b del\x7f", "\"esc\\u{1b} del\\u{7f}\""},
      {"it's", "\"it's\""},
      {"nel\u0085 csi\u009b", "\"nel\\u{85} csi\\u{9b}\""},
      {"ls\u2028ps\u2029", "\"ls\\u{2028}ps\\u{2029}\""},
      {"temp\u00e9rature \u00a0\u2026", "\"temp\u00e9rature \u00a0\u2026\""},
  };
  auto& sink = flow_test::CaptureSink::instance();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    sink.capture(emberlink::log::targets::flow);
    FlowControl flow;
    flow.track_command(3, std::nullopt, row.command);
    flow.parse_incoming("ok\n");
    EXPECT_EQ(sink.messages(Level::Debug),
              std::vector<std::string>{"Buffer ack: freeing 3 bytes for " + row.quoted + " (op_index=None, remaining: 0)"});
  }
}

// The two resets differ in what they do to a half-received line. After reset_flow_control the
// later ">" completes the old text; after reset it stands alone as a line of its own.
TEST(Framing, ResetDropsPartialInputButNotTheSize) {
  FlowControl flow;
  flow.set_rx_buffer_size(256);
  flow.parse_incoming("<Idle|MPos:0.000");
  flow.reset_flow_control();
  EXPECT_EQ(flow.parse_incoming(">\n").at(0).line, "<Idle|MPos:0.000>");
  flow.parse_incoming("<Idle|MPos:0.000");
  flow.reset();
  EXPECT_EQ(flow.parse_incoming(">\n").at(0).line, ">");
  EXPECT_EQ(flow.rx_buffer_size(), 256u);
}

// Input that never ends a line cannot grow without bound: beyond the limit the partial line is
// dropped once, with one warning, together with the rest of it up to its line feed.
TEST(Framing, AnEndlessLineIsDroppedAndItsMemoryGivenBack) {
  auto& sink = flow_test::CaptureSink::instance();
  sink.capture(emberlink::log::targets::flow);
  FlowControl flow;
  flow.track_command(3, std::nullopt, "$G");
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 64; ++i) {  // four times the limit
    EXPECT_TRUE(flow.parse_incoming(chunk).empty());
    // Checked after every call, because the bound has to hold while the input is still arriving
    // and not just at the end.
    EXPECT_LE(flow.unframed_size(), emberlink::grbl::flow::kMaxUnframedInput);
  }
  // One warning for 64 * 4096 = 262144 bytes shows that the framer keeps discarding until the line
  // feed. Clearing the buffer and collecting afresh would pass the limit again and warn again.
  EXPECT_EQ(sink.messages(Level::Warn).size(), 1u);
  // The overlong line's end goes with it; what follows frames as usual.
  auto after = flow.parse_incoming("xxxx\r\n[GC:G0]\r\nok\r\n");
  // Two responses, not three: "xxxx" is the tail of the dropped line. The ok still finds "$G"
  // pending, since dropping input releases no command.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].line, "[GC:G0]");
  EXPECT_EQ(after[1].kind, GrblResponseKind::Ok);
  EXPECT_EQ(sink.messages(Level::Warn).size(), 1u);

  // A long partial line below the limit keeps its memory until a reset gives it back.
  flow.parse_incoming(std::string(60000, 'y'));
  EXPECT_GE(flow.unframed_capacity(), 60000u);
  flow.reset();
  EXPECT_EQ(flow.unframed_size(), 0u);
  // Looks at the capacity as well as the size, because clearing a std::string usually keeps its
  // allocation; the reset has to give the memory back.
  EXPECT_LT(flow.unframed_capacity(), 1024u);
}

// Each response is tied to the pending line it belongs to by its place in the stream.
TEST(Framing, ResponsesAreTiedToTheirLinesInStreamOrder) {
  struct Row {
    const char* name;
    std::string chunk;
    std::vector<std::optional<std::uint64_t>> owners;  // per response, in the framer's order
  };
  using O = std::optional<std::uint64_t>;
  // An answer is owned by the command it releases, a plain line by the oldest command still
  // pending at that point. In "ok, [GC:G0], ok" the first ok takes 1, so the line and the second
  // ok both belong to 2. With the queue empty there is no owner.
  const Row rows[] = {
      {"answers in order", "ok\r\nok\r\n", {O(1), O(2)}},
      {"a line belongs to the next answer", "ok\r\n[GC:G0]\r\nok\r\n", {O(1), O(2), O(2)}},
      {"an error before an ok", "error:9\r\nok\r\n", {O(1), O(2)}},
      {"a trailing line waits for the next", "ok\r\n[MSG:x]\r\n", {O(1), O(2)}},
      {"nothing pending any more", "ok\r\nok\r\nok\r\n[MSG:y]\r\n", {O(1), O(2), std::nullopt, std::nullopt}},
      {"an answer inside a line answers nothing", "<Idle|error:3\r\n>\r\nok\r\n", {O(1), O(1), O(1)}},
      {"a startup line's echo answers nothing", ">G54:ok\r\nok\r\n[MSG:z]\r\n", {O(1), O(1), O(2)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlowControl flow;
    // The fourth argument is the id that comes back as owner. The second is empty here, so the ids
    // cannot have come from it.
    flow.track_command(3, std::nullopt, "A", 1);
    flow.track_command(3, std::nullopt, "B", 2);
    auto got = flow.parse_incoming(row.chunk);
    std::vector<std::optional<std::uint64_t>> owners;
    for (const auto& r : got) owners.push_back(r.owner);
    EXPECT_EQ(owners, row.owners) << ::testing::PrintToString(row.chunk);
  }
}

// Input built from the pieces that matter to the framing, cut at random places, must frame
// exactly as the literal implementation does, with commands tracked at random moments.
TEST(Framing, MatchesTheLiteralFramingOnRandomStreams) {
  // Fragments can join into meaningful input: "err", "or:", "1" and "\n" make an error answer, and
  // "\xc3" followed by "\xa9" is a valid character although each alone is invalid UTF-8.
  const std::vector<std::string> pieces = {
      "ok", "o", "k", "\r", "\n", "\r\n", "\0"s, "error:", "err", "or:", "e", "1", " ", "\t", "\xc2\xa0",
      "\xff", "\xc3", "\xa9", "<Idle|MPos:0.000,0.000,0.000>", "[MSG:x]", "okay", "x", "ok\r\n", "o\0k\n"s};
  // The fixed seed makes a failing round repeatable with the same standard library;
  // uniform_int_distribution may give other values in another one.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    FlowControl flow;
    framing_reference::ReferenceFlow ref;
    std::string stream;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) stream += pieces[rng() % pieces.size()];
    std::size_t pos = 0;
    int tracked = 0;
    while (pos < stream.size()) {
      if (rng() % 3 == 0) {
        // The increment takes effect before the calls below, so "L0" is tracked with number 1.
        // Both sides receive the same values, which is what the comparison needs.
        std::string name = "L" + std::to_string(tracked++);
        std::size_t bytes = 1 + rng() % 40;
        flow.track_command(bytes, tracked, name);
        ref.track(bytes, tracked, name);
      }
      // Takes 1 to 12 bytes, capped by what is left, so each pass advances and the loop ends. A
      // cut may fall inside a multi-byte character or between "\r" and "\n".
      std::size_t len = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 12);
      std::string chunk = stream.substr(pos, len);
      pos += len;
      auto got = flow.parse_incoming(chunk);
      auto want = ref.feed(chunk);
      // Comparing after each chunk stops at the first call that differs, before the two states
      // drift further apart, and prints the stream needed to replay it.
      ASSERT_EQ(got, want) << "round " << round << " stream " << ::testing::PrintToString(stream);
      ASSERT_EQ(flow.buffer_count(), ref.buffered);
      ASSERT_EQ(flow.pending_queue().size(), ref.pending.size());
    }
  }
}

}  // namespace
