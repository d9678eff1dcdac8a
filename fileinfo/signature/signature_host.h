// What the signature verification asks of the program it runs in and cannot
// know by itself: whether a chain that fails only for a missing issuer may
// be completed over the network (the utilisation limits' setting decides
// it). The program implements the host once and installs it at its start;
// a test installs a small host of its own for its scope. Without a host the
// refresh runs (the network may be used).
// Thread-safety: the host in use is handed out shared; UseSignatureHost
// replaces it whole (a verification already asking keeps the host it
// took). An implementation may be called from any thread at once.
#pragma once

#include <memory>

namespace Authenticode {

class SignatureHost {
 public:
  virtual ~SignatureHost() = default;
  // True when certificate chains are to be completed without network
  // lookups. Read at each chain refresh.
  virtual bool AvoidChainNetworkLookups() = 0;
};

// The host in use, or null when none is installed.
std::shared_ptr<SignatureHost> GetSignatureHost();
// Replaces the host in use (null: none); returns the previous one.
std::shared_ptr<SignatureHost> UseSignatureHost(std::shared_ptr<SignatureHost> host);

}  // namespace Authenticode
