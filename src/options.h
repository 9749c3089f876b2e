// A small command-line option parser: text, signed 64-bit integer and yes/no
// options, written with one or two leading dashes, with a replaceable usage
// hook and a printed option listing. Its error texts and its listing are
// part of what the operator sees, so they are kept byte for byte stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumivar {

// Exit status of a run that ended at an option error or a help request.
inline constexpr int kUsageExitStatus = 2;

enum class ParseStatus {
  kOk,     // every option was read; the run goes on
  kHelp,   // -h or -help: the usage hook ran, nothing else was written
  kError,  // an error line and the usage hook were written
};

// Where the value of one option given on the command line sits in the
// argument list, so that callers can overwrite secrets in place.
struct OptionOccurrence {
  std::string name;
  size_t argument = 0;  // index into the parsed argument list
  size_t offset = 0;    // first byte of the value within that argument
};

class OptionSet {
 public:
  using Sink = std::function<void(std::string_view)>;

  // errors receives the error lines and the option listing.
  explicit OptionSet(Sink errors);

  // Each definition stores its default in *target at once; parsing writes
  // the given values there.
  void Text(std::string* target, std::string name, std::string defaultValue, std::string help);
  void Int(int64_t* target, std::string name, int64_t defaultValue, std::string help);
  void Bool(bool* target, std::string name, bool defaultValue, std::string help);

  // Called after every error line and for a help request.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (the arguments after the program name). Stops at the first
  // argument that is no option, or after "--".
  ParseStatus Parse(const std::vector<std::string>& args);

  // Every option given, in command-line order (only meaningful after kOk).
  const std::vector<OptionOccurrence>& Occurrences() const { return occurrences_; }
  // The arguments left after the options.
  const std::vector<std::string>& Remaining() const { return remaining_; }

  // The listing of all options, sorted by name.
  std::string Listing() const;
  void PrintListing() const { errors_(Listing()); }

 private:
  enum class Kind { kText, kInt, kBool };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;  // the default as the listing prints it
    bool defaultIsZero;
    std::string* text = nullptr;
    int64_t* integer = nullptr;
    bool* flag = nullptr;
  };

  Option* Find(std::string_view name);
  void Define(Option option);
  // Handles args[index]; false once parsing is over. Sets status_ on failure.
  bool ParseOne(const std::vector<std::string>& args, size_t& index);
  bool SetFlag(Option& option, std::optional<std::string_view> joined);
  bool SetValued(Option& option, std::optional<std::string_view> joined,
                 const std::vector<std::string>& args, size_t& index, OptionOccurrence& occurrence);
  bool Fail(const std::string& line);

  Sink errors_;
  std::function<void()> usage_;
  std::vector<Option> options_;
  std::vector<OptionOccurrence> occurrences_;
  std::vector<std::string> remaining_;
  ParseStatus status_ = ParseStatus::kOk;
};

// Reasons for rejected values.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

// "1", "t", "T", "true", "TRUE", "True" and their "no" counterparts.
Result<bool> ParseBoolValue(std::string_view text);
// A signed 64-bit integer: optional sign; decimal, 0x hexadecimal, 0o or
// leading-0 octal, 0b binary; "_" allowed between digits.
Result<int64_t> ParseIntValue(std::string_view text);

// One decoded UTF-8 character: an invalid or cut sequence decodes as
// U+FFFD with width 1.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
inline constexpr char32_t kRuneError = 0xFFFD;
DecodedRune DecodeRune(std::string_view text);
// The last character of text, with the same rules.
DecodedRune DecodeLastRune(std::string_view text);
// Number of characters, an invalid byte counting as one.
size_t RuneCount(std::string_view text);

// A printable character: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrintableRune(char32_t rune);

// text in double quotes: quote and backslash escaped, \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes and invalid UTF-8 bytes,
// \uNNNN / \UNNNNNNNN for other unprintable characters, printable ones kept.
std::string QuoteText(std::string_view text);

// Overwrites, in place, the value bytes of every occurrence of option name
// with 'x', keeping each argument's length. args is the argument list that
// was parsed (the process's argv after the program name).
void HideOptionValues(std::span<char*> args, const std::vector<OptionOccurrence>& occurrences,
                      std::string_view name);

}  // namespace lumivar
