// The artifact service's four figures:
// - CheckArchive: a downloaded manifest archive checked in memory: both
//   members unzipped, the RSA-4096 signature verified, the document parsed
//   and the entry of every identifier of the table read (25 look-ups).
// - Decode: a 100 MiB RC4 + zlib artifact validated (encoded SHA-256) and
//   decoded (RC4, inflate, decoded SHA-256) on one thread; bytes_per_second
//   is of the decoded bytes.
// - Update: a global update from the local HTTPS artifact server on
//   127.0.0.1: the entity-tag check, the archive, 24 artifacts of 60 MiB in
//   all downloaded, checked and installed with a backup of the previous set
//   (two sets take turns, so every pass downloads everything).
// - Reapply: a policy re-application's artifact work with everything
//   installed and unchanged: the user manifest taken in again (every file
//   reused, installed with backup) and both kinds' artifacts read and
//   decoded.
// A temporary directory becomes the C: drive; it is removed at the end.
// The machine is shared: run with --benchmark_repetitions and report medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "artifacts/artifact_manager.h"
#include "artifacts/artifact_test_util.h"
#include "artifacts/policy_host_test_util.h"
#include "artifacts/signature.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "testing/artifact_server.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// Both the path the server publishes under and the relative URL the manager asks for; the two must
// agree or the download finds nothing.
constexpr char kManifestPath[] = "/downloads/endpoint/manifest/artifacts-bench.zip";

// Empty until Setup has made the directory; main uses that to tell whether there is anything to
// remove.
std::string g_dir;

// Called at the start of each benchmark here, since a filter can leave out any of them and the
// library may enter one function several times. After the first call it returns at once, so files
// installed by an earlier run are still there in a later one.
void Setup() {
  if (!g_dir.empty()) return;
  // mkdtemp replaces the X characters in place, so it needs a writable string that ends in exactly
  // these six.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tk-artifacts-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  winemu::SetSandboxRoot(g_dir);
  InstallLib::InitializeInstallConfiguration();
}

// Compressible but not trivial content: words drawn from a small table.
std::string Content(size_t size, uint32_t seed) {
  static const char* kWords[] = {"process", "file", "rule", "query", "entries", "value",
                                 "name",    "hash", "path", "event", "signer",  "trust"};
  // A fixed seed gives the same bytes on each run, so figures from different runs compare like
  // with like.
  std::mt19937 random(seed);
  std::string out;
  // The loop can overshoot: the longest word has 7 characters, a digit and a space make 9, so a
  // string one byte short of the size ends 8 bytes over. The 16 spare bytes cover that without a
  // reallocation, and the resize below cuts the excess.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % 12];
    out += static_cast<char>('0' + random() % 10);
    out += ' ';
  }
  out.resize(size);
  return out;
}

// The server's certificate comes from the test authority, so that authority is added to this
// configuration's trusted roots. The server must outlive the use of the result, which holds its
// base URL.
Artifacts::ManifestConfig GlobalConfig(const tktest::ArtifactServer& server) {
  Artifacts::ManifestConfig config(Artifacts::kManifestGlobal);
  config.baseUrls = {server.BaseUrl()};
  config.relativeUrl = kManifestPath;
  (void)TlsConfig::AppendConfiguredCaCertificate(config.tls,
                                                 tktest::TestCertificates::Get().ca.cert_pem);
  return config;
}

void CheckArchive(benchmark::State& state) {
  Setup();
  auto artifacts = tktest::EveryArtifact(Artifacts::kArtifactGlobal);
  // The archive is built and signed once before the loop, so the figure holds the checking and
  // none of the preparation.
  const std::string text = tktest::ManifestText(artifacts);
  const tktest::TestSigningKey& key = tktest::TestSigningKey::First();
  const std::string archive =
      tktest::StoredZip({{"manifest.json", text}, {"manifest.sig", key.Sign(text)}});
  std::vector<std::string> identifiers;
  for (const auto& [identifier, info] : Artifacts::KnownArtifacts())
    identifiers.push_back(identifier);
  for (auto _ : state) {
    std::vector<std::shared_ptr<Buffer>> manifest, signature;
    if (CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), u"manifest.json",
                                              manifest) != kStatusSuccess ||
        CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), u"manifest.sig",
                                              signature) != kStatusSuccess) {
      // SkipWithError does not leave the loop by itself, hence the break after it here and in the
      // other benchmarks.
      state.SkipWithError("unzip");
      break;
    }
    std::string verifying;
    // The signature is checked over the extracted manifest bytes before they are parsed, with the
    // public half of the key that signed the text above.
    if (Artifacts::VerifyManifestSignature(*manifest[0], *signature[0], key.PublicPem(),
                                           verifying) != kStatusSuccess) {
      state.SkipWithError("signature");
      break;
    }
    Quorvel::QuorvelMap document, entries;
    if (document.FromJsonBuffer(*manifest[0], 0) != kStatusSuccess ||
        document.GetMap("artifacts", entries) != kStatusSuccess) {
      state.SkipWithError("parse");
      break;
    }
    size_t parsed = 0;
    for (const std::string& identifier : identifiers) {
      if (Artifacts::ParseManifestEntry(identifier, entries)) ++parsed;
    }
    // Keeps the count observable, so the optimizer cannot drop the look-ups as unused work.
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(CheckArchive)->Unit(benchmark::kMicrosecond);

