/*
 * Checks how a Python-style signature text becomes what the interpreter needs to parse a call. The
 * first test runs the parser over a table of good and malformed texts and compares the verdict,
 * name, parameters and required count. The second passes texts as template arguments and checks
 * the strings and arrays built from them: the PyArg format, the null-terminated keyword list and
 * the docstring. The storage follows from the parse, so a failure in the first test can also
 * explain one in the second.
 */
#include "python/bind_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bind = emberlink::python::bind;

namespace {

using bind::detail::parse_signature;

// The binding's rows take their keyword lists from these texts; a misread default (quotes,
// brackets, commas inside it) would shift every later keyword.
TEST(BindSignature, NamesParametersAndDefaults) {
  // Rows with valid false are compared on the verdict alone; their remaining columns are not
  // checked.
  struct Row {
    std::string_view text;
    bool valid;
    bool has_self;
    std::string_view name;
    std::vector<std::string_view> params;
    // Parameters before the first default, without $self: execute_command($self, command) gives 1.
    std::size_t required;
  };
  // The row with b="x, y" has five parameters, while a split at every comma would give eight
  // pieces.
  const Row rows[] = {
      {"connect($self)", true, true, "connect", {}, 0},
      {"MockTransport()", true, false, "MockTransport", {}, 0},
      {"execute_command($self, command)", true, true, "execute_command", {"command"}, 1},
      {"parse_state(state_str, default=None, report_in_inches=False)", true, false, "parse_state",
       {"state_str", "default", "report_in_inches"}, 1},
      {"version_supports_single_axis_homing(version_num, version_letter=\"\")", true, false,
       "version_supports_single_axis_homing", {"version_num", "version_letter"}, 1},
      {"f(a, b=\"x, y\", c=(1, 2), d=[3, 4], e={'k': 5})", true, false, "f", {"a", "b", "c", "d", "e"}, 1},
      {"home($self, axes=None, active_wcs=...)", true, true, "home", {"axes", "active_wcs"}, 0},
      {"f(a=1, b)", false, false, "f", {"a"}, 0},         // a required parameter after a default
      {"f($self, $self)", false, true, "f", {}, 0},
      {"f(a, $self)", false, false, "f", {"a"}, 1},
      {"f(a,, b)", false, false, "f", {"a"}, 1},
      {"f(a", false, false, "", {}, 0},
      {"f(a=\"x)", false, false, "f", {}, 0},             // an unterminated quote
      {"(a)", false, false, "", {}, 0},
      {"f(1a)", false, false, "f", {}, 0},
      {"init_logging(filter=None, path=None, *, python_logging=False)", true, false, "init_logging",
       {"filter", "path", "python_logging"}, 0},
      {"f(a, *, b=1, c=2)", true, false, "f", {"a", "b", "c"}, 1},
      {"f(a, *, b)", false, false, "f", {"a"}, 1},        // keyword-only parameters need a default
      {"f(a, *)", false, false, "f", {"a"}, 1},           // a `*` with nothing after it
      {"f(*, a=1, *, b=2)", false, false, "f", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto parsed = parse_signature(row.text);
    ASSERT_EQ(parsed.valid, row.valid);
    if (!row.valid) continue;
    EXPECT_EQ(parsed.has_self, row.has_self);
    EXPECT_EQ(parsed.name, row.name);
    EXPECT_EQ(parsed.required, row.required);
    // kwonly equals kMaxParameters when there is no `*`. Searching the text for the character
    // works only while no valid row has a `*` inside a default.
    EXPECT_EQ(parsed.kwonly != bind::detail::kMaxParameters, std::string_view(row.text).find('*') != std::string_view::npos);
    // Fatal on a mismatch, because the loop below indexes row.params by the parsed count.
    ASSERT_EQ(parsed.count, row.params.size());
    for (std::size_t i = 0; i < parsed.count; ++i) EXPECT_EQ(parsed.params[i], row.params[i]);
  }
}

TEST(BindSignature, StorageForTheInterpreter) {
  using Sig = bind::Signature<"parse_state(state_str, default=None, report_in_inches=False)">;
  // EXPECT_STREQ stops at the first NUL, so this also shows that the function name comes first and
  // is terminated there.
  EXPECT_STREQ(Sig::names.data(), "parse_state");
  // One O per parameter, `|` before the first optional one, and after the colon the name PyArg
  // puts in its error messages.
  EXPECT_STREQ(Sig::format.data(), "O|OO:parse_state");
  // Three keywords and the null pointer that ends the list for PyArg.
  ASSERT_EQ(Sig::keywords.size(), 4u);
  EXPECT_STREQ(Sig::keywords[0], "state_str");
  EXPECT_STREQ(Sig::keywords[1], "default");
  EXPECT_STREQ(Sig::keywords[2], "report_in_inches");
  EXPECT_EQ(Sig::keywords[3], nullptr);
  // $self gets no O, since the interpreter passes it apart from the arguments.
  EXPECT_STREQ((bind::Signature<"connect($self)">::format.data()), ":connect");
  EXPECT_STREQ((bind::Signature<"f(a, b)">::format.data()), "OO:f");
  // Keyword-only parameters come after `$` (which PyArg wants after the `|`); `*` is no keyword.
  using Kw = bind::Signature<"init_logging(filter=None, path=None, *, python_logging=False)">;
  EXPECT_STREQ(Kw::format.data(), "|OO$O:init_logging");
  EXPECT_STREQ(Kw::keywords[2], "python_logging");
  // The `|` is there even though no positional parameter is optional, because `$` may not come
  // without it.
  EXPECT_STREQ((bind::Signature<"f(a, *, b=1)">::format.data()), "O|$O:f");
  // CPython takes the part before the "--" line as the text signature and the rest as the doc. The
  // extra parentheses keep the macro from splitting at the comma between the template arguments.
  EXPECT_STREQ((bind::DocString<"f(a)", "Does f.">::text.data()), "f(a)\n--\n\nDoes f.");
}

}  // namespace
