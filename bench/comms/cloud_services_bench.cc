// The cloud services' four figures, against the local cloud peer on
// 127.0.0.1 (testing/cloud_peer.h):
// - CacheLookup: a reputation cache answer found among 1,204 production
//   entries; the counter p99_ns is the 99th percentile of single look-ups.
// - SyncRuleLookup: a synchronous rule lookup on the kept connection (the
//   answer names no fields, so nothing is cached); p99_ms per lookup.
// - SamplePrepare: a 100 MiB executable held in memory prepared for upload
//   (budget charge, fresh AES-256 key, CBC encryption to a file, RSA-OAEP
//   wrapping); bytes_per_second of the sample.
// - MalwareScoreLookup: malware-score lookups on the kept connection;
//   items_per_second.
// A temporary directory becomes the C: drive; it is removed at the end.
// The machine is shared: run with --benchmark_repetitions and report medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "artifacts/cloud/cloud_endpoints.h"
#include "artifacts/cloud/cloud_lookup.h"
#include "artifacts/cloud/reputation_cache.h"
#include "artifacts/cloud/reputation_service.h"
#include "foundation/http/tls_config.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "testing/cloud_peer.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"

namespace {

std::string g_dir;

// Prepares the sandbox and the trusted roots once per process. The authority's certificate must be
// on disk before the bundle is pointed at it, and the roots are reset and loaded again last, so
// that the peer's certificate verifies as one from a system root would.
void Setup() {
  if (!g_dir.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-cloud-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  winemu::SetSandboxRoot(g_dir);
  InstallLib::InitializeInstallConfiguration();
  const std::string bundle = g_dir + "/roots.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the bundle is read.
  std::ofstream(bundle) << tktest::TestCertificates::Get().ca.cert_pem;
  winemu::SetSystemCaBundleForTesting(bundle);
  TlsConfig::ResetSystemCertificatesForTesting();
  (void)TlsConfig::RefreshSystemRootCertificates();
}

// Started on first use and never deleted, so its address stays valid for the configuration that
// refers to it until the process ends. Idle connections are held for 60 seconds so that look-ups
// can go on using one, and request bodies are not recorded, which keeps memory from growing with
// the passes.
tktest::CloudPeer& Peer() {
  static tktest::CloudPeer* peer = [] {
    tktest::HttpsTestServer::Options options;
    options.keep_alive_seconds = 60;
    options.record_bodies = false;
    return new tktest::CloudPeer(options);
  }();
  return *peer;
}

// The private half is freed without being written anywhere, so the samples prepared here cannot be
// decrypted again; wrapping needs the public half alone.
std::string PublicKeyPem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key);
  char* data = nullptr;
  std::string pem(data, BIO_get_mem_data(out, &data));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

void ConfigureService() {
  CloudServicesConfig config;
  config.cloud = true;
  config.globalTelemetryEnabled = true;
  config.reputationUrl = Peer().BaseUrl() + "/v1/alerts-lookup/";
  config.productionCacheSize = 1204;
  config.diagnosticCacheSize = 1024;
  config.sampleCollectionEnabled = true;
  // Far beyond what a run can use up: 2^62 bytes an hour admits about 44 billion samples of 100
  // MiB, so the budget is charged but does not end the benchmark.
  config.productionSampleBytesPerHour = 1ull << 62;
  config.diagnosticSampleBytesPerHour = 1ull << 62;
  // Exactly 100 MiB, the size of the sample in SamplePrepare; a larger sample there needs a higher
  // limit here.
  config.maxSampleSize = 104857600;
  // Static, so the costly RSA key generation happens once and later calls configure the same key.
  static const std::string key = PublicKeyPem();
  config.sampleCollectionEncryptionKey = key;
  (void)CloudServices::Configure(std::make_shared<const CloudServicesConfig>(config));
}

// The hash is pasted into the JSON text as it is, so it must hold no quote, backslash or control
// character.
Quorvel::QuorvelMap Alert(const std::string& hash) {
  Quorvel::QuorvelMap alert;
  (void)alert.FromJson(R"({"file": {"hash": {"sha256": ")" + hash +
                           R"("}, "name": "a.exe"}, "process": {"name": "tool.exe"}})",
                       0);
  return alert;
}

