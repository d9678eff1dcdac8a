#include "fileinfo/signature/signature_host.h"

#include <utility>

#include "core/sync/installed.h"

namespace Authenticode {
namespace {

Mutex::Installed<SignatureHost>& Current() {
  static auto* const installed = new Mutex::Installed<SignatureHost>();
  return *installed;
}

}  // namespace

std::shared_ptr<SignatureHost> GetSignatureHost() { return Current().Get(); }

std::shared_ptr<SignatureHost> UseSignatureHost(std::shared_ptr<SignatureHost> host) {
  return Current().Use(std::move(host));
}

}  // namespace Authenticode
