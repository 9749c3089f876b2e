#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace lumivar {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Descriptors below this one are the child's standard streams.
constexpr int kFirstFreeFd = 3;
constexpr const char* kNullDevice = "/dev/null";
constexpr int kInstallerStderr = STDERR_FILENO;

// Lower-case names of the Linux signals 1..31, as error texts show them.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

ProcessRunner* g_runner = nullptr;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// When the installer runs with a standard stream closed, a new descriptor can
// land on 0, 1 or 2 and be clobbered by the child's own redirections; such a
// descriptor is moved above them. The result is always close-on-exec.
Result<Fd> AboveStandardStreams(int fd, const char* what) {
  if (fd < 0) return Err(std::string(what) + ": " + SystemErrorText(errno));
  if (fd >= kFirstFreeFd) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Err(std::string(what) + ": " + SystemErrorText(err));
  return Fd(moved);
}

Result<Fd> OpenNullDevice() {
  return AboveStandardStreams(::open(kNullDevice, O_RDWR | O_CLOEXEC), "open /dev/null");
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err("pipe: " + SystemErrorText(errno));
  auto read = AboveStandardStreams(fds[0], "pipe");
  auto write = AboveStandardStreams(fds[1], "pipe");
  if (!read) return Err(read.error());
  if (!write) return Err(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A program name without "/" is searched in PATH, an empty entry meaning the
// working folder. A match relative to the working folder is refused: a tool
// must never be picked up from wherever the installer happens to run.
Result<std::string> LookPath(const std::string& program) {
  if (program.empty()) return Err("exec: no command");
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string list = env != nullptr ? env : "";
  size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    std::string candidate = dir.empty() || dir == "." ? program : dir + "/" + program;
    if (IsExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return Err("exec: \"" + program +
                   "\": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    start = end + 1;
  }
  return Err("exec: \"" + program + "\": executable file not found in $PATH");
}

// The parent's ends of the child's streams, and the descriptors the child
// receives as 0, 1 and 2.
struct ChildStreams {
  Fd nullDevice;
  Pipe in;
  Pipe out;
  Pipe err;
  int childIn = -1;
  int childOut = -1;
  int childErr = -1;
};

Result<int> OutputSource(OutputMode mode, ChildStreams& streams, Pipe& pipe) {
  switch (mode) {
    case OutputMode::kDiscard:
      return streams.nullDevice.get();
    case OutputMode::kPassToStderr:
      return kInstallerStderr;
    case OutputMode::kCaptureDrop: {
      auto made = MakePipe();
      if (!made) return Err(made.error());
      pipe = std::move(*made);
      SetNonBlocking(pipe.read.get());
      return pipe.write.get();
    }
  }
  return Err("unknown output mode");
}

Result<> PrepareStreams(const Command& command, ChildStreams& streams) {
  auto null = OpenNullDevice();
  if (!null) return Err(null.error());
  streams.nullDevice = std::move(*null);
  streams.childIn = streams.nullDevice.get();
  if (command.input) {
    auto made = MakePipe();
    if (!made) return Err(made.error());
    streams.in = std::move(*made);
    SetNonBlocking(streams.in.write.get());
    streams.childIn = streams.in.read.get();
  }
  auto out = OutputSource(command.out, streams, streams.out);
  if (!out) return Err(out.error());
  streams.childOut = *out;
  auto err = OutputSource(command.err, streams, streams.err);
  if (!err) return Err(err.error());
  streams.childErr = *err;
  return {};
}

// Feeding a child that exits early must not kill the installer: SIGPIPE is
// ignored for the length of one run, and the write fails with EPIPE instead.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  ~IgnoreSigpipe() {
    if (installed_) ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;
  // Whether the installer itself had SIGPIPE ignored before the run; only
  // then does the child inherit the ignored disposition.
  bool WasIgnored() const { return installed_ && previous_.sa_handler == SIG_IGN; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, 1 and 2 from the given sources, every other descriptor closed.
  void Streams(const ChildStreams& streams) {
    ::posix_spawn_file_actions_adddup2(&actions_, streams.childIn, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, streams.childOut, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, streams.childErr, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstFreeFd);
  }
  void DefaultSigpipe() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &signals);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  Result<pid_t> Spawn(const std::string& path, const Command& command) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return Err("fork/exec " + path + ": " + SystemErrorText(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Writes the next part of the input; closes the pipe when all is written or
// the child stopped reading.
void FeedInput(Fd& in, const std::string& input, size_t& written) {
  while (written < input.size()) {
    ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;  // EPIPE: the child is gone or closed its input
  }
  in.Close();
}

// Reads what is there and drops it; closes the pipe at its end.
void DrainOutput(Fd& out) {
  char buffer[kReadChunk];
  while (true) {
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    out.Close();
    return;
  }
}

// Feeds the input and collects the outputs until the child ends. With a
// process descriptor the run ends when the child does, even when a program
// it left behind still holds the output pipes; without one, at the end of
// every pipe.
void Pump(const Fd& pidfd, ChildStreams& streams, const std::string& input) {
  size_t written = 0;
  if (streams.in.write.valid() && input.empty()) streams.in.write.Close();
  while (true) {
    std::vector<pollfd> fds;
    if (pidfd.valid()) fds.push_back({pidfd.get(), POLLIN, 0});
    if (streams.in.write.valid()) fds.push_back({streams.in.write.get(), POLLOUT, 0});
    if (streams.out.read.valid()) fds.push_back({streams.out.read.get(), POLLIN, 0});
    if (streams.err.read.valid()) fds.push_back({streams.err.read.get(), POLLIN, 0});
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pidfd.get()) return;
      if (p.fd == streams.in.write.get()) FeedInput(streams.in.write, input, written);
      if (p.fd == streams.out.read.get()) DrainOutput(streams.out.read);
      if (p.fd == streams.err.read.get()) DrainOutput(streams.err.read);
    }
  }
}

Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err("wait: " + SystemErrorText(errno));
  }
  return status;
}

}  // namespace

std::string SystemErrorText(int err) {
  const char* text = ::strerrordesc_np(err);
  std::string result = text != nullptr ? text : "errno " + std::to_string(err);
  if (!result.empty()) result[0] = static_cast<char>(std::tolower(result[0]));
  return result;
}

std::string SignalName(int signal) {
  if (signal > 0 && static_cast<size_t>(signal) < kSignalNames.size()) {
    return kSignalNames[static_cast<size_t>(signal)];
  }
  return "signal " + std::to_string(signal);
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

Result<> RealProcessRunner::Run(const Command& command) {
  auto path = LookPath(command.program);
  if (!path) return Err(path.error());
  ChildStreams streams;
  if (auto prepared = PrepareStreams(command, streams); !prepared) return prepared;

  IgnoreSigpipe sigpipe;
  SpawnSetup setup;
  setup.Streams(streams);
  if (!sigpipe.WasIgnored()) setup.DefaultSigpipe();
  auto pid = setup.Spawn(*path, command);
  if (!pid) return Err(pid.error());

  // The child holds its own copies now; the parent keeps only its ends.
  streams.nullDevice.Close();
  streams.in.read.Close();
  streams.out.write.Close();
  streams.err.write.Close();

  // Made after the start, so never inherited; close-on-exec regardless.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Pump(pidfd, streams, command.input.value_or(""));
  auto status = Reap(*pid);
  if (!status) return Err(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return Err(WaitStatusText(*status));
}

ProcessRunner& GetProcessRunner() {
  static RealProcessRunner real;
  return g_runner != nullptr ? *g_runner : real;
}

void SetProcessRunner(ProcessRunner* runner) { g_runner = runner; }

}  // namespace lumivar
