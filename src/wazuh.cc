// Placeholder until this module is written; every operation fails.
#include "wazuh.h"
#include "logging.h"

namespace lumivar {
void HandleSetupAgent(SetupServices&, const SetupOptions&) { Fatalf("not implemented"); }
}  // namespace lumivar
