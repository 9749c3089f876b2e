// Any bytes written as a JSON string must come back, through a strict
// parser, as the same text with each invalid UTF-8 byte replaced by U+FFFD;
// and the output must never carry the bytes the writer promises to escape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "json.h"

using fuzzcheck::Check;
using fuzzcheck::Sanitized;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted;
  lumivar::json::AppendString(quoted, input);

  for (char c : quoted) {
    Check(static_cast<uint8_t>(c) >= 0x20, "raw control byte in output");
    Check(c != '<' && c != '>' && c != '&', "raw HTML character in output");
  }
  Check(quoted.find("\xE2\x80\xA8") == std::string::npos &&
            quoted.find("\xE2\x80\xA9") == std::string::npos,
        "raw line or paragraph separator in output");

  auto parsed = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  Check(!parsed.is_discarded(), "output is not JSON");
  Check(parsed.is_string(), "output is not a JSON string");
  Check(parsed.get_ref<const std::string&>() == Sanitized(input), "text changed on the way");

  // The same text as key, value and list element of a compact object.
  int64_t number = 0;
  memcpy(&number, data, size < sizeof number ? size : sizeof number);
  lumivar::json::Writer writer;
  writer.BeginObject()
      .Key(input).String(input)
      .Key("n").Int(number)
      .Key("l").BeginArray().String(input).Bool(size % 2 == 0).Null().EndArray()
      .EndObject();
  auto object = nlohmann::json::parse(writer.Text(), nullptr, false);
  Check(!object.is_discarded() && object.is_object(), "object output is not JSON");
  std::string text = Sanitized(input);
  Check(object.size() == (text == "n" || text == "l" ? 2u : 3u), "wrong member count");
  Check(object["n"] == number || text == "n", "integer changed on the way");
  if (text != "l") {
    Check(object["l"].size() == 3 && object["l"][0] == text, "list changed on the way");
  }
  return 0;
}
