/*
 * Routes log lines from the process-wide Logger through a swappable formatter to an output that
 * writes to file descriptors, and sets up the log file that replaces the default standard-error
 * output. Log drops entries above the atomic threshold, formats what is left, and hands the line
 * to the output. A formatter or write failure is reported straight to standard error through
 * WriteFully, and the run goes on. Until InitLoggingAt runs, DefaultFormat renders a coloured
 * terminal line or a key=value line; after it, the bracketed Formatter is used and lines go to the
 * file alone, or to stdout and then the file.
 */
#include "logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "options.h"

namespace lumivar {
namespace {

// The fixed path GetLogLocation returns; nothing here looks it up or overrides it.
constexpr std::string_view kLogLocation = "/var/log/lumivar.log";
// Used only in error texts for the stdout half of the tee, giving for example "write /dev/stdout:
// broken pipe".
constexpr std::string_view kStdoutName = "/dev/stdout";

// The terminal form pads messages to this many characters.
constexpr size_t kTerminalMessageWidth = 44;
// And cuts the upper-cased level word to this many letters.
constexpr size_t kTerminalLevelLetters = 4;

// Taken during static initialisation on the monotonic clock, so terminal lines count seconds from
// about process start and ignore wall-clock changes.
const auto kProcessStart = std::chrono::steady_clock::now();

// Lower-cased text of an errno value, as the platform's errors read.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, so EPIPE reads "broken pipe" as the tests expect; an empty
  // text is returned unchanged.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// write(2) with SIGPIPE held back: a pending SIGPIPE raised by this write is
// consumed, so the caller sees EPIPE and decides what to do.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // With SIGPIPE blocked for this thread, a write to a pipe with no reader fails with EPIPE
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  // A SIGPIPE already pending before the write is not ours to consume, so it is left in place and
  // only one raised by this write is taken.
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  // Saved at once because the signal calls below may overwrite errno.
  const int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    // A zero timeout lets sigtimedwait take the pending SIGPIPE without blocking; the loop repeats
    // only when interrupted.
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  // The caller's mask is restored only after the signal is consumed; unblocking it while still
  // pending would deliver it and end the process.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return n;
}

// Does not own the descriptor and never closes it; the name only labels error texts.
class FdOutput : public LogOutput {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Write(std::string_view line) override {
    auto written = WriteFully(fd_, line);
    // Gives error texts of the form "write NAME: reason", for example "write /var/log/x.log:
    // broken pipe".
    if (!written) return Err("write " + name_ + ": " + written.error());
    return written;
  }

 private:
  int fd_;
  std::string name_;
};

class TeeOutput : public LogOutput {
 public:
  TeeOutput(std::unique_ptr<LogOutput> first, std::unique_ptr<LogOutput> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<size_t> Write(std::string_view line) override {
    auto written = first_->Write(line);
    // A failed first write returns before the second, so a line stdout refused never reaches the
    // file; on success the count reported is the second output's.
    if (!written) return written;
    return second_->Write(line);
  }

 private:
  std::unique_ptr<LogOutput> first_;
  std::unique_ptr<LogOutput> second_;
};

// Returns true at the first byte outside letters, digits and - . / @ ^ _ +, so spaces, '=',
// quotes, control bytes and any byte of 0x80 or above all force quoting; an empty value needs none
// and is written bare as msg=.
bool NeedsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string KeyValue(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += NeedsQuoting(value) ? QuoteText(value) : std::string(value);
  return out;
}

// Local time as 2006-01-02T15:04:05Z07:00 ("Z" for a zero offset).
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  // tm_gmtoff is the local offset east of UTC, in seconds.
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[40];
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // Worked example: 19800 seconds gives 19800/3600 = 5 hours and (19800%3600)/60 = 30 minutes, so
  // "+05:30"; -18000 gives "-05:00".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

// ANSI foreground codes: panic, fatal and error get 31, warning 33, debug and trace 37, and info
// or any out-of-range level 36.
int LevelColour(int level) {
  constexpr int kRed = 31, kYellow = 33, kBlue = 36, kGray = 37;
  switch (level) {
    case kPanic:
    case kFatal:
    case kError:
      return kRed;
    case kWarning:
      return kYellow;
    case kDebug:
    case kTrace:
      return kGray;
    default:
      return kBlue;
  }
}

// Builds ESC[COLOURm WORD ESC[0m [SSSS] message, space, line feed. The level word is upper-cased
// and cut to four letters (WARNING gives WARN, FATAL gives FATA), and seconds since kProcessStart
// are zero-padded to four digits. Messages shorter than 44 characters are padded with spaces;
// longer ones are left whole.
std::string TerminalLine(const Entry& entry) {
  std::string word(LevelWord(entry.level));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  word.resize(std::min(word.size(), kTerminalLevelLetters));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  kProcessStart)
                     .count();
  std::string message = entry.message;
  // Only one trailing line feed is removed, so the fixed " \n" ending does not leave a blank line.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // The width counts characters through RuneCount, not bytes; "warn" gets 44 - 4 = 40 spaces.
  size_t characters = RuneCount(message);
  if (characters < kTerminalMessageWidth) message.append(kTerminalMessageWidth - characters, ' ');
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", LevelColour(entry.level),
                word.c_str(), static_cast<long long>(seconds));
  return head + message + " \n";
}

}  // namespace

