/*
 * Tests the option parser and its helpers: integer and yes/no values, quoting, UTF-8 decoding from
 * either end, OptionSet parsing, errors, help and listing, and in-place masking. Parsing tests use
 * a text option s, an integer option n and a yes/no option b. They capture the error sink and the
 * usage hook in one string, so their order shows. Masking runs on a writable argv-like copy read
 * back up to each NUL.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumivar {
namespace {

// The base comes from the prefix 0x, 0o or 0b; otherwise a leading 0 means octal, so "017" is 15.
// An underscore may sit between digits or right after a prefix, as in "0x_1F" and "0_7". The
// negative range reaches one further: -0x8000000000000000 is INT64_MIN, while the positive value
// overflows.
TEST(ParseIntValueTest, AcceptsGoBaseZeroNotation) {
  struct Case {
    std::string text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"0b1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto value = ParseIntValue(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

// Malformed text gives kParseError; well-formed text that doesn't fit gives kRangeError. "08"
// fails because 8 is not octal. A prefix with no digits is malformed, and so is an underscore that
// leads, trails or is doubled.
TEST(ParseIntValueTest, RejectsWithReason) {
  struct Case {
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"", kParseError},
      {"abc", kParseError},
      {"+", kParseError},
      {"-", kParseError},
      {"+-1", kParseError},
      {" 1", kParseError},
      {"1 ", kParseError},
      {"1.0", kParseError},
      {"1e3", kParseError},
      {"08", kParseError},
      {"0x", kParseError},
      {"0b", kParseError},
      {"0o", kParseError},
      {"0b2", kParseError},
      {"0xg", kParseError},
      {"_1", kParseError},
      {"1_", kParseError},
      {"1__0", kParseError},
      {"0x_", kParseError},
      {"9223372036854775808", kRangeError},
      {"-9223372036854775809", kRangeError},
      {"0x8000000000000000", kRangeError},
      {"18446744073709551616", kRangeError},
      // Overflow is noticed before the bad byte that follows it.
      {"99999999999999999999x", kRangeError},
  };
  for (const auto& c : cases) {
    auto value = ParseIntValue(c.text);
    ASSERT_FALSE(value.has_value()) << c.text << " gave " << *value;
    EXPECT_EQ(value.error(), c.reason) << c.text;
  }
}

// Only these twelve spellings parse; mixed case like "tRUE", words like "yes", and padded text
// give kParseError.
TEST(ParseBoolValueTest, AcceptsTheTwelveSpellings) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_EQ(ParseBoolValue(yes), Result<bool>(true)) << yes;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBoolValue(no), Result<bool>(false)) << no;
  }
  for (std::string_view bad : {"", "yes", "no", "tRUE", "2", " true", "maybe"}) {
    auto value = ParseBoolValue(bad);
    ASSERT_FALSE(value.has_value()) << bad;
    EXPECT_EQ(value.error(), kParseError) << bad;
  }
}

TEST(QuoteTextTest, EscapesLikeGoQuote) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is kept
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\x85", R"("\u0085")"},                    // next line
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space
      {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // not a character
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted) << c.quoted;
}

// A cut or impossible sequence reports width 1, so a caller stepping through text skips one byte
// and resyncs at the next.
TEST(DecodeRuneTest, WidthAndValue) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80", kRuneError, 1},
      {"\xc3", kRuneError, 1},
      {"\xe2\x80", kRuneError, 1},
      {"\xf8\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune decoded = DecodeRune(c.text);
    EXPECT_EQ(decoded.rune, c.rune) << c.text;
    EXPECT_EQ(decoded.width, c.width) << c.text;
  }
}

// A continuation byte without its lead byte, or after a complete sequence as in "\xc3\xa9\xa9", is
// one error byte. So is a final lead byte with nothing after it.
TEST(DecodeLastRuneTest, DecodesFromTheEnd) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"ab", 'b', 1},
      {"a\xc3\xa9", 0xE9, 2},
      {"x\xe3\x80\x80", 0x3000, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"a\xc3", kRuneError, 1},
      {"a\xa9", kRuneError, 1},
      {"\xc3\xa9\xa9", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune decoded = DecodeLastRune(c.text);
    EXPECT_EQ(decoded.rune, c.rune) << c.text;
    EXPECT_EQ(decoded.width, c.width) << c.text;
  }
}

// A set with one option of each kind; error lines, and the usage hook's
// marker, land in one transcript so their order shows.
class OptionSetTest : public ::testing::Test {
 protected:
  // Defaults are stored as each option is defined, so the fields hold "dflt", 7 and false before
  // any Parse. The usage hook writes only a marker, so the transcript shows when it ran.
  OptionSetTest() : options_([this](std::string_view text) { transcript_ += text; }) {
    options_.Text(&text_, "s", "dflt", "a text");
    options_.Int(&number_, "n", 7, "a number");
    options_.Bool(&flag_, "b", false, "a flag");
    options_.SetUsage([this] { transcript_ += "<usage>"; });
  }

  std::string transcript_;
  std::string text_;
  int64_t number_ = 0;
  bool flag_ = false;
  OptionSet options_;
};

// Each case builds its own set, so values from one parse can't carry into the next. A valued
// option takes the next argument even if it is "-b" or "--". A repeated option keeps its last
// value. Parsing stops at a bare word, "-", "" or after the first "--", which is consumed; the
// rest goes to Remaining.
TEST(OptionSetParseTest, ReadsValues) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int64_t number;
    bool flag;
    std::vector<std::string> remaining;
  } cases[] = {
      {{}, "dflt", 7, false, {}},
      {{"-s", "v"}, "v", 7, false, {}},
      {{"--s", "v"}, "v", 7, false, {}},
      {{"-s=v"}, "v", 7, false, {}},
      {{"--s=a=b"}, "a=b", 7, false, {}},
      {{"-s="}, "", 7, false, {}},
      {{"-s", ""}, "", 7, false, {}},
      {{"-s", "-b"}, "-b", 7, false, {}},
      {{"-s", "--"}, "--", 7, false, {}},
      {{"-s", "a", "-s", "b"}, "b", 7, false, {}},
      {{"-n", "-5"}, "dflt", -5, false, {}},
      {{"-n=0x10"}, "dflt", 16, false, {}},
      {{"--n", "010"}, "dflt", 8, false, {}},
      {{"-b"}, "dflt", 7, true, {}},
      {{"--b"}, "dflt", 7, true, {}},
      {{"-b=false"}, "dflt", 7, false, {}},
      {{"-b=T"}, "dflt", 7, true, {}},
      {{"-b", "-b=0"}, "dflt", 7, false, {}},
      // A yes/no option never takes the next argument: parsing stops there.
      {{"-b", "false", "-s", "x"}, "dflt", 7, true, {"false", "-s", "x"}},
      {{"word", "-s", "x"}, "dflt", 7, false, {"word", "-s", "x"}},
      {{"-", "-s", "x"}, "dflt", 7, false, {"-", "-s", "x"}},
      {{"", "-s", "x"}, "dflt", 7, false, {"", "-s", "x"}},
      {{"--", "-s", "x"}, "dflt", 7, false, {"-s", "x"}},
      {{"-s", "v", "--", "--"}, "v", 7, false, {"--"}},
  };
  for (const auto& c : cases) {
    std::string text;
    int64_t number = 0;
    bool flag = false;
    std::string transcript;
    OptionSet options([&](std::string_view t) { transcript += t; });
    options.Text(&text, "s", "dflt", "a text");
    options.Int(&number, "n", 7, "a number");
    options.Bool(&flag, "b", false, "a flag");
    options.SetUsage([&] { transcript += "<usage>"; });
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(options.Parse(c.args), ParseStatus::kOk) << label;
    EXPECT_EQ(text, c.text) << label;
    EXPECT_EQ(number, c.number) << label;
    EXPECT_EQ(flag, c.flag) << label;
    EXPECT_EQ(options.Remaining(), c.remaining) << label;
    EXPECT_EQ(transcript, "") << label;
  }
}

// The error names the option with one dash and no "=value": "--x=1" reports "-x". Parsing stops at
// the first error, so "w" after "-zz" is never reached. Three dashes or an empty name is bad
// syntax. Values are quoted with escapes, and the line ends in a newline before the usage hook.
TEST_F(OptionSetTest, ErrorLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-S"}, "flag provided but not defined: -S"},
      {{"-s", "v", "-zz", "w"}, "flag provided but not defined: -zz"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=v"}, "bad flag syntax: --=v"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "a\"b\n"}, R"(invalid value "a\"b\n" for flag -n: parse error)"},
      {{"-n=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"--b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-b=\t"}, R"(invalid boolean value "\t" for -b: parse error)"},
  };
  for (const auto& c : cases) {
    // The fixture's set is reused across cases, so only the transcript is reset.
    transcript_.clear();
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(options_.Parse(c.args), ParseStatus::kError) << label;
    EXPECT_EQ(transcript_, c.line + "\n<usage>") << label;
  }
}

// h and help, with one or two dashes and even with a value, ask for help. Parsing stops there, so
// the unknown -x after -h is never reported; only the usage hook writes.
TEST_F(OptionSetTest, HelpRunsUsageOnly) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-help=1"},
                                             {"--h=x"},
                                             {"-s", "v", "-h", "-x"}}) {
    transcript_.clear();
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(options_.Parse(args), ParseStatus::kHelp) << label;
    EXPECT_EQ(transcript_, "<usage>") << label;
  }
}

// Defining h makes -h that option, while -help still asks for help. The same set is parsed twice.
TEST(OptionSetHelpTest, DefinedHelpOptionIsAnOrdinaryOption) {
  bool h = false;
  std::string transcript;
  OptionSet options([&](std::string_view t) { transcript += t; });
  options.Bool(&h, "h", false, "own h");
  options.SetUsage([&] { transcript += "<usage>"; });
  EXPECT_EQ(options.Parse({"-h"}), ParseStatus::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(options.Parse({"-help"}), ParseStatus::kHelp);
  EXPECT_EQ(transcript, "<usage>");
}

// Names sort byte-wise, so "Upper" comes before "alpha". Valued options name their type; yes/no
// ones don't. A default shows only when it isn't empty, 0 or false, and text defaults are quoted
// with escapes. The checks after the listing show the defaults reached their targets without any
// Parse.
TEST(OptionSetListingTest, SortedTwoLinesPerOptionDefaultsOnlyWhenNotZero) {
  std::string text1, text2, text3;
  int64_t n1 = 0, n2 = 0;
  bool b1 = false, b2 = false;
  OptionSet options([](std::string_view) {});
  options.Text(&text1, "zeta", "", "empty default");
  options.Text(&text2, "alpha", "say \"hi\"\n", "quoted default");
  options.Int(&n1, "count", -7, "non-zero number");
  options.Int(&n2, "b", 0, "zero number");
  options.Bool(&b1, "on", true, "true default");
  options.Bool(&b2, "off", false, "false default");
  options.Text(&text3, "Upper", "x", "capital sorts first");
  EXPECT_EQ(options.Listing(),
            "  -Upper string\n"
            "    \tcapital sorts first (default \"x\")\n"
            "  -alpha string\n"
            "    \tquoted default (default \"say \\\"hi\\\"\\n\")\n"
            "  -b int\n"
            "    \tzero number\n"
            "  -count int\n"
            "    \tnon-zero number (default -7)\n"
            "  -off\n"
            "    \tfalse default\n"
            "  -on\n"
            "    \ttrue default (default true)\n"
            "  -zeta string\n"
            "    \tempty default\n");
  EXPECT_EQ(text2, "say \"hi\"\n");
  EXPECT_EQ(n1, -7);
  EXPECT_TRUE(b1);
}

// The listing uses the same sink as error lines.
TEST(OptionSetListingTest, PrintListingGoesToTheErrorSink) {
  std::string errors;
  std::string value;
  OptionSet options([&](std::string_view t) { errors += t; });
  options.Text(&value, "only", "", "help");
  options.PrintListing();
  EXPECT_EQ(errors, "  -only string\n    \thelp\n");
}

// A writable copy of an argument vector, laid out like the kernel's argv.
class FakeArgv {
 public:
  // Each argument is copied with a trailing NUL, as argv strings are laid out.
  explicit FakeArgv(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
      storage_.emplace_back(arg.begin(), arg.end());
      storage_.back().push_back('\0');
    }
    // Pointers are taken only after every copy is in storage_.
    for (auto& s : storage_) pointers_.push_back(s.data());
  }
  std::span<char*> span() { return pointers_; }
  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    // Reads each string up to its NUL, so a masked value shows at its original length.
    for (char* p : pointers_) out.emplace_back(p);
    return out;
  }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

// Only recorded token values are masked, each keeping its length. A value in the next argument is
// masked even if it looks like an option: "-b" becomes "xx". For "-token=a=b", everything after
// the first "=" is masked, and an empty value leaves nothing to mask. Token-like text that is the
// value of -s, or comes after parsing stopped, is left alone.
TEST(HideOptionValuesTest, OverwritesOnlyTheNamedOptionsValueBytes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  } cases[] = {
      {{"-token=SECRET", "-s", "v"}, {"-token=xxxxxx", "-s", "v"}},
      {{"--token=SECRET"}, {"--token=xxxxxx"}},
      {{"-token", "SECRET", "-b"}, {"-token", "xxxxxx", "-b"}},
      {{"--token", "-b"}, {"--token", "xx"}},
      {{"-token=a=b"}, {"-token=xxx"}},
      {{"-token=A", "--token", "BB"}, {"-token=x", "--token", "xx"}},
      {{"-token="}, {"-token="}},
      // The value of another option that merely looks like the token.
      {{"-s", "-token=abc", "-token=S"}, {"-s", "-token=abc", "-token=x"}},
      {{"-s", "token"}, {"-s", "token"}},
      // Arguments after the options are not the token.
      {{"-b", "word", "-token=abc"}, {"-b", "word", "-token=abc"}},
      {{"--", "-token=abc"}, {"--", "-token=abc"}},
  };
  for (const auto& c : cases) {
    std::string text, token;
    bool flag = false;
    OptionSet options([](std::string_view) {});
    options.Text(&text, "s", "", "");
    options.Text(&token, "token", "", "");
    options.Bool(&flag, "b", false, "");
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(options.Parse(c.args), ParseStatus::kOk) << label;
    std::string tokenBefore = token;
    FakeArgv argv(c.args);
    HideOptionValues(argv.span(), options.Occurrences(), "token");
    EXPECT_EQ(argv.strings(), c.after) << label;
    // The parsed token is checked after masking to confirm it was not changed by it.
    EXPECT_EQ(token, tokenBefore) << label;  // the parsed value is a copy
  }
}

}  // namespace
}  // namespace lumivar
