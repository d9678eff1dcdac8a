// HttpClient_Factory: makes HTTP clients and transport implementations of the
// process-wide HTTP configuration, which always selects the native libcurl
// type. Features call CreateClient; the cloud reputation lookup, which
// drives an implementation without a client, calls MakeImplementation.
// Thread-safety: any thread may call; the configuration never changes.
#pragma once

#include <memory>

#include "foundation/http/http_client.h"
#include "foundation/http/http_client_types.h"

namespace HttpClient_Factory {

// The process-wide HTTP configuration.
struct Configuration {
  HttpClientType type = HttpClientType::Native;
};

// The configuration of the process (the native type).
const Configuration& ProcessConfiguration();

// A new unconfigured client over an implementation of the process-wide
// configuration; empty when no implementation could be made.
std::shared_ptr<HttpClient::Client> CreateClient();

// The implementation of a configuration's type: native (which takes a
// reference on the transport library and opens its easy handle) or the
// unimplemented type; `out` is left empty for any other type.
void MakeImplementation(const Configuration& configuration,
                        std::shared_ptr<HttpLib::CurlWrapper>& out);

}  // namespace HttpClient_Factory