// Loops until every byte is taken. EINTR retries at the same offset, and any other error returns
// its lower-cased text. A zero-byte write is reported as "short write" instead of spinning. Empty
// data returns 0 without calling write.
Result<size_t> WriteFully(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = WriteWithoutSigpipe(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoText(errno));
    }
    if (n == 0) return Err("short write");
    done += static_cast<size_t>(n);
  }
  return done;
}

std::unique_ptr<LogOutput> MakeFdOutput(int fd, std::string name) {
  return std::make_unique<FdOutput>(fd, std::move(name));
}

std::unique_ptr<LogOutput> MakeTeeOutput(int first, std::string firstName, int second,
                                         std::string secondName) {
  return std::make_unique<TeeOutput>(MakeFdOutput(first, std::move(firstName)),
                                     MakeFdOutput(second, std::move(secondName)));
}

std::string_view LevelWord(int level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  // The index is valid because the Level values 0..6 match the array positions one for one.
  if (level < kPanic || level > kTrace) return "unknown";
  return kWords[level];
}

Result<std::string> DefaultFormat(const Entry& entry) {
  // The choice depends on whether standard error is a terminal, even when SetOutput has sent lines
  // somewhere else.
  if (::isatty(STDERR_FILENO)) return TerminalLine(entry);
  // The time value always gets quotes because its colons are not plain characters: time="...T...Z"
  // level=fatal msg=x.
  return KeyValue("time", Rfc3339Now()) + " " + KeyValue("level", LevelWord(entry.level)) + " " +
         KeyValue("msg", entry.message) + "\n";
}

// Never fails. The message is copied verbatim, so a trailing line feed yields a blank line and an
// out-of-range level prints [unknown].
Result<std::string> Formatter::Format(const Entry& entry) const {
  std::string line = "[";
  line += LevelWord(entry.level);
  line += "] ";
  line += entry.message;
  line += '\n';
  return line;
}

// Delegates to Reset, so a new logger and a reset one start in the same state.
Logger::Logger() { Reset(); }

void Logger::Reset() {
  threshold_.store(kInfo);
  formatter_ = DefaultFormat;
  output_ = MakeFdOutput(STDERR_FILENO, "/dev/stderr");
  // _Exit ends the process without running atexit handlers or flushing stdio.
  exit_ = [](int status) { std::_Exit(status); };
}

void Logger::Log(int level, std::string message) {
  // Filtering happens before formatting. Lower numbers are more severe, so debug (5) is dropped at
  // threshold info (4) while warning (3) passes.
  if (level > threshold_.load()) return;
  auto line = formatter_(Entry{level, std::move(message)});
  // Failures go straight to the standard-error descriptor, not through output_, and the result of
  // that write is ignored so logging can neither recurse nor stop the run.
  if (!line) {
    (void)WriteFully(STDERR_FILENO, "Failed to obtain reader, " + line.error() + "\n");
    return;
  }
  if (auto written = output_->Write(*line); !written) {
    (void)WriteFully(STDERR_FILENO, "Failed to write to log, " + written.error() + "\n");
  }
}

void Logger::Fatal(std::string message) {
  // Goes through the threshold like any entry, so the fatal line is written unless the threshold
  // is set below kFatal; the status passed to the handler is always 1.
  Log(kFatal, std::move(message));
  exit_(1);
  std::_Exit(1);  // an exit handler must not return
}

Logger& GetLogger() {
  // A function-local static, built on first call; C++ makes that initialisation thread-safe.
  static Logger logger;
  return logger;
}

Result<std::string> GetLogLocation() { return std::string(kLogLocation); }

// Walks the format byte by byte. Each '%' takes the next byte as its verb, and any verb other than
// '%' consumes the next argument as plain text, whatever the letter. Surplus arguments are
// dropped, and a '%' inside an argument is copied as is. For example, "%s then %s" with one
// argument gives "one then %!s(MISSING)".
std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != args.end()) {
      out += *next++;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

void InitLogging(bool verbose, bool quiet) {
  auto location = GetLogLocation();
  // Uses whatever formatter is installed at that moment, normally the default one.
  if (!location) Fatalf("Logging - %s", location.error());
  InitLoggingAt(*location, verbose, quiet);
}

// The file is opened before the logger is touched, so an open failure is reported in the default
// form with the logger unchanged. O_TRUNC empties an existing file but keeps its mode; 0666 less
// the umask applies only when the file is created. The descriptor stays open inside the output.
void InitLoggingAt(const std::string& path, bool verbose, bool quiet) {
  // Never follow a link planted at the log path: root must not truncate or
  // create whatever file it points to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Produces, for example, "Logging - open /path: no such file or directory".
  if (fd < 0) Fatalf("Logging - %s", "open " + path + ": " + ErrnoText(errno));
  Logger& logger = GetLogger();
  // Verbose lets debug through; trace stays filtered either way.
  logger.SetThreshold(verbose ? kDebug : kInfo);
  logger.SetFormatter([](const Entry& entry) { return Formatter{}.Format(entry); });
  // Quiet writes only to the file; otherwise each line goes to stdout first, and to the file only
  // when stdout took all of it.
  if (quiet) {
    logger.SetOutput(MakeFdOutput(fd, path));
  } else {
    logger.SetOutput(MakeTeeOutput(STDOUT_FILENO, std::string(kStdoutName), fd, path));
  }
}

}  // namespace lumivar
