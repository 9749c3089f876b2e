// Fakes and fixtures shared by the unit tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace lumivar::testing {

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Writes content to name (created or replaced) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);

// Points one of the process's own descriptors at a file for its lifetime.
class RedirectFd {
 public:
  RedirectFd(int fd, const std::string& path);
  ~RedirectFd();
  RedirectFd(const RedirectFd&) = delete;
  RedirectFd& operator=(const RedirectFd&) = delete;

 private:
  int fd_;
  int saved_;
};

// Thrown by the logger's exit handler installed by CaptureLog, so a test can
// observe a fatal exit without ending the test process.
struct FatalExit {
  int status;
};

// Captures every logged line in memory at debug level; restores the logger
// when it goes out of scope. Fatal lines throw FatalExit.
class CaptureLog {
 public:
  explicit CaptureLog(int threshold = 5);
  ~CaptureLog();
  const std::string& text() const;

 private:
  std::shared_ptr<std::string> text_;
};

}  // namespace lumivar::testing
