// The option parser must never crash and must give the same answer twice for
// any argument list; the value parsers must read back what they accept.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "main.h"
#include "options.h"

namespace {

using fuzzcheck::Check;

// Arguments are separated by NUL bytes, like a process's argv.
constexpr size_t kMaxArguments = 64;

// Splits at every NUL; the last piece is whatever follows the final NUL. An empty input gives one
// empty argument, and "a\0b\0" gives "a", "b", "". After 64 pieces the rest of the input is
// dropped.
std::vector<std::string> SplitArguments(std::string_view input) {
  std::vector<std::string> args;
  while (args.size() < kMaxArguments) {
    size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return args;
}

// One parse's result plus everything it printed, so two parses are compared with their messages
// too.
struct Run {
  lumivar::ParsedCommandLine parsed;
  std::string out;
  std::string err;
};

Run Parse(const std::vector<std::string>& args) {
  Run run;
  // Both callbacks append into run, so anything the parser writes to its two streams becomes part
  // of the comparison.
  run.parsed = lumivar::ParseCommandLine(
      args, [&](std::string_view t) { run.out += t; }, [&](std::string_view t) { run.err += t; });
  return run;
}

// Ties references to the status, every CommandLine field and both texts, so one == compares them
// all; the tuple refers into r and must not outlive it.
auto Flatten(const Run& r) {
  const lumivar::CommandLine& v = r.parsed.values;
  return std::tie(r.parsed.status, v.token, v.type, v.sid, v.kestrow, v.name, v.action, v.nerrow,
                  v.quiet, v.helper, v.freemium, r.out, r.err);
}

// A number ParseIntValue accepts must parse back from its decimal form, and a flag ParseBoolValue
// accepts must parse back from "true" or "false". QuoteText must wrap any text in double quotes
// and leave no byte below 0x20 and no DEL.
void CheckValueParsers(std::string_view text) {
  if (auto value = lumivar::ParseIntValue(text)) {
    auto again = lumivar::ParseIntValue(std::to_string(*value));
    Check(again.has_value() && *again == *value, "integer does not read back");
  }
  if (auto flag = lumivar::ParseBoolValue(text)) {
    auto again = lumivar::ParseBoolValue(*flag ? "true" : "false");
    Check(again.has_value() && *again == *flag, "boolean does not read back");
  }
  std::string quoted = lumivar::QuoteText(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quotes missing");
  for (char c : quoted) {
    Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "raw control byte quoted");
  }
}

// Hiding the token overwrites exactly the bytes of its value with 'x' and
// keeps every argument's length; the last value hidden is the token parsed.
void CheckHiding(const std::vector<std::string>& args, const lumivar::ParsedCommandLine& parsed) {
  // The copies receive the writes, while args keeps the original bytes; argv points into the
  // copies the way a process's argv does.
  std::vector<std::string> hidden = args;
  std::vector<char*> argv;
  for (std::string& arg : hidden) argv.push_back(arg.data());
  lumivar::HideOptionValues(argv, parsed.occurrences, "token");

  // from[i] is the smallest offset where a token value starts in argument i, or npos when there is
  // none. Every byte before it must be unchanged and every byte after it must be 'x'.
  std::vector<size_t> from(args.size(), std::string::npos);
  std::string lastValue;
  bool sawToken = false;
  for (const auto& occurrence : parsed.occurrences) {
    Check(occurrence.argument < args.size(), "occurrence outside the argument list");
    if (occurrence.name != "token") continue;
    const std::string& arg = args[occurrence.argument];
    // The offset is clamped to the argument's length, so substr and compare stay in range.
    size_t offset = std::min(occurrence.offset, arg.size());
    from[occurrence.argument] = std::min(from[occurrence.argument], offset);
    // Occurrences are visited in order, so this ends as the value of the last token occurrence.
    lastValue = arg.substr(offset);
    sawToken = true;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // strlen stops at the first NUL, so this also catches a NUL written into an argument.
    Check(strlen(hidden[i].c_str()) == args[i].size(), "hiding changed a length");
    size_t start = std::min(from[i], args[i].size());
    Check(hidden[i].compare(0, start, args[i], 0, start) == 0, "hiding changed other bytes");
    // For an argument with no token, start is its length and the check passes trivially.
    Check(hidden[i].find_first_not_of('x', start) == std::string::npos, "value not hidden");
  }
  // Only a successful parse promises a token value to compare.
  if (parsed.status == lumivar::ParseStatus::kOk && sawToken) {
    Check(lastValue == parsed.values.token, "hidden bytes are not the token");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto args = SplitArguments(input);
  Run first = Parse(args);
  Run second = Parse(args);
  Check(Flatten(first) == Flatten(second), "parsed differently twice");
  CheckHiding(args, first.parsed);
  CheckValueParsers(input);
  return 0;
}
