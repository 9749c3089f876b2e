#include "json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace lumivar::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

unsigned char ByteAt(std::string_view text, size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

bool InRange(std::string_view text, size_t pos, unsigned char low, unsigned char high) {
  if (pos >= text.size()) return false;
  unsigned char b = ByteAt(text, pos);
  return b >= low && b <= high;
}

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

// The escape of an ASCII byte, or empty when it is written as it is.
std::string_view AsciiEscape(unsigned char b) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

// Characters that need a \u escape although they could travel raw: control
// bytes, and the three that matter when JSON ends up inside HTML.
bool NeedsUnicodeEscape(unsigned char b) { return b < 0x20 || b == '<' || b == '>' || b == '&'; }

// U+2028 and U+2029 end lines in JavaScript, so they never travel raw.
bool IsJsLineSeparator(std::string_view text, size_t pos) {
  return ByteAt(text, pos) == 0xE2 && ByteAt(text, pos + 1) == 0x80 &&
         (ByteAt(text, pos + 2) == 0xA8 || ByteAt(text, pos + 2) == 0xA9);
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  unsigned char b = ByteAt(text, pos);
  if (b < 0x80) return 1;
  // Ranges of the second byte that rule out overlong forms, surrogates and
  // code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  size_t length = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (!InRange(text, pos + 1, low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!InRange(text, pos + i, 0x80, 0xBF)) return 0;
  }
  return length;
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = ByteAt(text, pos);
    if (b < 0x80) {
      if (auto escape = AsciiEscape(b); !escape.empty()) {
        out += escape;
      } else if (NeedsUnicodeEscape(b)) {
        AppendUnicodeEscape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++pos;
      continue;
    }
    size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      out += kReplacementEscape;
      ++pos;
    } else if (IsJsLineSeparator(text, pos)) {
      AppendUnicodeEscape(out, ByteAt(text, pos + 2) == 0xA8 ? 0x2028 : 0x2029);
      pos += length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out += '"';
}

// ---- Writer ----------------------------------------------------------------

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMember_.empty()) return;
  if (hasMember_.back()) out_ += ',';
  hasMember_.back() = true;
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  hasMember_.push_back(false);
}

