// The diagnostics bundle in the service: what only the service knows (the
// log directory, the local metrics request, the `top` sampler, the child
// launcher for the CPU recorder) installed as the bundle's host, and its two
// outputs filled into the service's slots: the archive of local command 7
// and the units of the management agent's diagnostics action. The
// "endpointDiagnostics" plugin installs them at start and removes them at
// stop; tests that build bundles call the same installer.
// Thread-safety: install and remove from one thread at a time (plugin start
// and stop, test set-up).
#pragma once

namespace EndpointCore {

void InstallDiagnostics();
void RemoveDiagnostics();

}  // namespace EndpointCore
