// Placeholder until this module is written; every operation fails.
#include "api.h"
#include "logging.h"

namespace lumivar {
void CheckTreskConnection() { Fatalf("Unable to connect to the installation API"); }
void CheckLogPort() { Fatalf("Unable to connect to the Log Collection service"); }
}  // namespace lumivar