void Writer::Close(char bracket) {
  out_ += bracket;
  if (!hasMember_.empty()) hasMember_.pop_back();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// ---- Reading ---------------------------------------------------------------

namespace {

// The parser underneath is stricter than the JSON grammar in three places:
// it rejects invalid UTF-8 inside strings, escapes of unpaired surrogates, and
// numbers too large for a double. The records hold no numbers, and text
// fields take invalid characters as U+FFFD, so the body is first rewritten:
// inside strings each invalid byte and each unpaired surrogate escape becomes
// U+FFFD, and outside strings each well-formed number becomes 0. Everything
// else, malformed input included, is copied unchanged so that the parser
// still sees every syntax error.
class BodyNormalizer {
 public:
  explicit BodyNormalizer(std::string_view body) : in_(body) { out_.reserve(body.size()); }

  std::string Run() {
    while (pos_ < in_.size()) {
      if (inString_) {
        StringStep();
      } else {
        OutsideStep();
      }
    }
    return std::move(out_);
  }

 private:
  void Copy(size_t length) {
    out_.append(in_.substr(pos_, length));
    pos_ += length;
  }

  void OutsideStep() {
    char c = in_[pos_];
    if (c == '"') {
      inString_ = true;
      Copy(1);
      return;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      NumberStep();
      return;
    }
    Copy(1);
  }

  void NumberStep() {
    size_t length = NumberLength();
    if (length == 0) {
      Copy(1);
      return;
    }
    size_t end = pos_ + length;
    if (end < in_.size() && IsNumberByte(in_[end])) {
      // Not a complete number: copy the whole run of number bytes so that no
      // part of it is rewritten and the parser rejects it as it stands.
      while (end < in_.size() && IsNumberByte(in_[end])) ++end;
      Copy(end - pos_);
      return;
    }
    out_ += '0';
    pos_ = end;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsNumberByte(char c) {
    return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  }

  size_t DigitsFrom(size_t at) const {
    size_t n = 0;
    while (at + n < in_.size() && IsDigit(in_[at + n])) ++n;
    return n;
  }

  // Length of the longest well-formed number at pos_, or 0.
  size_t NumberLength() const {
    size_t at = pos_;
    if (in_[at] == '-') ++at;
    size_t digits = DigitsFrom(at);
    if (digits == 0) return 0;
    at += (in_[at] == '0') ? 1 : digits;
    if (at < in_.size() && in_[at] == '.') {
      size_t fraction = DigitsFrom(at + 1);
      if (fraction > 0) at += 1 + fraction;
    }
    if (at < in_.size() && (in_[at] == 'e' || in_[at] == 'E')) {
      size_t sign = (at + 1 < in_.size() && (in_[at + 1] == '+' || in_[at + 1] == '-')) ? 1 : 0;
      size_t exponent = DigitsFrom(at + 1 + sign);
      if (exponent > 0) at += 1 + sign + exponent;
    }
    return at - pos_;
  }

  void StringStep() {
    unsigned char b = ByteAt(in_, pos_);
    if (b == '"') {
      inString_ = false;
      Copy(1);
    } else if (b == '\\') {
      EscapeStep();
    } else if (b < 0x80) {
      Copy(1);
    } else if (size_t length = Utf8SequenceLength(in_, pos_); length > 0) {
      Copy(length);
    } else {
      out_ += kReplacementUtf8;
      ++pos_;
    }
  }

  // The code unit of a \uXXXX escape at at, or -1.
  long UnicodeEscapeAt(size_t at) const {
    constexpr size_t kEscapeLength = 6;
    if (at + kEscapeLength > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return -1;
    long value = 0;
    for (size_t i = at + 2; i < at + kEscapeLength; ++i) {
      char c = in_[i];
      int digit = IsDigit(c) ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  static bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
  static bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  void EscapeStep() {
    constexpr size_t kEscapeLength = 6;
    long unit = UnicodeEscapeAt(pos_);
    if (unit < 0) {
      // A short escape, or a malformed one the parser will reject.
      Copy(std::min<size_t>(2, in_.size() - pos_));
      return;
    }
    if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      Copy(kEscapeLength);
    } else if (IsHighSurrogate(unit) && IsLowSurrogate(UnicodeEscapeAt(pos_ + kEscapeLength))) {
      Copy(2 * kEscapeLength);
    } else {
      out_ += kReplacementEscape;
      pos_ += kEscapeLength;
    }
  }

  std::string_view in_;
  std::string out_;
  size_t pos_ = 0;
  bool inString_ = false;
};

// Compares a member key with a field name (lower-case ASCII) without regard
// to letter case. Besides ASCII letters, U+017F folds to 's' and the Kelvin
// sign U+212A to 'k', the only non-ASCII characters that fold onto ASCII.
bool KeyFoldsTo(std::string_view key, std::string_view name) {
  constexpr std::string_view kLongS = "\xC5\xBF";
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    if (want == 's' && key.substr(k).starts_with(kLongS)) {
      k += kLongS.size();
      continue;
    }
    if (want == 'k' && key.substr(k).starts_with(kKelvin)) {
      k += kKelvin.size();
      continue;
    }
    char c = key[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want) return false;
    ++k;
  }
  return k == key.size();
}

const Field* FindField(Fields fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (KeyFoldsTo(key, field.key)) return &field;
  }
  return nullptr;
}

// Receives the parser's events and stores each value in the field its key
// names. pending_ is the field the next value belongs to, or null when the
// value is skipped.
class FieldFiller {
 public:
  using json = nlohmann::json;

  explicit FieldFiller(Fields fields) : root_{"", fields}, pending_(&root_) {}

  const std::string& error() const { return error_; }

  bool null() {
    pending_ = nullptr;
    return true;
  }

  bool boolean(bool value) {
    if (!pending_) return true;
    bool* const* target = std::get_if<bool*>(&TakePending()->target);
    if (!target) return WrongType("a boolean");
    **target = value;
    return true;
  }

  bool number_integer(json::number_integer_t) { return Number(); }
  bool number_unsigned(json::number_unsigned_t) { return Number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return Number(); }

  bool string(json::string_t& value) {
    if (!pending_) return true;
    std::string* const* target = std::get_if<std::string*>(&TakePending()->target);
    if (!target) return WrongType("a string");
    **target = std::move(value);
    return true;
  }

  bool binary(json::binary_t&) { return Fail("unexpected binary value"); }

  bool start_object(size_t) {
    if (!pending_) return Push(Frame{{}, false});
    const Fields* fields = std::get_if<Fields>(&TakePending()->target);
    if (!fields) return WrongType("an object");
    return Push(Frame{*fields, true});
  }

  bool key(json::string_t& name) {
    const Frame& frame = frames_.back();
    pending_ = frame.known ? FindField(frame.fields, name) : nullptr;
    return true;
  }

  bool end_object() {
    frames_.pop_back();
    return true;
  }

  bool start_array(size_t) {
    if (pending_) return WrongType("an array");
    return Push(Frame{{}, false});
  }

  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
    return Fail(std::string("invalid JSON: ") + error.what());
  }

 private:
  struct Frame {
    Fields fields;
    bool known;  // false while skipping an unknown member's content
  };

  const Field* TakePending() { return std::exchange(pending_, nullptr); }

  bool Number() {
    if (!pending_) return true;
    TakePending();
    return WrongType("a number");
  }

  bool Push(Frame frame) {
    if (frames_.size() >= kMaxNestingDepth) return Fail("JSON nested too deeply");
    frames_.push_back(frame);
    return true;
  }

  bool WrongType(std::string_view what) {
    return Fail("cannot decode " + std::string(what) + " into a field of another type");
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Field root_;
  const Field* pending_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Result<> DecodeObject(std::string_view body, Fields fields) {
  // The parser would skip a byte order mark; it is not JSON white space.
  if (body.starts_with(kByteOrderMark)) return Err("invalid JSON: byte order mark");
  std::string text = BodyNormalizer(body).Run();
  FieldFiller filler(fields);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &filler,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& error) {
    return Err(std::string("invalid JSON: ") + error.what());
  }
  if (!ok) return Err(filler.error().empty() ? "invalid JSON" : filler.error());
  return {};
}

}  // namespace lumivar::json
