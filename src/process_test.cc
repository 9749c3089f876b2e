/*
 * Tests RealProcessRunner end to end by writing small /bin/sh scripts into temporary folders,
 * running them, and reading the files they leave behind to learn what the child saw: its
 * arguments, input bytes and their source, working folder, environment, descriptors and SIGPIPE
 * disposition. ScopedEnv and ScopedCwd change process-wide state for one scope and put it back on
 * destruction. RedirectFd points the test's own stdout or stderr at a file, and each test closes
 * that scope before reading the file, so output that reaches the installer's streams can be
 * checked. The last tests check WaitStatusText on built statuses and the GetProcessRunner seam.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "test_support.h"

namespace lumivar {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::RedirectFd;

// The shebang is prepended here so bodies hold only shell commands; the 0755 mode lets posix_spawn
// execute the file directly by its path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Records every argument on a line of its own in brackets, the exact bytes of
// standard input and where standard input came from, then exits with status.
std::string RecordingTool(const TempDir& dir, int status) {
  // The loop's output goes through one redirection, so the argv file is created even with no
  // arguments and is then empty. readlink on descriptor 0 gives "/dev/null" or a "pipe:" name, and
  // cat copies standard input byte for byte, NULs included.
  return WriteScript(dir, "tool",
                     "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + dir.File("argv") +
                         "\n"
                         "readlink /proc/$$/fd/0 > " +
                         dir.File("stdin-source") +
                         "\n"
                         "cat > " +
                         dir.File("stdin") +
                         "\n"
                         "exit " +
                         std::to_string(status) + "\n");
}

// name_ keeps the caller's pointer, so the name must outlive the object; the tests pass string
// literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // old_ stays empty for an unset variable, so the destructor unsets it instead of leaving it
    // set to an empty value.
    if (old != nullptr) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // old_ is initialised before the folder changes, so the destructor always returns to where the
  // test started; std::filesystem::current_path throws on failure.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// A nullopt input gives the child /dev/null, while an empty string still gives a pipe whose write
// end Pump closes at once. Shell-special arguments come back literally because no shell parses
// them, and the third input is built with length 9 so its embedded NUL survives.
TEST(ProcessRunnerTest, ArgumentsAndInputArriveUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string argv;
    std::string stdinSource;
  } cases[] = {
      {{"-i", "MDAxIGFnZW50IDEwLjAuMC4xIGtleQ=="},
       "y",
       "[-i]\n[MDAxIGFnZW50IDEwLjAuMC4xIGtleQ==]\n",
       "pipe:"},
      {{"start"}, std::nullopt, "[start]\n", "/dev/null"},
      {{"two words", "", "$HOME", "a;b", "*", "'q'", "\"d\"", "back\\slash"},
       std::string("line\n\0nul", 9),
       "[two words]\n[]\n[$HOME]\n[a;b]\n[*]\n['q']\n[\"d\"]\n[back\\slash]\n",
       "pipe:"},
      {{}, "", "", "pipe:"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Command command{RecordingTool(dir, 0), c.args, c.input};
    auto ran = RealProcessRunner().Run(command);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ReadFile(dir.File("argv")), c.argv);
    EXPECT_EQ(ReadFile(dir.File("stdin")), c.input.value_or(""));
    // Only a prefix is compared because a pipe reads as "pipe:[" followed by an inode number that
    // differs on every run.
    EXPECT_EQ(ReadFile(dir.File("stdin-source")).substr(0, c.stdinSource.size()), c.stdinSource);
  }
}

// kill on $$ ends the shell itself, so the wait status carries the signal and the error is the
// WaitStatusText form; the input "y" is fed even though no script reads it.
TEST(ProcessRunnerTest, ExitStatusAndSignalDecideTheResult) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {"exit 0\n", ""},
      {"exit 1\n", "exit status 1"},
      {"exit 255\n", "exit status 255"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -TERM $$\n", "signal: terminated"},
      {"kill -HUP $$\n", "signal: hangup"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto ran = RealProcessRunner().Run(Command{WriteScript(dir, "tool", c.body), {}, "y"});
    if (c.error.empty()) {
      EXPECT_TRUE(ran.has_value()) << c.body << ran.error();
    } else {
      ASSERT_FALSE(ran.has_value()) << c.body;
      EXPECT_EQ(ran.error(), c.error) << c.body;
    }
  }
}

// With PATH set to dir, a bare "plain" fails the executable check in the lookup and is reported as
// not found. Full paths skip the lookup and reach posix_spawn, whose errno text makes the
// "fork/exec" error: a directory gives permission denied and a file with no shebang gives exec
// format error.
TEST(ProcessRunnerTest, ProgramThatCannotStartIsAStartError) {
  TempDir dir;
  std::string plain = dir.Write("plain", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  std::string garbage = dir.Write("garbage", "not a program\n");
  ::chmod(garbage.c_str(), 0755);
  std::filesystem::create_directory(dir.File("folder"));
  ScopedEnv path("PATH", dir.path().string());
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {dir.File("missing"), "fork/exec " + dir.File("missing") + ": no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {dir.File("folder"), "fork/exec " + dir.File("folder") + ": permission denied"},
      {garbage, "fork/exec " + garbage + ": exec format error"},
      {"", "exec: no command"},
      {"missing", "exec: \"missing\": executable file not found in $PATH"},
      {"plain", "exec: \"plain\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto ran = RealProcessRunner().Run(Command{c.program, {"x"}, "y"});
    ASSERT_FALSE(ran.has_value()) << c.program;
    EXPECT_EQ(ran.error(), c.error);
  }
}

// The first run puts a missing folder ahead of tools, so the search must go past it.
TEST(ProcessRunnerTest, NameWithoutSlashIsSearchedInPath) {
  TempDir tools;
  TempDir work;
  RecordingTool(tools, 0);
  {
    ScopedEnv path("PATH", "/nonexistent:" + tools.path().string());
    auto ran = RealProcessRunner().Run(Command{"tool", {"found"}, std::nullopt});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ReadFile(tools.File("argv")), "[found]\n");
  }
  // A match relative to the working folder is never run.
  std::filesystem::remove(tools.File("argv"));
  ScopedCwd cwd(tools.path());
  // With PATH "/nonexistent::/bin" the lookup first tries "/nonexistent/tool", then the empty
  // entry yields the bare "tool", which exists in the working folder and is refused. An empty PATH
  // skips the loop and gives the not-found error; argv staying absent proves nothing ran.
  for (std::string list : {".", "", "/nonexistent::/bin"}) {
    ScopedEnv path("PATH", list);
    auto ran = RealProcessRunner().Run(Command{"tool", {"found"}, std::nullopt});
    ASSERT_FALSE(ran.has_value()) << list;
    if (list.empty()) {
      EXPECT_EQ(ran.error(), "exec: \"tool\": executable file not found in $PATH");
    } else {
      EXPECT_EQ(ran.error(),
                "exec: \"tool\": cannot run executable found relative to current directory");
    }
    EXPECT_FALSE(std::filesystem::exists(tools.File("argv"))) << list;
  }
}

// The script lives in dir but runs from work, so pwd shows the inherited working folder and the
// variable shows the inherited environment, spaces intact.
TEST(ProcessRunnerTest, EnvironmentAndWorkingFolderAreTheInstallers) {
  TempDir dir;
  TempDir work;
  std::string tool = WriteScript(
      dir, "tool",
      "pwd > " + dir.File("pwd") + "\nprintf %s \"$LUMIVAR_MARK\" > " + dir.File("mark") + "\n");
  ScopedEnv mark("LUMIVAR_MARK", "a value with spaces");
  ScopedCwd cwd(work.path());
  ASSERT_TRUE(RealProcessRunner().Run(Command{tool, {}, std::nullopt}).has_value());
  EXPECT_EQ(ReadFile(dir.File("pwd")), work.path().string() + "\n");
  EXPECT_EQ(ReadFile(dir.File("mark")), "a value with spaces");
}

// A child that writes more than a pipe holds to both outputs must never
// block: the runner reads both while the child runs. Either order of writing
// is covered, so reading one output to its end before the other would hang.
TEST(ProcessRunnerTest, ChattyChildNeverBlocksAndIsNeverShown) {
  // Each body writes about two million bytes to each output, well past what a pipe buffers; the
  // third interleaves 150 pairs of 8000-byte writes.
  constexpr const char* kBothOutputs[] = {
      "head -c 2000000 /dev/zero\nhead -c 2000000 /dev/zero >&2\n",
      "head -c 2000000 /dev/zero >&2\nhead -c 2000000 /dev/zero\n",
      "i=0\nwhile [ $i -lt 150 ]; do printf '%8000s' o; printf '%8000s' e >&2; "
      "i=$((i+1)); done\n",
  };
  for (const char* body : kBothOutputs) {
    // kCaptureDrop exercises the polling drain, kDiscard the null device; with either, the
    // redirected installer streams must stay empty.
    for (OutputMode mode : {OutputMode::kCaptureDrop, OutputMode::kDiscard}) {
      TempDir dir;
      Command command{
          WriteScript(dir, "tool", std::string(body) + "exit 0\n"), {}, std::nullopt, mode, mode};
      Result<> ran;
      {
        RedirectFd out(STDOUT_FILENO, dir.File("our-stdout"));
        RedirectFd err(STDERR_FILENO, dir.File("our-stderr"));
        ran = RealProcessRunner().Run(command);
      }
      EXPECT_TRUE(ran.has_value()) << body << ran.error();
      EXPECT_EQ(ReadFile(dir.File("our-stdout")), "") << body;
      EXPECT_EQ(ReadFile(dir.File("our-stderr")), "") << body;
    }
  }
}

// kPassToStderr hands the installer's descriptor 2 to the child, so even "to-out" lands in our
// stderr file and our stdout stays empty; with both passed, the lines keep the script's order.
TEST(ProcessRunnerTest, PassToStderrWritesToTheInstallersStderr) {
  struct Case {
    OutputMode out;
    OutputMode err;
    std::string ourStderr;
  } cases[] = {
      {OutputMode::kDiscard, OutputMode::kPassToStderr, "to-err\n"},
      {OutputMode::kPassToStderr, OutputMode::kDiscard, "to-out\n"},
      {OutputMode::kPassToStderr, OutputMode::kPassToStderr, "to-out\nto-err\n"},
      {OutputMode::kCaptureDrop, OutputMode::kCaptureDrop, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Command command{
        WriteScript(dir, "tool", "echo to-out\necho to-err >&2\n"), {}, "y", c.out, c.err};
    Result<> ran;
    {
      RedirectFd out(STDOUT_FILENO, dir.File("our-stdout"));
      RedirectFd err(STDERR_FILENO, dir.File("our-stderr"));
      ran = RealProcessRunner().Run(command);
    }
    EXPECT_TRUE(ran.has_value());
    EXPECT_EQ(ReadFile(dir.File("our-stdout")), "");
    EXPECT_EQ(ReadFile(dir.File("our-stderr")), c.ourStderr);
  }
}

// Feeding input to a child that is already gone must neither kill the
// installer with SIGPIPE nor turn into an error of its own.
TEST(ProcessRunnerTest, ChildThatExitsWithoutReadingItsInput) {
  // The disposition is read before the runs so the test can confirm Run puts SIGPIPE back as it
  // was.
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  // Four MiB is far more than a pipe holds, so feeding is still under way when the child exits and
  // the next write fails with EPIPE.
  std::string input(4 << 20, 'y');
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"exit 0\n", ""},
      {"exit 3\n", "exit status 3"},
      {"head -c 10 > /dev/null\nexit 0\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto ran = RealProcessRunner().Run(Command{WriteScript(dir, "tool", c.body), {}, input});
    if (c.error.empty()) {
      EXPECT_TRUE(ran.has_value()) << c.body << ran.error();
    } else {
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error(), c.error);
    }
  }
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// SIGPIPE is set to default first, so the runner sees it as not ignored and asks posix_spawn to
// reset it in the child; the old disposition is restored before any assertion can return.
TEST(ProcessRunnerTest, ChildDoesNotInheritAnIgnoredSigpipe) {
  struct sigaction dflt {
  }, old{};
  dflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dflt, &old);
  TempDir dir;
  std::string tool = WriteScript(
      dir, "tool",
      "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > " + dir.File("ignored") + "\n");
  auto ran = RealProcessRunner().Run(Command{tool, {}, "y"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // SigIgn is a hex mask where bit n-1 stands for signal n.
  unsigned long long mask = std::stoull(ReadFile(dir.File("ignored")), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u);
}

// The child lists its own descriptors with their targets. Past 0, 1 and 2
// the only one it may hold is the folder it is listing.
TEST(ProcessRunnerTest, OnlyStandardStreamsReachTheChild) {
  TempDir dir;
  // Neither this file nor the pipe below is close-on-exec, so only the closing of every descriptor
  // from 3 upward keeps them from the child.
  int leaky = ::open(dir.Write("canary", "").c_str(), O_RDONLY);  // no close-on-exec
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Result<> ran;
  {
    RedirectFd err(STDERR_FILENO, dir.File("fds"));
    ran = RealProcessRunner().Run(Command{"/bin/ls",
                                          {"-l", "/proc/self/fd/"},
                                          std::nullopt,
                                          OutputMode::kPassToStderr,
                                          OutputMode::kPassToStderr});
  }
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(ran.has_value()) << ran.error();

  std::istringstream listing(ReadFile(dir.File("fds")));
  std::map<int, std::string> targets;
  for (std::string line; std::getline(listing, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the word just before " -> ", found by searching back from the arrow
    // for a space.
    size_t number = line.rfind(' ', arrow - 1) + 1;
    targets[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
  }
  // Input is nullopt, so 0 is /dev/null; 1 and 2 are the installer's stderr, which RedirectFd
  // points at the fds file.
  EXPECT_EQ(targets[0], "/dev/null");
  EXPECT_EQ(targets[1], dir.File("fds"));
  EXPECT_EQ(targets[2], dir.File("fds"));
  for (const auto& [fd, target] : targets) {
    if (fd > 2) {
      EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd"))
          << "descriptor " << fd << " -> " << target << " reached the child";
    }
  }
}

// A program the child leaves running may keep the output pipes open for
// good; the run still ends when the child itself ends.
TEST(ProcessRunnerTest, RunEndsWithTheChildEvenWhenItsOutputsStayOpen) {
  // The background sleep inherits the output pipes' write ends, so waiting for end of file would
  // take ten minutes; the process descriptor lets Pump return when the shell exits.
  TempDir dir;
  std::string tool =
      WriteScript(dir, "tool", "sleep 600 &\necho $! > " + dir.File("pid") + "\nexit 0\n");
  auto ran = RealProcessRunner().Run(
      Command{tool, {}, std::nullopt, OutputMode::kCaptureDrop, OutputMode::kCaptureDrop});
  pid_t left = std::stoi(ReadFile(dir.File("pid")));
  // The leftover program is checked with signal 0, then killed so it does not outlive the test.
  EXPECT_EQ(::kill(left, 0), 0) << "the leftover program was expected to still run";
  ::kill(left, SIGKILL);
  EXPECT_TRUE(ran.has_value());
}

// W_EXITCODE puts the exit code above the low byte and the signal in it; WCOREFLAG adds the core
// dump bit. Signal 40 is past the name table, so it falls back to "signal 40".
TEST(ProcessRunnerTest, WaitStatusTexts) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(127, 0), "exit status 127"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGSEGV), "signal: segmentation fault"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {W_EXITCODE(0, SIGSYS), "signal: bad system call"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, 40), "signal: signal 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(WaitStatusText(c.status), c.text) << c.status;
}

TEST(ProcessRunnerTest, SeamReplacesAndRestoresTheRunner) {
  class Fake : public ProcessRunner {
   public:
    Result<> Run(const Command&) override { return Err("fake"); }
  } fake;
  SetProcessRunner(&fake);
  EXPECT_EQ(&GetProcessRunner(), &fake);
  // The seam is cleared before fake leaves scope so no later test reaches a destroyed runner;
  // nullptr returns the static RealProcessRunner, which dynamic_cast confirms.
  SetProcessRunner(nullptr);
  EXPECT_NE(dynamic_cast<RealProcessRunner*>(&GetProcessRunner()), nullptr);
}

}  // namespace
}  // namespace lumivar
