// The factory of HTTP clients and transport implementations.
#include "foundation/http/http_client_factory.h"

#include "core/logging/logging.h"
#include "foundation/http/http_lib.h"

namespace HttpClient_Factory {

const Configuration& ProcessConfiguration() {
  static const Configuration configuration;
  return configuration;
}

void MakeImplementation(const Configuration& configuration,
                        std::shared_ptr<HttpLib::CurlWrapper>& out) {
  out.reset();
  switch (configuration.type) {
    case HttpClientType::Native:
      TK_LOG(kLogTrace, "Making HTTP implementation: native libcurl transport");
      out = std::make_shared<HttpLib::NativeCurlWrapper>();
      break;
    case HttpClientType::Unimplemented:
      TK_LOG(kLogTrace, "Making HTTP implementation: unimplemented transport");
      out = std::make_shared<HttpLib::UnimplementedCurlWrapper>();
      break;
    default:
      break;
  }
}

std::shared_ptr<HttpClient::Client> CreateClient() {
  const Configuration& configuration = ProcessConfiguration();
  switch (configuration.type) {
    case HttpClientType::Native:
      TK_LOG(kLogTrace, "Http client type: Native");
      break;
    case HttpClientType::Unimplemented:
      TK_LOG(kLogTrace, "Http client type: Unimplemented");
      break;
    default:
      TK_LOG(kLogTrace, "Http client type: Unknown (%d)", static_cast<int>(configuration.type));
      break;
  }
  std::shared_ptr<HttpLib::CurlWrapper> implementation;
  MakeImplementation(configuration, implementation);
  if (!implementation) return nullptr;
  return std::make_shared<HttpClient::Client>(std::move(implementation));
}

}  // namespace HttpClient_Factory
