// The response decoders must never crash, must give the same answer twice,
// must accept every body a strict parser accepts as far as syntax goes, and
// must read back whatever the writer wrote.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "json.h"
#include "wazuh.h"

namespace {

using fuzzcheck::Check;

auto Flatten(const lumivar::Agent& a) {
  const auto& d = a.Data;
  return std::tie(d.Id, d.Status, d.KestrowEnabled, d.UserId, d.LinkingKey, d.CreatedAt,
                  d.UpdatedAt);
}

auto Flatten(const lumivar::RegisterAgentResponse& r) {
  return std::tie(r.Data.Id, r.Meta.Location);
}

template <class T>
bool Same(const lumivar::Result<T>& a, const lumivar::Result<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? Flatten(*a) == Flatten(*b) : a.error() == b.error();
}

template <class T>
bool SyntaxAccepted(const lumivar::Result<T>& r) {
  return r.has_value() || !std::string_view(r.error()).starts_with("invalid JSON");
}

// Round trip: a record written with random key case and unknown members in
// between decodes to the texts as written, invalid bytes as U+FFFD.
void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  static constexpr std::string_view kTextKeys[] = {"id", "status", "user_id", "linking_key",
                                                   "created_at", "updated_at"};
  lumivar::json::Writer writer;
  writer.BeginObject().Key("data").BeginObject();
  std::string texts[std::size(kTextKeys)];
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    std::string key(kTextKeys[i]);
    for (char& c : key) {
      if (fdp.ConsumeBool() && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // No field name starts with x, so these are always skipped.
    if (fdp.ConsumeBool()) writer.Key("x" + fdp.ConsumeRandomLengthString(16)).String("skipped");
    texts[i] = fdp.ConsumeRandomLengthString(64);
    writer.Key(key).String(texts[i]);
  }
  bool flag = fdp.ConsumeBool();
  writer.Key("KESTROW_enabled").Bool(flag).EndObject().EndObject();

  auto agent = lumivar::DecodeAgent(writer.Text());
  Check(agent.has_value(), "written record does not decode");
  const std::string* fields[] = {&agent->Data.Id,         &agent->Data.Status,
                                 &agent->Data.UserId,     &agent->Data.LinkingKey,
                                 &agent->Data.CreatedAt,  &agent->Data.UpdatedAt};
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    Check(*fields[i] == fuzzcheck::Sanitized(texts[i]), "text changed on the way");
  }
  Check(agent->Data.KestrowEnabled == flag, "boolean changed on the way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto agent = lumivar::DecodeAgent(body);
  Check(Same(agent, lumivar::DecodeAgent(body)), "agent decoded differently twice");
  auto response = lumivar::DecodeRegisterAgentResponse(body);
  Check(Same(response, lumivar::DecodeRegisterAgentResponse(body)),
        "registration decoded differently twice");

  // A body that is one valid JSON document must not be rejected for syntax.
  if (!body.starts_with("\xEF\xBB\xBF")) {
    auto dom = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!dom.is_discarded()) {
      Check(SyntaxAccepted(agent), "valid JSON rejected as agent");
      Check(SyntaxAccepted(response), "valid JSON rejected as registration");
    }
  }

  RoundTrip(data, size);
  return 0;
}
