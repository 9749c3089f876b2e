/*
 * Provides fixtures for tests: a unique temporary folder that is deleted with its contents, a file
 * reader, a scoped redirection of a process descriptor, and a scoped capture of the global logger.
 * RedirectFd flushes both C++ and C streams before swapping the descriptor and again before
 * restoring it, so buffered output lands on the intended side. CaptureLog points the logger at an
 * in-memory string and makes fatal lines throw FatalExit; its destructor resets the logger, so
 * captures should not overlap.
 */
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging.h"

namespace lumivar::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and path_
  // receives the generated name.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = File(name);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

RedirectFd::RedirectFd(int fd, const std::string& path) : fd_(fd) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  saved_ = ::dup(fd);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, fd);
  ::close(file);
}

RedirectFd::~RedirectFd() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
}

namespace {

class MemoryOutput : public LogOutput {
 public:
  explicit MemoryOutput(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  Result<size_t> Write(std::string_view line) override {
    text_->append(line);
    return line.size();
  }

 private:
  std::shared_ptr<std::string> text_;
};

}  // namespace

// The string is shared with MemoryOutput, so text() stays readable even if the logger drops its
// output first.
CaptureLog::CaptureLog(int threshold) : text_(std::make_shared<std::string>()) {
  Logger& logger = GetLogger();
  logger.SetThreshold(threshold);
  logger.SetFormatter([](const Entry& entry) { return Formatter{}.Format(entry); });
  logger.SetOutput(std::make_unique<MemoryOutput>(text_));
  logger.SetExitHandler([](int status) { throw FatalExit{status}; });
}

CaptureLog::~CaptureLog() { GetLogger().Reset(); }

const std::string& CaptureLog::text() const { return *text_; }

}  // namespace lumivar::testing
