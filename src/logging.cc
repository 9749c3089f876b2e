#include "logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lumivar {
namespace {

constexpr std::string_view kLogLocation = "/var/log/lumivar.log";

const auto kProcessStart = std::chrono::steady_clock::now();

// Lower-cased text of an errno value, as the platform's errors read.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<size_t> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write: " + ErrnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < data.size()) return Err("short write");
  return done;
}

class FdOutput : public LogOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view line) override { return WriteAll(fd_, line); }

 private:
  int fd_;
};

// Each line goes to standard output first; only a complete write there lets
// it go on to the log file.
class TeeOutput : public LogOutput {
 public:
  TeeOutput(int first, int second) : first_(first), second_(second) {}
  Result<size_t> Write(std::string_view line) override {
    auto n = WriteAll(first_, line);
    if (!n) return n;
    return WriteAll(second_, line);
  }

 private:
  int first_;
  int second_;
};

bool NeedsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string KeyValue(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += NeedsQuoting(value) ? Quote(value) : std::string(value);
  return out;
}

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[40];
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

// The logger's own text form, used until InitLogging installs the program's
// Formatter: key=value pairs, or a coloured line on a terminal.
Result<std::string> DefaultFormat(const Entry& entry) {
  if (::isatty(STDERR_FILENO)) {
    std::string word(LevelWord(entry.level));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    word = word.substr(0, 4);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - kProcessStart)
                       .count();
    std::string message = entry.message;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (message.size() < 44) message.append(44 - message.size(), ' ');
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%04lld]", static_cast<long long>(seconds));
    return "\x1b[31m" + word + "\x1b[0m" + stamp + " " + message + " \n";
  }
  return KeyValue("time", Rfc3339Now()) + " " + KeyValue("level", LevelWord(entry.level)) + " " +
         KeyValue("msg", entry.message) + "\n";
}

}  // namespace

std::string_view LevelWord(int level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kWords[level];
}

Result<std::string> Formatter::Format(const Entry& entry) const {
  std::string line = "[";
  line += LevelWord(entry.level);
  line += "] ";
  line += entry.message;
  line += '\n';
  return line;
}

Logger::Logger() { Reset(); }

void Logger::Reset() {
  threshold_.store(kInfo);
  formatter_ = DefaultFormat;
  output_ = std::make_unique<FdOutput>(STDERR_FILENO);
  exit_ = [](int status) { std::_Exit(status); };
}

void Logger::Log(int level, std::string message) {
  if (level > threshold_.load()) return;
  auto line = formatter_(Entry{level, std::move(message)});
  if (!line) return;
  if (auto written = output_->Write(*line); !written) {
    std::string report = "Failed to write to log, " + written.error() + "\n";
    (void)WriteAll(STDERR_FILENO, report);
  }
}

void Logger::Fatal(std::string message) {
  Log(kFatal, std::move(message));
  exit_(1);
  std::_Exit(1);  // an exit handler must not return
}

Logger& GetLogger() {
  static Logger logger;
  return logger;
}

Result<std::string> GetLogLocation() { return std::string(kLogLocation); }

std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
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
  if (!location) Fatalf("Logging - %s", location.error());
  InitLoggingAt(*location, verbose, quiet);
}

void InitLoggingAt(const std::string& path, bool verbose, bool quiet) {
  // Never follow a link planted at the log path: root must not truncate or
  // create whatever file it points to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) Fatalf("Logging - %s", "open " + path + ": " + ErrnoText(errno));
  Logger& logger = GetLogger();
  logger.SetThreshold(verbose ? kDebug : kInfo);
  logger.SetFormatter([](const Entry& entry) { return Formatter{}.Format(entry); });
  if (quiet) {
    logger.SetOutput(std::make_unique<FdOutput>(fd));
  } else {
    logger.SetOutput(std::make_unique<TeeOutput>(STDOUT_FILENO, fd));
  }
}

}  // namespace lumivar
