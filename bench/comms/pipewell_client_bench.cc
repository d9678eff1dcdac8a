// Documents per second through the log-pipeline output client: batches of
// event-sized documents (about 1 KiB of JSON each) go as one window each to
// the local log-pipeline server on 127.0.0.1, which inflates the window,
// checks its framing and acknowledges it. Plain TCP and TLS; the argument
// is the window size (the output's bulk max size).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/outputs/pipewell_client.h"
#include "testing/pipewell_peer.h"
#include "testing/test_certificates.h"

namespace {

// The text stops inside the open message string, which is then filled in 27-byte steps until the
// body has at least 1000 bytes, so the finished body has 1002 to 1028. The filler must hold no
// quotes or backslashes, as nothing escapes it. In the raw literals a double backslash stays
// double, which is the JSON escape for one.
std::string EventBody(size_t i) {
  std::string body = R"({"@timestamp":"2026-01-01T00:00:00.000Z","event":{"kind":"event",)"
                     R"("category":["process"],"type":["start"],"sequence":)" +
                     std::to_string(i) +
                     R"(},"process":{"pid":4242,"name":"svchost.exe","executable":)"
                     R"("C:\\Windows\\System32\\svchost.exe","args":["-k","netsvcs"],)"
                     R"("parent":{"pid":812,"name":"services.exe"}},"host":{"name":"desk-01",)"
                     R"("os":{"family":"windows","version":"11"}},"message":")";
  while (body.size() < 1000) body += "lorem ipsum dolor sit amet ";
  // Closes the message string and the outermost object.
  body += "\"}";
  return body;
}

void Run(benchmark::State& state, bool tls) {
  tktest::PipewellPeer::Options options;
  options.tls = tls;
  options.keep_documents = false;
  tktest::PipewellPeer peer(options);
  if (!peer.ok()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  PolicyComms::PipewellConfig config;
  config.hosts = {peer.Address()};
  // The same argument sets the number of documents below, so that one Send call carries one full
  // window.
  config.bulkMaxSize = static_cast<uint32_t>(state.range(0));
  config.compressionLevel = 3;
  if (tls) {
    config.tls.enabled = true;
    (void)TlsConfig::AppendConfiguredCaCertificate(config.tls,
                                                   tktest::TestCertificates::Get().ca.cert_pem);
  }
  auto client = Comms::PipewellClient::Create(config);
  std::vector<Comms::DocumentHandle> documents;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto document = std::make_shared<Comms::DataStreamDocument>();
    // Starting at 100000 keeps every id at six digits for the window sizes used here (id-100000 to
    // id-102047), so string order matches numeric order.
    document->id = "id-" + std::to_string(100000 + i);
    document->index = "logs-endpoint.events.process-default";
    document->body = EventBody(static_cast<size_t>(i));
    document->rejected = false;
    document->isLogs = true;
    documents.push_back(std::move(document));
  }
  // Lives outside the loop, so the value left by one Send is passed to the next.
  std::string last;
  for (auto _ : state) {
    // Copies the handles, not the bodies. Send empties the vector it is given, so the full list
    // has to stay untouched for the next iteration.
    std::vector<Comms::DocumentHandle> batch = documents;
    std::vector<Comms::DocumentHandle> sent;
    // There is no second attempt here: a document left in the batch counts as a failure even when
    // the status is success.
    if (client->Send(batch, sent, last) != kStatusSuccess || !batch.empty()) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Reads the first document, so the window argument must be at least 1.
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<int64_t>(documents[0]->body.size()));
}

void BM_PipewellPlain(benchmark::State& state) { Run(state, false); }
void BM_PipewellTls(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_PipewellPlain)->Arg(256)->Arg(2048)->UseRealTime();
BENCHMARK(BM_PipewellTls)->Arg(256)->Arg(2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
