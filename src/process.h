// Running an external program with an argument list: never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace lumivar {

enum class OutputMode {
  kDiscard,       // the null device
  kCaptureDrop,   // collected in memory while the program runs, then dropped
  kPassToStderr,  // the installer's own standard error
};

struct Command {
  std::string program;               // path; without "/" it is looked up in PATH
  std::vector<std::string> args;     // arguments after the program name
  std::optional<std::string> input;  // standard input bytes; none: the null device
  OutputMode out = OutputMode::kDiscard;
  OutputMode err = OutputMode::kDiscard;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. Success is exit status 0; otherwise the
  // error is a plain text of why: "exit status 1", "signal: killed", or the
  // reason the program could not be started.
  virtual Result<> Run(const Command& command) = 0;
};

// Starts the program with the installer's environment and working folder and
// waits for it without a time limit. Only descriptors 0, 1 and 2 reach the
// program. A program that exits while its input is still being fed is not a
// failure by itself; its exit status decides.
class RealProcessRunner : public ProcessRunner {
 public:
  Result<> Run(const Command& command) override;
};

// The runner the agent operations use; tests may install their own.
ProcessRunner& GetProcessRunner();
void SetProcessRunner(ProcessRunner* runner);  // nullptr: back to the real one

// "killed", "terminated", ...: the lower-case name of a signal; "signal 40"
// for one without a name.
std::string SignalName(int signal);
// The text of a wait status that is not success: "exit status 3",
// "signal: killed", "signal: aborted (core dumped)".
std::string WaitStatusText(int status);

// The system's own text for an errno value, untranslated, first letter in
// lower case: "no such file or directory".
std::string SystemErrorText(int err);

}  // namespace lumivar
