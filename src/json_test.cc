/*
 * Checks the JSON helpers against fixed expectations: the exact bytes AppendString writes, the
 * lengths Utf8SequenceLength reports at the encoding's boundary values, the compact text Writer
 * builds, and how DecodeObject fills fields. Reader tests go through DecodeSample, which binds a
 * Sample's members to a three-entry field table. A reader case therefore either checks the decoded
 * name or only checks that decoding failed. Each table row carries its name or input into the
 * failure message, so a single broken row can be told apart from the rest.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lumivar::json {
namespace {

using namespace std::string_view_literals;

// Starts from an empty string, so the result is exactly what AppendString adds, both quotes
// included.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonStringTest, EscapesExactlyTheseBytes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "web-01.example", R"("web-01.example")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", "\x01\x08\x0c\x0b\x1f", R"("\u0001\u0008\u000c\u000b\u001f")"},
      {"NUL byte", "a\0b"sv, R"("a\u0000b")"},
      {"HTML characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"DEL and slash stay raw", "\x7f/", "\"\x7f/\""},
      {"two-byte character raw", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"three-byte characters raw", "\xE6\x9D\xB1\xE4\xBA\xAC", "\"\xE6\x9D\xB1\xE4\xBA\xAC\""},
      {"four-byte character raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separator", "a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"neighbour of the separators raw", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"valid U+FFFD raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"highest code point raw", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"last code point before surrogates raw", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"byte 0xFF", "\xFF", R"("\ufffd")"},
      {"overlong two-byte slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong two-byte C1", "\xC1\xBF", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead byte F5", "\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated before ASCII", "\xE2\x82" "A", R"("\ufffd\ufffdA")"},
      {"truncated at the end", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"truncated then valid", "\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.text), c.json) << c.name;
  }
}

// Rows sit on both sides of each second-byte limit, so a shifted range bound breaks one row. The
// cases that give 0 are a second byte just outside its range, a missing byte, a lead byte above
// 0xF4 and a stray continuation byte.
TEST(JsonUtf8Test, SequenceLengthFollowsTheEncodingRules) {
  struct Case {
    std::string_view bytes;
    size_t length;
  } cases[] = {
      {"A", 1},
      {"\x7f", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xC2", 0},
      {"\xC2\x41", 0},
      {"\xC0\x80", 0},
      {"\xE0\xA0\x80", 3},
      {"\xE0\x9F\xBF", 0},
      {"\xED\x9F\xBF", 3},
      {"\xED\xA0\x80", 0},
      {"\xEF\xBF\xBF", 3},
      {"\xE1\x80", 0},
      {"\xF0\x90\x80\x80", 4},
      {"\xF0\x8F\x80\x80", 0},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xF4\x90\x80\x80", 0},
      {"\xF3\xBF\xBF", 0},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
  }
}

// After Key, afterKey_ suppresses the comma the next value would otherwise write. Members keep the
// order they were added in, so "b" stays before "a".
TEST(JsonWriterTest, CompactMembersInOrder) {
  Writer writer;
  writer.BeginObject()
      .Key("b").Int(-1)
      .Key("a").Bool(true)
      .Key("list").BeginArray().String("x").Null().BeginObject().EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("nested").BeginObject().Key("k").Bool(false).Key("<").String("&").EndObject()
      .EndObject();
  EXPECT_EQ(writer.Take(),
            R"({"b":-1,"a":true,"list":["x",null,{}],"empty":[],)"
            R"("nested":{"k":false,"\u003c":"\u0026"}})");
}

// The int64 extremes check that Int writes every digit and, for the minimum, the sign.
TEST(JsonWriterTest, IntegersInDecimal) {
  struct Case {
    int64_t value;
    std::string_view json;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Writer().Int(c.value).Take(), c.json);
  }
}

// The stack works like this: BeginArray pushes false, and Int(1) sets it to true without a comma.
// Int(2) and the inner BeginArray each write one comma. Each EndArray pops one entry, so the inner
// array's flag never touches the outer one.
TEST(JsonWriterTest, TopLevelValuesWithoutSeparators) {
  EXPECT_EQ(Writer().BeginArray().Int(1).Int(2).BeginArray().Int(3).EndArray().EndArray().Take(),
            "[1,2,[3]]");
  // With no container open, BeforeValue returns early, so a bare top-level value gets no
  // separator.
  EXPECT_EQ(Writer().Null().Take(), "null");
  EXPECT_EQ(Writer().String("\xE2\x80\xA8").Take(), R"("\u2028")");
}

// A small record to drive the reader: one text, one boolean, one object.
struct Sample {
  std::string name;
  bool flag = false;
  std::string inner;
};

// The field tables are local arrays pointing into sample, so they stay valid for the whole
// DecodeObject call. sample is returned only after decoding has written into it.
Result<Sample> DecodeSample(std::string_view body) {
  Sample sample;
  const Field inner[] = {{"inner", &sample.inner}};
  const Field fields[] = {{"name", &sample.name}, {"flag", &sample.flag}, {"obj", Fields(inner)}};
  if (auto decoded = DecodeObject(body, fields); !decoded) return Err(decoded.error());
  return sample;
}

TEST(JsonReaderTest, TextAfterRewritingInvalidInput) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view text;
  } cases[] = {
      {"plain", R"({"name":"abc"})", "abc"},
      {"escapes", R"({"name":"a\"\\\/\b\f\n\r\t\u00e9\u0000z"})", "a\"\\/\b\f\n\r\t\xC3\xA9\0z"sv},
      {"surrogate pair", R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"upper-case hex pair", R"({"name":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"({"name":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", R"({"name":"\udc00"})", "\xEF\xBF\xBD"},
      {"high surrogate before a plain escape", R"({"name":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
      {"two high surrogates", R"({"name":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"invalid byte in text", "{\"name\":\"a\xFFz\"}", "a\xEF\xBF\xBDz"},
      {"encoded surrogate in text", "{\"name\":\"\xED\xA0\x80\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw non-ASCII kept", "{\"name\":\"\xE6\x9D\xB1\"}", "\xE6\x9D\xB1"},
      {"invalid byte in an unknown key", "{\"\xFF\":1,\"name\":\"n\"}", "n"},
      {"huge number skipped", R"({"x":1e999,"name":"n"})", "n"},
      {"long integer skipped", R"({"x":-123456789012345678901234567890.5e-3,"name":"n"})", "n"},
      {"numbers in skipped arrays", R"({"x":[0,-0,1.5,2E+3,-4e-2],"name":"n"})", "n"},
      {"digits inside text untouched", R"({"name":"1e999 -0 01"})", "1e999 -0 01"},
  };
  for (const auto& c : cases) {
    auto sample = DecodeSample(c.body);
    // ASSERT ends the test here, because the next line dereferences sample.
    ASSERT_TRUE(sample.has_value()) << c.name << ": " << sample.error();
    EXPECT_EQ(sample->name, c.text) << c.name;
  }
}

// Every row must still fail after normalizing. Incomplete number runs are copied whole, so "1-2",
// "01" and "1e999." reach the parser as written. The byte order mark is refused before normalizing
// starts.
TEST(JsonReaderTest, MalformedInputStillFails) {
  struct Case {
    std::string_view name;
    std::string_view body;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \t\r\n"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"leading zero", R"({"x":01})"},
      {"negative leading zero", R"({"x":-01})"},
      {"fraction without digits", R"({"x":1.})"},
      {"two fractions", R"({"x":1.5.3})"},
      {"exponent without digits", R"({"x":1e})"},
      {"exponent sign only", R"({"x":1e+})"},
      {"bare minus", R"({"x":-})"},
      {"plus sign", R"({"x":+1})"},
      {"two numbers", R"({"x":1-2})"},
      {"huge number then junk", R"({"x":1e999.})"},
      {"raw control byte in text", "{\"name\":\"a\x01\"}"},
      {"raw line feed in text", "{\"name\":\"a\n\"}"},
      {"unknown escape", R"({"name":"\q"})"},
      {"short unicode escape", R"({"name":"\u12"})"},
      {"non-hex unicode escape", R"({"name":"\u12g4"})"},
      {"invalid byte outside text", "{\xFF}"},
      {"unterminated text", R"({"name":"abc)"},
      {"backslash at the end", R"({"name":"abc\)"},
      {"single quotes", "{'name':'a'}"},
      {"trailing comma", R"({"name":"a",})"},
      {"comment", R"({/* c */"name":"a"})"},
      {"missing colon", R"({"name" "a"})"},
      {"bare word", "name"},
      {"truncated literal", "nul"},
      {"truncated object", R"({"name":"a")"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeSample(c.body).has_value()) << c.name;
  }
}

