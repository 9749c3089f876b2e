// The process-wide logger: levels, line formatter, output and fatal exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "result.h"

namespace lumivar {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" ... "trace"; "unknown" outside 0..6.
std::string_view LevelWord(int level);

struct Entry {
  int level = kInfo;
  std::string message;
};

// The program's line formatter: "[level] message\n".
struct Formatter {
  Result<std::string> Format(const Entry& entry) const;
};

// Where formatted lines go. Write returns the number of bytes taken, or an
// error text when the write failed.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual Result<size_t> Write(std::string_view line) = 0;
};

class Logger {
 public:
  using LineFormatter = std::function<Result<std::string>(const Entry&)>;
  using ExitHandler = std::function<void(int status)>;

  Logger();

  void SetThreshold(int level) { threshold_.store(level); }
  int Threshold() const { return threshold_.load(); }
  void SetFormatter(LineFormatter formatter) { formatter_ = std::move(formatter); }
  void SetOutput(std::unique_ptr<LogOutput> output) { output_ = std::move(output); }
  // Replaced by tests; the default ends the process at once with _exit.
  void SetExitHandler(ExitHandler handler) { exit_ = std::move(handler); }
  // Back to the state before InitLogging: info, default text form, stderr.
  void Reset();

  // Writes the entry when its level passes the threshold. A failed write is
  // reported on standard error and the run goes on.
  void Log(int level, std::string message);
  [[noreturn]] void Fatal(std::string message);

 private:
  std::atomic<int> threshold_{kInfo};
  LineFormatter formatter_;
  std::unique_ptr<LogOutput> output_;
  ExitHandler exit_;
};

// Writes all of data to fd, retrying short writes. A closed reader yields an
// EPIPE error here instead of a SIGPIPE that would end the process.
Result<size_t> WriteFully(int fd, std::string_view data);

// Outputs over file descriptors; name is used in error texts
// ("write NAME: reason"). The descriptors stay open.
std::unique_ptr<LogOutput> MakeFdOutput(int fd, std::string name);
// Each line goes to first; only when that write took all of it does it go
// on to second.
std::unique_ptr<LogOutput> MakeTeeOutput(int first, std::string firstName, int second,
                                         std::string secondName);

// The logger's own text form, used until InitLogging installs Formatter:
// key=value pairs, or a coloured line when standard error is a terminal.
Result<std::string> DefaultFormat(const Entry& entry);

// The one logger of the process.
Logger& GetLogger();

// Always "/var/log/lumivar.log" and no error.
Result<std::string> GetLogLocation();

// Opens (creates 0666 & ~umask, truncates) the log file and configures the
// logger; ends the process with the "Logging - %s" fatal line when the file
// cannot be opened.
void InitLogging(bool verbose, bool quiet);
// The same with the log file path given (tests).
void InitLoggingAt(const std::string& path, bool verbose, bool quiet);

// printf-style message building: "%s" and "%v" both print the plain text of
// the next argument, "%%" prints "%". Arguments are anything ToText accepts.
// A verb without an argument prints "%!v(MISSING)", a lone "%" at the end
// "%!(NOVERB)".
std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args);

inline std::string_view ToText(std::string_view s) { return s; }
inline std::string_view ToText(const std::string& s) { return s; }
inline std::string_view ToText(const char* s) { return s; }
// clang-format off
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string ToText(T v) {
  return std::to_string(v);
}
// clang-format on
inline std::string_view ToText(bool v) { return v ? "true" : "false"; }

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatMessage(format, {});
  } else {
    auto hold = std::make_tuple(std::string(ToText(args))...);
    return std::apply(
        [&](const auto&... s) { return FormatMessage(format, {std::string_view(s)...}); }, hold);
  }
}

template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  if (GetLogger().Threshold() >= kInfo) GetLogger().Log(kInfo, Sprintf(format, args...));
}

template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (GetLogger().Threshold() >= kDebug) GetLogger().Log(kDebug, Sprintf(format, args...));
}

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  GetLogger().Fatal(Sprintf(format, args...));
}

}  // namespace lumivar
