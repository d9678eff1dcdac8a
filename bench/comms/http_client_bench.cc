// Throughput of gzip-compressed POSTs through the HTTP client to the local
// HTTPS test server on 127.0.0.1, with connection reuse (one client, one
// easy handle, so the TLS session and connection stay open between
// requests). Each entry reports requests per second and the uncompressed
// payload bytes per second; the payload is bulk-index text of the given
// size, as the document-store output sends it.
//
// The server, its certificates and the C: drive (a temporary directory, so
// the certificate stores start empty) are set up once for the program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/http/tls_config.h"
#include "testing/https_test_server.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"

namespace {

struct BenchPeer {
  BenchPeer() {
    std::string root = (std::filesystem::temp_directory_path() / "tk-http-bench-XXXXXX").string();
    if (mkdtemp(root.data()) != nullptr) {
      sandbox = root;
      winemu::SetSandboxRoot(sandbox);
    }
    winemu::SetSystemCaBundleForTesting(std::string());
    server.SetResponse("/_bulk", tktest::ScriptedResponse::Status(200, "{\"errors\":false}"));
    client = HttpClient_Factory::CreateClient();
    TlsConfig tls;
    if (TlsConfig::AppendConfiguredCaCertificate(
            tls, tktest::TestCertificates::Get().ca.cert_pem) != kStatusSuccess) {
      client.reset();
      return;
    }
    if (client) (void)client->Configure({server.BaseUrl()}, tls, {}, 0, {}, "", 300);
  }
  ~BenchPeer() {
    client.reset();
    std::error_code ignored;
    if (!sandbox.empty()) std::filesystem::remove_all(sandbox, ignored);
  }

  std::string sandbox;
  tktest::HttpsTestServer server;
  std::shared_ptr<HttpClient::Client> client;
};

BenchPeer& Peer() {
  static BenchPeer* peer = new BenchPeer();  // kept to process exit
  return *peer;
}

std::string BulkPayload(size_t size) {
  std::string payload;
  for (size_t i = 0; payload.size() < size; ++i) {
    payload += "{\"index\":{\"_index\":\"logs-endpoint\"}}\n{\"event\":{\"sequence\":" +
               std::to_string(i) +
               ",\"kind\":\"event\"},\"process\":{\"pid\":" + std::to_string(1000 + i % 97) +
               ",\"name\":\"svchost.exe\"}}\n";
  }
  payload.resize(size);
  return payload;
}

void BM_GzipPostOverTls(benchmark::State& state) {
  BenchPeer& peer = Peer();
  if (!peer.server.ok() || !peer.client) {
    state.SkipWithError("local server or client did not start");
    return;
  }
  const std::string payload = BulkPayload(static_cast<size_t>(state.range(0)));
  HttpClient::Request request = peer.client->NewRequest(HttpClient::kApiResponseLimit);
  request.options.compress = true;
  const HttpClient::RequestTarget target{"/_bulk", "", payload, "application/x-ndjson"};
  int64_t requests = 0;
  for (auto _ : state) {
    HttpClient::RawResponse out;
    if (request.Perform(HttpMethod::Post, target, out) != kStatusSuccess || out.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    // The server keeps a record of every request; drop them now and then.
    if (++requests % 256 == 0) peer.server.ClearRecords();
  }
  state.SetItemsProcessed(requests);
  state.SetBytesProcessed(requests * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_GzipPostOverTls)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
