// JSON as the management API exchanges it: a compact writer with fixed
// escaping, and a reader that decodes one object into a table of fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace lumivar::json {

// ---- Writing ---------------------------------------------------------------

// Appends text as a quoted JSON string. Quote and backslash get a backslash;
// line feed, carriage return and tab are \n \r \t; other bytes below 0x20,
// '<', '>', '&', U+2028 and U+2029 are \u escapes with lower-case hex; each
// byte that does not belong to a valid UTF-8 sequence becomes \ufffd. All
// other characters are copied as their UTF-8 bytes.
void AppendString(std::string& out, std::string_view text);

// Builds compact JSON: no white space, members in the order they are added,
// commas placed automatically. The caller keeps the nesting balanced.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Bool(bool value);
  Writer& Int(int64_t value);
  Writer& Null();

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Writes the comma that separates this value from the previous one.
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
  // One entry per open object or array: true once it holds a member.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// ---- UTF-8 -----------------------------------------------------------------

// Length of the valid UTF-8 sequence that starts at text[pos], or 0 when the
// byte there starts no valid sequence (stray continuation byte, overlong
// form, encoded surrogate, code point above U+10FFFF, truncated sequence).
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// ---- Reading ---------------------------------------------------------------

// Deepest nesting of objects and arrays a body may have.
inline constexpr size_t kMaxNestingDepth = 10000;

struct Field;
using Fields = std::span<const Field>;

// One member of an object as the reader fills it: a text, a boolean, or a
// nested object with its own fields.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, Fields> target;
};

// Decodes the first JSON value of body into fields. White space before the
// value is skipped and anything after it is ignored. Keys match exactly, else
// without regard to letter case; unknown members are skipped; a repeated key's
// later value wins; null leaves a field as it is, and a body of null decodes to
// nothing. Fails on a value of the wrong type for its field, on an empty or
// malformed body, and on JSON that ends early.
Result<> DecodeObject(std::string_view body, Fields fields);

}  // namespace lumivar::json
