// Placeholder until this module is written; every operation fails.
#include "process.h"

namespace lumivar {
Result<> RealProcessRunner::Run(const Command&) { return Err("not implemented"); }
ProcessRunner& GetProcessRunner() { static RealProcessRunner runner; return runner; }
void SetProcessRunner(ProcessRunner*) {}
}  // namespace lumivar
