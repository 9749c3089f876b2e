// The HTTPS client of the management API (libcurl underneath).
#pragma once

namespace lumivar {

// Creates the process-wide shared client and its transport. Called once by
// main before the command line is read.
void CreateSharedHttpClient();

}  // namespace lumivar