// Unknown members are skipped rather than rejected, so every row decodes. A key that does not fold
// onto "name" simply leaves sample.name at its empty default.
TEST(JsonReaderTest, KeysFoldOntoFieldNames) {
  struct Case {
    std::string_view key;
    bool matches;
  } cases[] = {
      {"name", true},
      {"NAME", true},
      {"nAmE", true},
      {"nam", false},
      {"names", false},
      {"na me", false},
      {"", false},
      {"n\xC3\xA1me", false},
  };
  for (const auto& c : cases) {
    std::string body = "{\"" + std::string(c.key) + "\":\"v\"}";
    auto sample = DecodeSample(body);
    ASSERT_TRUE(sample.has_value()) << c.key;
    EXPECT_EQ(sample->name, c.matches ? "v" : "") << c.key;
  }
}

// Each sequence is consumed whole where the field name wants 's' or 'k', so "status" matches with
// the sequence at both its first and last letter.
TEST(JsonReaderTest, LongSAndKelvinSignFoldOntoAsciiLetters) {
  // U+017F folds to 's', U+212A to 'k'; nothing else non-ASCII folds to ASCII.
  Sample sample;
  const Field fields[] = {{"status", &sample.name}, {"kind", &sample.inner}};
  ASSERT_TRUE(DecodeObject("{\"\xC5\xBFtatu\xC5\xBF\":\"s\",\"\xE2\x84\xAAind\":\"k\"}", fields));
  EXPECT_EQ(sample.name, "s");
  EXPECT_EQ(sample.inner, "k");
}

TEST(JsonReaderTest, ExactKeyPreferredOverFoldedOne) {
  // Two fields whose names differ only in case: each key goes to its own.
  std::string lower, upper;
  const Field fields[] = {{"id", &lower}, {"ID", &upper}};
  // FindField makes an exact pass over all fields before the folding pass. So "ID" lands in upper,
  // although it would also fold onto "id".
  ASSERT_TRUE(DecodeObject(R"({"ID":"u","id":"l"})", fields));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
}

// The outer object is one frame and the depth-1 arrays are the rest, so Nested(n) opens exactly n
// frames. The arrays sit under the unknown key "x" and are skipped.
std::string Nested(size_t depth) {
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         ",\"name\":\"n\"}";
}

// Push refuses a new frame once kMaxNestingDepth frames are open. So 10000 frames, the outer
// object included, decode, and 10001 fail.
TEST(JsonReaderTest, NestingLimitCountsTheOuterObject) {
  auto deepest = DecodeSample(Nested(kMaxNestingDepth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(deepest->name, "n");
  EXPECT_FALSE(DecodeSample(Nested(kMaxNestingDepth + 1)).has_value());
}

}  // namespace
}  // namespace lumivar::json