void Decode(benchmark::State& state) {
  Setup();
  constexpr size_t kSize = size_t{100} << 20;
  tktest::FixtureArtifact fixture{Content(kSize, 7), true, true, ""};
  // The manifest entry and the file written below come from this one map, so the sizes and hashes
  // in the entry describe the bytes on disk.
  std::map<std::string, tktest::FixtureArtifact> one{{"global-configuration-v1", fixture}};
  Quorvel::QuorvelMap document, entries;
  (void)document.FromJson(tktest::ManifestText(one), 0);
  (void)document.GetMap("artifacts", entries);
  const auto entry = Artifacts::ParseManifestEntry("global-configuration-v1", entries);
  const WString directory =
      Artifacts::JoinPath(InstallLib::StateArtifactsDirectory, u"global-artifacts");
  (void)InstallLib::CreateProtectedDirectory(directory);
  // The directory outlives a single call of this function, so a file left by an earlier run is
  // removed before the new one is written.
  const WString path = Artifacts::InstalledArtifactPath("global-configuration-v1");
  (void)Vantrell::File::DeleteFile(path);
  (void)Vantrell::File::WriteWholeFile(path, one["global-configuration-v1"].encoded.data(),
                                       one["global-configuration-v1"].encoded.size());
  // Initialized once outside the loop: reading the entry and locating the file are not part of the
  // figure.
  Artifacts::Artifact artifact;
  if (artifact.Initialize(directory, entry, nullptr) != kStatusSuccess) {
    state.SkipWithError("initialize");
    return;
  }
  for (auto _ : state) {
    // A new buffer for each pass, so the cost of allocating the 100 MiB output is counted too.
    Buffer out;
    if (artifact.ValidateFile() != kStatusSuccess || artifact.ReadDecoded(out) != kStatusSuccess) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Wall-clock time is the base of the rate, so waiting for the disk counts as well as computing.
BENCHMARK(Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

std::map<std::string, tktest::PublishedArtifact> LargeSet(uint32_t seed) {
  std::map<std::string, tktest::PublishedArtifact> out;
  auto artifacts = tktest::EveryArtifact(Artifacts::kArtifactGlobal);
  // An even share of 60 MiB: with 24 artifacts it is 62,914,560 / 24 = 2,621,440 bytes.
  const size_t each = (size_t{60} << 20) / artifacts.size();
  uint32_t n = 0;
  for (auto& [identifier, artifact] : artifacts) {
    tktest::PublishedArtifact published;
    // The filter lists stay documents; the rest carry bulk.
    published.content = identifier.find("list") != std::string::npos
                            ? artifact.content
                            : Content(each, seed * 100 + n);
    // Published without any encoding, so the bytes transferred equal the bytes installed.
    published.encoded = published.content;
    out[identifier] = published;
    ++n;
  }
  return out;
}

void Update(benchmark::State& state) {
  Setup();
  tktest::ArtifactServer server;
  // Both sets are generated before the loop; making this much text inside it would swamp the
  // update itself.
  const std::map<std::string, tktest::PublishedArtifact> sets[2] = {LargeSet(1), LargeSet(2)};
  tktest::TestPolicyHost host;
  const Artifacts::ManifestConfig config = GlobalConfig(server);
  host.global = config;
  Artifacts::ArtifactManager manager(host);
  tktest::ManifestSigningKey signer;
  int turn = 0;
  for (auto _ : state) {
    // Publishing and signing are the server's side of the work and stay out of the timing.
    state.PauseTiming();
    // The tag changes with each turn, so the check below finds a new manifest on each pass.
    const std::string etag = "bench-" + std::to_string(turn);
    server.PublishGlobal(kManifestPath, sets[turn % 2], "v" + std::to_string(turn), etag, signer);
    ++turn;
    state.ResumeTiming();
    const Artifacts::EtagCheckResult check = manager.CheckManifestEtag();
    Buffer manifest, signature;
    std::string got;
    // The order matters: the tag check says whether to download, the download fills the manifest,
    // signature and tag, and processing takes those three. The first step that fails stops the
    // rest.
    if (!check.newManifestAvailable ||
        manager.DownloadManifest(manifest, signature, got) != kStatusSuccess ||
        manager.ProcessDownloadedManifest(manifest, signature, got, signer.PublicPem(), "latest",
                                          Artifacts::kArtifactGlobal) != kStatusSuccess) {
      state.SkipWithError("update");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{60} << 20));
}
// The count is fixed and even: passes 0 to 5 alternate the sets and end on the second. A
// repetition starts with the first set again, so it too meets different content from what the
// previous run left installed.
BENCHMARK(Update)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void Reapply(benchmark::State& state) {
  Setup();
  tktest::ArtifactServer server;
  tktest::ManifestSigningKey signer;
  std::map<std::string, tktest::PublishedArtifact> global;
  for (auto& [identifier, artifact] : tktest::EveryArtifact(Artifacts::kArtifactGlobal)) {
    global[identifier] = {artifact.content, artifact.content, "none", "none"};
  }
  std::map<std::string, tktest::PublishedArtifact> user;
  for (auto& [identifier, artifact] : tktest::EveryArtifact(Artifacts::kArtifactUser)) {
    user[identifier] = {artifact.content, artifact.content, "none", "none"};
  }
  server.PublishGlobal(kManifestPath, global, "v1", "e1", signer);
  const std::string user_text = server.PublishUser(user, "u1");
  tktest::TestPolicyHost host;
  const Artifacts::ManifestConfig config = GlobalConfig(server);
  host.global = config;
  Artifacts::ArtifactManager manager(host);
  Artifacts::ManifestConfig user_config(Artifacts::kManifestUser);
  // The user artifacts come from the same server, so the test authority's trust is copied from the
  // global configuration; the server's API key is added for the user requests.
  user_config.baseUrls = {server.BaseUrl()};
  user_config.tls = config.tls;
  user_config.apiKey = server.api_key();
  Buffer manifest, signature;
  std::string etag;
  const Buffer user_manifest = tktest::BufferOf(user_text);
  Quorvel::QuorvelMap response;
  // The first installation of both kinds, outside the timing. It does the downloads, so that the
  // loop finds the files already in place.
  if (manager.DownloadManifest(manifest, signature, etag) != kStatusSuccess ||
      manager.ProcessDownloadedManifest(manifest, signature, etag, signer.PublicPem(), "latest",
                                        Artifacts::kArtifactGlobal) != kStatusSuccess ||
      manager.ApplyUserArtifacts(user_config, user_manifest, response) != kStatusSuccess) {
    state.SkipWithError("setup");
    return;
  }
  // Forgets the requests of the installation above, so that the count after the loop covers the
  // re-applications alone.
  server.server().ClearRecords();
  for (auto _ : state) {
    std::string version, type;
    Artifacts::ArtifactContents global_contents, user_contents;
    // Just the user manifest is applied again; the global set is read back as installed.
    if (manager.ApplyUserArtifacts(user_config, user_manifest, response) != kStatusSuccess ||
        manager.GetArtifacts(Artifacts::kArtifactUser, version, user_contents, type) !=
            kStatusSuccess ||
        manager.GetArtifacts(Artifacts::kArtifactGlobal, version, global_contents, type) !=
            kStatusSuccess) {
      state.SkipWithError("reapply");
      break;
    }
  }
  // Proves that the files were reused: a single request during the loop turns the result into an
  // error instead of a misleadingly slow figure.
  if (server.server().RequestCount() != 0) state.SkipWithError("a re-application downloaded");
}
BENCHMARK(Reapply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code the removal reports failure without throwing, so a leftover file cannot
  // change the exit status. When a filter ran no benchmark, g_dir is empty and nothing is removed.
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  return 0;
}
