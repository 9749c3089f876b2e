/*
 * Checks the logging code both in-process and across whole processes. In-process tests capture
 * lines with CaptureLog at a chosen threshold and test formatting, threshold filtering and message
 * building. Pipe tests drive the outputs directly and check that a closed reader gives an error
 * and leaves no SIGPIPE pending. Tests that end the process or change standard streams, umask or
 * TZ run in forked children through RunInChild or RunOnTerminal, which collect the output and turn
 * the exit into a status. Several children call Reset first so the default form is what gets
 * tested.
 */
#include "logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

#include "test_support.h"

namespace lumivar {
namespace {

using lumivar::testing::CaptureLog;
using lumivar::testing::FatalExit;
using lumivar::testing::ReadFile;
using lumivar::testing::TempDir;

// Maps each level and message to the expected Formatter line. It covers every named level, both
// out-of-range sides, and messages whose line feeds, spaces or emptiness must pass through
// untouched.
TEST(FormatterTest, LevelWordInBrackets) {
  struct Case {
    int level;
    std::string message;
    std::string line;
  } cases[] = {
      {kInfo, "Checking connections", "[info] Checking connections\n"},
      {kFatal, "Failed to register the Lumivar Agent",
       "[fatal] Failed to register the Lumivar Agent\n"},
      {kWarning, "w", "[warning] w\n"},
      {kPanic, "p", "[panic] p\n"},
      {kError, "e", "[error] e\n"},
      {kDebug, "d", "[debug] d\n"},
      {kTrace, "t", "[trace] t\n"},
      {7, "x", "[unknown] x\n"},
      {-1, "x", "[unknown] x\n"},
      {kInfo, "ends in a line feed\n", "[info] ends in a line feed\n\n"},
      {kInfo, "two\nlines", "[info] two\nlines\n"},
      {kInfo, "  kept as is\t", "[info]   kept as is\t\n"},
      {kInfo, "", "[info] \n"},
  };
  for (const auto& c : cases) {
    auto line = Formatter{}.Format(Entry{c.level, c.message});
    ASSERT_TRUE(line.has_value());
    // Streaming c.level labels a failing case with its level number.
    EXPECT_EQ(*line, c.line) << c.level;
  }
}

// Each Sprintf runs while the table is built, so a failure shows as a mismatched pair. The cases
// cover integers, bools, %%, missing and surplus arguments, a lone trailing %, and an argument
// that itself contains a verb.
TEST(FormatMessageTest, PercentVerbsTakeArgumentsInOrder) {
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {Sprintf("Version: %s", "v1.2.12"), "Version: v1.2.12"},
      {Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {Sprintf("100%% of %s", 3), "100% of 3"},
      {Sprintf("%s", int64_t{-42}), "-42"},
      {Sprintf("flag %v", true), "flag true"},
      {Sprintf("no args"), "no args"},
      {Sprintf("%s then %s", "one"), "one then %!s(MISSING)"},
      {Sprintf("only %s", "a", "b"), "only a"},
      {Sprintf("ends in %"), "ends in %!(NOVERB)"},
      {Sprintf("%s", "has %s inside"), "has %s inside"},
      {Sprintf("Logging - %s", std::string("a\nb")), "Logging - a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// A line is written when its level is no greater than the threshold: kWarning (3) passes under
// kInfo (4), but not under kError (2).
TEST(LoggerTest, ThresholdLetsOnlyLevelsAtOrBelowIt) {
  struct Case {
    int threshold;
    int level;
    bool written;
  } cases[] = {
      {kInfo, kInfo, true},   {kInfo, kDebug, false},    {kInfo, kWarning, true},
      {kInfo, kTrace, false}, {kDebug, kDebug, true},    {kDebug, kTrace, false},
      {kDebug, kInfo, true},  {kError, kWarning, false}, {kError, kError, true},
  };
  for (const auto& c : cases) {
    // A fresh CaptureLog per case means each case sees only its own line.
    CaptureLog log(c.threshold);
    GetLogger().Log(c.level, "m");
    std::string expected = c.written ? "[" + std::string(LevelWord(c.level)) + "] m\n" : "";
    EXPECT_EQ(log.text(), expected) << c.threshold << " " << c.level;
  }
}

// Debugf falls below the info threshold and leaves no line. Fatalf is expected to surface here as
// a thrown FatalExit carrying the status, so reaching the line after it counts as a failure.
TEST(LoggerTest, HelpersBuildTheMessageAndFatalEndsWithStatusOne) {
  CaptureLog log(kInfo);
  Infof("Version: %s", "v1.2.12");
  Debugf("hidden: %s", "x");
  try {
    Fatalf("Failed: %v", "reason");
    ADD_FAILURE() << "Fatalf returned";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(log.text(), "[info] Version: v1.2.12\n[fatal] Failed: reason\n");
}

TEST(LoggerTest, LogLocation) {
  EXPECT_EQ(GetLogLocation(), Result<std::string>("/var/log/lumivar.log"));
}

// ---- Outputs over pipes -----------------------------------------------

struct Pipe {
  int read = -1;
  int write = -1;
  // O_CLOEXEC keeps both ends from staying open across an exec; the test cannot go on without a
  // pipe, so creation failure aborts.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Resetting to -1 makes the destructor skip the second close.
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Everything written so far (the write end is closed first).
  std::string Drain() {
    // The write end must be closed first, or read would block waiting for more data instead of
    // returning 0 at end of file.
    CloseWrite();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

// Used to show that WriteWithoutSigpipe consumed the SIGPIPE its failed write raised.
bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Each write reports 11 bytes, the line's length, and both lines reach both pipes in order.
TEST(TeeOutputTest, WritesFirstThenSecond) {
  Pipe first, second;
  auto tee = MakeTeeOutput(first.write, "/dev/stdout", second.write, "/tmp/log");
  EXPECT_EQ(tee->Write("[info] one\n"), Result<size_t>(11));
  EXPECT_EQ(tee->Write("[info] two\n"), Result<size_t>(11));
  EXPECT_EQ(first.Drain(), "[info] one\n[info] two\n");
  EXPECT_EQ(second.Drain(), "[info] one\n[info] two\n");
}

TEST(TeeOutputTest, ClosedFirstReaderStopsTheLineBeforeTheSecond) {
  Pipe first, second;
  // With no reader on the first pipe, the write fails with EPIPE; the line must not reach the
  // second pipe, and no SIGPIPE may be left pending.
  first.CloseRead();
  auto tee = MakeTeeOutput(first.write, "/dev/stdout", second.write, "/tmp/log");
  // Without SIGPIPE held back this write would end the test process.
  auto written = tee->Write("[info] one\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "write /dev/stdout: broken pipe");
  EXPECT_FALSE(SigpipePending());
  EXPECT_EQ(second.Drain(), "");
}

// A closed-reader pipe gives EPIPE and descriptor -1 gives EBADF; each error carries the given
// name and the lower-cased errno text.
TEST(FdOutputTest, ErrorNamesTheDestination) {
  Pipe pipe;
  pipe.CloseRead();
  auto output = MakeFdOutput(pipe.write, "/var/log/x.log");
  EXPECT_EQ(output->Write("x"), Result<size_t>(Err("write /var/log/x.log: broken pipe")));
  auto bad = MakeFdOutput(-1, "/dev/stdout");
  EXPECT_EQ(bad->Write("x"), Result<size_t>(Err("write /dev/stdout: bad file descriptor")));
}

// ---- Whole-process behaviour, in a forked child -----------------------

struct ChildOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs body in a child whose standard output and error are pipes; the child
// ends with status 0 if body returns.
ChildOutcome RunInChild(const std::function<void()>& body) {
  // The pipes are made before fork, so parent and child both hold both ends.
  Pipe out, err;
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    // If body ends the process itself, the parent sees that status instead of 0.
    body();
    ::_exit(0);
  }
  // The parent drops its write ends, so reads hit end of file once the child has exited.
  out.CloseWrite();
  err.CloseWrite();
  ChildOutcome outcome;
  // Both streams are read together with poll, so a child filling one pipe cannot stall while the
  // parent waits on the other.
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A stream whose read returned 0 or failed is disabled with fd -1, which poll ignores; the
      // loop ends once both are done.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child killed by SIGPIPE (13) reports 141.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Each case pre-fills the file with 501 bytes to show truncation. The child ends in Fatalf, so the
// status is 1 and the last Infof never runs. Console lines go to stdout, so quiet cases expect it
// empty, and stderr must stay empty in every case.
TEST(InitLoggingTest, TruncatesAndWritesConsoleAndFile) {
  struct Case {
    bool verbose;
    bool quiet;
    std::string file;
    std::string console;
  } cases[] = {
      {false, false, "[info] Version: v1.2.12\n[fatal] boom\n",
       "[info] Version: v1.2.12\n[fatal] boom\n"},
      {true, false, "[info] Version: v1.2.12\n[debug] detail: x\n[fatal] boom\n",
       "[info] Version: v1.2.12\n[debug] detail: x\n[fatal] boom\n"},
      {false, true, "[info] Version: v1.2.12\n[fatal] boom\n", ""},
      {true, true, "[info] Version: v1.2.12\n[debug] detail: x\n[fatal] boom\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write("lumivar.log", std::string(500, 'o') + "\n");
    auto outcome = RunInChild([&] {
      InitLoggingAt(path, c.verbose, c.quiet);
      Infof("Version: %s", "v1.2.12");
      Debugf("detail: %s", "x");
      Fatalf("boom");
      Infof("never written");
    });
    EXPECT_EQ(outcome.status, 1) << c.verbose << c.quiet;
    EXPECT_EQ(ReadFile(path), c.file) << c.verbose << c.quiet;
    EXPECT_EQ(outcome.out, c.console) << c.verbose << c.quiet;
    EXPECT_EQ(outcome.err, "") << c.verbose << c.quiet;
  }
}

// The umask is changed only in the child. The expected mode is 0666 with the umask bits cleared:
// 022 gives 0644, and 0777 gives 0.
TEST(InitLoggingTest, NewFileModeIs0666LessUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0666}, {022, 0644}, {077, 0600}, {0277, 0400}, {0777, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.File("lumivar.log");
    auto outcome = RunInChild([&] {
      ::umask(c.umask);
      InitLoggingAt(path, false, true);
    });
    // Status 0 shows InitLoggingAt never reached Fatalf; err is printed if it did.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.umask;
  }
}

// O_TRUNC empties the old file without reapplying 0666, so the 0640 set beforehand remains.
TEST(InitLoggingTest, ExistingFileKeepsItsModeAndIsEmptied) {
  TempDir dir;
  std::string path = dir.Write("lumivar.log", "previous run\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto outcome = RunInChild([&] { InitLoggingAt(path, false, true); });
  ASSERT_EQ(outcome.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

// The key=value line of the default form, before InitLogging has run.
const std::regex kKeyValueFatal(
    R"re(time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d)" level=fatal msg=(.*)\n)re");

// Each path fails to open. A symlink to a real file and a dangling symlink both fail because of
// O_NOFOLLOW; a missing folder and a directory fail for their own reasons. Reset makes the default
// key=value form write the fatal line to stderr.
TEST(InitLoggingTest, UnopenableFileGivesTheDefaultFormFatalLine) {
  TempDir dir;
  std::string target = dir.Write("precious", "keep me\n");
  std::string link = dir.File("lumivar.log");
  std::filesystem::create_symlink(target, link);
  std::string dangling = dir.File("dangling.log");
  std::filesystem::create_symlink(dir.File("not-there"), dangling);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {link, "too many levels of symbolic links"},
      {dangling, "too many levels of symbolic links"},
      {dir.File("no-folder/lumivar.log"), "no such file or directory"},
      {dir.path().string(), "is a directory"},
  };
  for (const auto& c : cases) {
    auto outcome = RunInChild([&] {
      GetLogger().Reset();
      InitLoggingAt(c.path, false, false);
      Infof("never written");
    });
    EXPECT_EQ(outcome.status, 1) << c.path;
    EXPECT_EQ(outcome.out, "") << c.path;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome.err, match, kKeyValueFatal)) << outcome.err;
    // Group 3 is the msg value, quoted because the text contains spaces and a colon.
    EXPECT_EQ(match[3].str(), "\"Logging - open " + c.path + ": " + c.reason + "\"");
  }
  // The link target keeps its content and the dangling target is never created, so O_CREAT
  // followed neither link.
  EXPECT_EQ(ReadFile(target), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("not-there")));
}

// Each message goes out as a fatal line in the default form, in a child whose stderr is a pipe, so
// the key=value form applies. Only the msg value is compared. Bytes outside the plain set, high
// bytes included, force quoting, while a fully plain or empty message stays bare.
TEST(DefaultFormTest, KeyValueLineQuotesOnlyWhenNeeded) {
  struct Case {
    std::string message;
    std::string rendered;
  } cases[] = {
      {"Logging - open /x: permission denied", R"("Logging - open /x: permission denied")"},
      {"plain-Word_1.2/x@y^z+", "plain-Word_1.2/x@y^z+"},
      {"", ""},
      {"a=b", R"("a=b")"},
      {"tab\there", R"("tab\there")"},
      {"quote\"s", R"("quote\"s")"},
      {"line\n", R"("line\n")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) {
    auto outcome = RunInChild([&] {
      GetLogger().Reset();
      Fatalf("%s", c.message);
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome.err, match, kKeyValueFatal)) << outcome.err;
    EXPECT_EQ(match[3].str(), c.rendered);
  }
}

// TZ is set only in the child. Each case checks the zone suffix, then shifts the printed local
// time back by the offset and requires it to lie between the parent's clock readings taken before
// and after the child ran. IST-5:30 is 19800 seconds east, giving "+05:30".
TEST(DefaultFormTest, TimeIsLocalRfc3339) {
  struct Case {
    std::string tz;
    std::string zone;
    long offset;
  } cases[] = {
      {"UTC0", "Z", 0},
      {"IST-5:30", "+05:30", 5 * 3600 + 1800},
      {"EST5", "-05:00", -5 * 3600},
  };
  for (const auto& c : cases) {
    std::time_t before = std::time(nullptr);
    auto outcome = RunInChild([&] {
      ::setenv("TZ", c.tz.c_str(), 1);
      ::tzset();
      GetLogger().Reset();
      Fatalf("x");
    });
    std::time_t after = std::time(nullptr);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome.err, match, kKeyValueFatal)) << outcome.err;
    EXPECT_EQ(match[2].str(), c.zone) << c.tz;
    std::tm stamp{};
    ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &stamp), nullptr);
    // timegm reads the stamp as if it were UTC; subtracting the zone offset gives the real epoch
    // second.
    std::time_t when = timegm(&stamp) - c.offset;
    EXPECT_LE(before, when) << match[1].str();
    EXPECT_LE(when, after) << match[1].str();
    EXPECT_EQ(match[3].str(), "x");
  }
}

// Runs body with a pseudo-terminal (raw mode) as its standard streams and
// returns what it wrote and its exit status.
ChildOutcome RunOnTerminal(const std::function<void()>& body) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  // Raw mode stops the terminal from turning "\n" into "\r\n", so the captured bytes match what
  // was written. forkpty gives the child the terminal as its standard streams, so
  // isatty(STDERR_FILENO) holds there and stderr text arrives in out.
  pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) std::abort();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  ChildOutcome outcome;
  char buffer[4096];
  ssize_t n;
  // Reading goes on until the master side returns 0 or fails, which follows the child's exit.
  while ((n = ::read(master, buffer, sizeof buffer)) > 0)
    outcome.out.append(buffer, static_cast<size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// The six-byte info message is padded with 39 spaces, so the width counted five characters.
// "warn\n" loses its line feed and gets 40 spaces. Debugf stays hidden at the info threshold. The
// 50-character fatal message exceeds 44, so it is neither padded nor cut.
TEST(DefaultFormTest, TerminalLineIsColouredAndPadded) {
  const std::string longMessage(50, 'm');
  auto outcome = RunOnTerminal([&] {
    GetLogger().Reset();
    Infof("h\xc3\xa9llo");
    GetLogger().Log(kWarning, "warn\n");
    Debugf("not shown");
    Fatalf("%s", longMessage);
  });
  EXPECT_EQ(outcome.status, 1);
  // Seconds since start vary; each must be four digits in brackets.
  const std::regex seconds(R"(\[\d{4}\] )");
  std::string text = std::regex_replace(outcome.out, seconds, "[ssss] ");
  EXPECT_EQ(text, "\x1b[36mINFO\x1b[0m[ssss] h\xc3\xa9llo" + std::string(39, ' ') + " \n" +
                      "\x1b[33mWARN\x1b[0m[ssss] warn" + std::string(40, ' ') + " \n" +
                      "\x1b[31mFATA\x1b[0m[ssss] " + longMessage + " \n");
}

// In the child, stdout is a pipe with no reader. Each line fails on stdout and is reported once on
// stderr, and it never reaches the file because the tee stops at the first output.
TEST(LoggerTest, ClosedStdoutReportsOnStderrAndSkipsTheFile) {
  TempDir dir;
  std::string path = dir.File("lumivar.log");
  auto outcome = RunInChild([&] {
    Pipe closed;
    closed.CloseRead();
    ::dup2(closed.write, STDOUT_FILENO);
    InitLoggingAt(path, false, false);
    Infof("one");
    Infof("two");
  });
  // Status 0: the run carried on instead of dying of SIGPIPE.
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err,
            "Failed to write to log, write /dev/stdout: broken pipe\n"
            "Failed to write to log, write /dev/stdout: broken pipe\n");
  // The file exists, since open created it, but stays empty.
  EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
}  // namespace lumivar