// Sorts the caller's samples in place, so their time order is lost. With 1,000 samples it reports
// the one at index 990. Without samples it sets no counter.
void ReportP99(benchmark::State& state, std::vector<double>& samples, const char* name) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[name] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void CacheLookup(benchmark::State& state) {
  // The capacity equals the number of alerts added below, so the cache is full but has room for
  // all of them.
  CloudServices::Reputation::ReputationCache cache(1204, 1024);
  std::vector<Quorvel::QuorvelMap> alerts;
  for (int i = 0; i < 1204; ++i) {
    alerts.push_back(Alert("hash-" + std::to_string(i)));
    cache.Add(1, "", alerts.back(), false, 1, {"file.hash.sha256"});
  }
  std::vector<double> samples;
  // Room for 1,048,576 samples is taken beforehand, and recording stops when it is full. No
  // reallocation therefore disturbs the timing; later look-ups still run but do not enter the
  // percentile.
  samples.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Walks through the alerts in turn and wraps after 1,204, so the figure is not that of one
    // entry kept hot in the processor's cache.
    const int32_t verdict = cache.Lookup(1, "", alerts[i++ % alerts.size()], false);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(verdict);
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  }
  ReportP99(state, samples, "p99_ns");
}
BENCHMARK(CacheLookup);

void SyncRuleLookup(benchmark::State& state) {
  Setup();
  if (!Peer().ok()) {
    state.SkipWithError("peer");
    return;
  }
  // Set before the first look-up, for the rule "bench" that the loop asks about.
  Peer().SetReputationAnswer("rules/bench", tktest::CloudPeer::Json(R"({"conclusion": "block"})"));
  ConfigureService();
  const Quorvel::QuorvelMap alert = Alert("rule-alert");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t verdict = ReputationService::LookupAlert(0, "bench", alert, false, {}, true);
    const auto end = std::chrono::steady_clock::now();
    // 1 is the verdict expected for the "block" answer; anything else means that the peer's answer
    // did not arrive or was not understood, and timing it would mislead.
    if (verdict != 1) {
      state.SkipWithError("lookup");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  ReportP99(state, samples, "p99_ms");
}
BENCHMARK(SyncRuleLookup)->Unit(benchmark::kMillisecond);

void SamplePrepare(benchmark::State& state) {
  Setup();
  ConfigureService();
  constexpr size_t kSize = 100u << 20;
  auto bytes = std::make_shared<Buffer>();
  bytes->Resize(kSize);
  // A repeatable pattern: the first bytes are 7, 138 and 13, and it repeats after 256.
  for (size_t i = 0; i < kSize; ++i) bytes->Data()[i] = static_cast<uint8_t>(i * 131 + 7);
  // Makes the buffer look like a Windows executable: "MZ" at the start, the little-endian offset
  // 64 at byte 60, and the PE signature at that offset.
  bytes->Data()[0] = 'M';
  bytes->Data()[1] = 'Z';
  bytes->Data()[60] = 64;
  bytes->Data()[61] = bytes->Data()[62] = bytes->Data()[63] = 0;
  std::memcpy(bytes->Data() + 64, "PE\0\0", 4);
  ReputationService::SampleItem item;
  item.alertField = "process.executable";
  item.uploadUrl = "https://bench";
  for (auto _ : state) {
    ReputationService::LookupRequest request(1, "", Alert("sample"), false);
    // New for each pass, because its encryptedPath names the file deleted at the end of the pass.
    // Without that deletion each pass would leave about 100 MiB on disk; its cost is part of the
    // figure.
    ReputationService::SampleItem out;
    // Failure shows in two ways, a false result or an error text, and both end the run.
    if (!ReputationService::PrepareSample(request, bytes, item, out) || !out.errorText.empty()) {
      state.SkipWithError(out.errorText.c_str());
      break;
    }
    (void)Vantrell::File::DeleteFile(out.encryptedPath);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(SamplePrepare)->Unit(benchmark::kMillisecond);

void MalwareScoreLookup(benchmark::State& state) {
  Setup();
  if (!Peer().ok()) {
    state.SkipWithError("peer");
    return;
  }
  // 64 characters, the length of a SHA-256 digest in hexadecimal. The answer and the alert must
  // use the same one.
  const std::string sha(64, 'a');
  Peer().SetScoreAnswer(sha, tktest::CloudPeer::Json(R"({"status": "exception"})"));
  // Process-wide state, like the applied policy and the settings below, and it stays set after
  // this benchmark.
  PolicyConfig::GetInstance().state().cloudFeatures.malwareLookup.store(true);
  AppliedPolicySnapshot applied;
  applied.clusterUuid = "bench-cluster";
  AppliedPolicyInfo::Set(applied);
  // Starts from a copy of the current settings, so publishing changes the two cloud look-up fields
  // and keeps the others.
  Alerts::PublishedSettings settings = Alerts::Settings().Get();
  settings.cloudLookup = true;
  settings.cloudLookupUrl = Peer().ScoreUrl();
  Alerts::Settings().Publish(settings);
  const Quorvel::QuorvelMap alert = Alert(sha);
  for (auto _ : state) {
    // The peer answers "exception", so true is the one right result. A false would mean that the
    // look-up was switched off or failed, and its speed would say nothing.
    if (!CloudLookup::IsCloudException(alert)) {
      state.SkipWithError("lookup");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(MalwareScoreLookup);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The peer is still alive here, but the benchmarks that use the directory have ended.
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  return 0;
}
