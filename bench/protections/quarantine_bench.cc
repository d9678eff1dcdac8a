// The quarantine store on one thread, over real files: the quarantine of a
// 100 MB file on the same file system (three digests in one read, the
// stored item's DACL, the scrambled copy, the protected metadata, the state
// entry) and its restore (the checked clear copy moved back by handle, the
// DACL, attributes and mode put back), and one change of a state file that
// holds 65,535 entries (the whole file rewritten).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document/text/text_conversion.h"
#include "platform/hashing/hash.h"
#include "platform/hashing/platform_hash.h"
#include "protections/filescore/quarantine/quarantine_manager.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 100u * 1000u * 1000u;

class Rig {
 public:
  // With `state_entries`, a state file of that many entries is there first.
  explicit Rig(uint32_t state_entries = 0) {
    std::string tmpl = (fs::temp_directory_path() / "tk-quarantine-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    previous_ = winemu::SandboxRoot();
    winemu::SetSandboxRoot(root_);
    fs::create_directories(root_ + "/state");
    fs::create_directories(root_ + "/dir");
    if (state_entries != 0) WriteState(state_entries);
    manager_ = std::make_shared<QuarantineManager>();
    QuarantineManager::Settings settings;
    settings.quarantineDirectoryName = u".viraruvurur";
    settings.stateBaseDirectory = u"C:\\state";
    const std::string name = QuarantineManager::kStateFileName;
    settings.stateFileName = WString(name.begin(), name.end());
    manager_->Configure(settings);
    // The program's outputs, whose alerts and events go nowhere.
    struct Discarding : FileScoreOutputs {
      void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>&) override {}
      NimboStatus SendEvent(Quorvel::QuorvelMap&) override { return kStatusSuccess; }
    };
    manager_->SetOutputs(std::make_shared<Discarding>());
    QuarantineManager::Publish(manager_);
    ok_ = manager_->Start() == kStatusSuccess;
  }
  ~Rig() {
    if (manager_ != nullptr) manager_->Stop();
    QuarantineManager::Publish(nullptr);
    manager_.reset();
    winemu::SetSandboxRoot(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  QuarantineManager& manager() { return *manager_; }
  const std::string& root() const { return root_; }

  // The file's bytes, written once; its SHA-256.
  const std::string& Bytes() {
    if (bytes_.empty()) {
      bytes_.resize(kFileBytes);
      uint64_t x = 88172645463325252ull;
      for (size_t i = 0; i < bytes_.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes_[i], &x, std::min<size_t>(8, bytes_.size() - i));
      }
      FileHashes hashes;
      (void)Hash::HashBuffer(bytes_.data(), static_cast<int32_t>(bytes_.size()), &hashes, false,
                             false, true);
      sha256_ = hashes.sha256;
    }
    return bytes_;
  }
  void WriteFile() {
    std::ofstream(root_ + "/dir/large.exe", std::ios::binary | std::ios::trunc)
        .write(Bytes().data(), static_cast<std::streamsize>(Bytes().size()));
  }
  std::shared_ptr<QuarantineMetadata> Item() {
    auto item = std::make_shared<QuarantineMetadata>();
    (void)item->originalAlert.FromJson(
        R"({"file":{"path":"C:\\dir\\large.exe","hash":{"sha256":")" + sha256_ + R"("}}})", 0);
    return item;
  }

 private:
  void WriteState(uint32_t count) {
    std::string body(static_cast<size_t>(count) * 48, '\0');
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(&body[i * 48], &i, sizeof(i));
      std::memcpy(&body[i * 48 + 32], &i, sizeof(i));
    }
    std::string digest;
    std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
    (void)PlatformHash::Update(*context, body.data(), static_cast<uint32_t>(body.size()));
    (void)PlatformHash::Finish(*context, &digest);
    std::string text;
    (void)StringLib::Base64Encode(body.data(), body.size(), text);
    std::string header = "KIVNRAT_";
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(1, 2);
    put(3, 2);
    put(56, 4);
    put(count, 4);
    put(count * 48, 4);
    header += digest;
    fs::create_directories(root_ + "/state/.viraruvurur");
    std::ofstream(root_ + "/state/.viraruvurur/" + QuarantineManager::kStateFileName,
                  std::ios::binary)
        << header << text;
  }

  std::string root_;
  std::string previous_;
  std::shared_ptr<QuarantineManager> manager_;
  std::string bytes_;
  std::string sha256_;
  bool ok_ = false;
};

void BM_Quarantine100MB(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the manager did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    rig.WriteFile();
    auto item = rig.Item();
    state.ResumeTiming();
    if (rig.manager().QuarantineFile(item) != kStatusSuccess) {
      state.SkipWithError("quarantine failed");
      break;
    }
    state.PauseTiming();
    (void)rig.manager().RestoreFile(item);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_Quarantine100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore100MB(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the manager did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    rig.WriteFile();
    auto item = rig.Item();
    if (rig.manager().QuarantineFile(item) != kStatusSuccess) {
      state.SkipWithError("quarantine failed");
      break;
    }
    state.ResumeTiming();
    if (rig.manager().RestoreFile(item) != kStatusSuccess) {
      state.SkipWithError("restore failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_Restore100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StateChangeAt65535Entries(benchmark::State& state) {
  Rig rig(65535);
  if (!rig.ok() || rig.manager().State().Entries().size() != 65535) {
    state.SkipWithError("the state did not load");
    return;
  }
  QuarantineState& entries = rig.manager().State();
  uint32_t next = 0;
  for (auto _ : state) {
    // A key already listed: the old entry goes, the new one is appended,
    // and the file of 65,535 entries is written again.
    std::array<uint8_t, 32> key{};
    const uint32_t which = next++ % 65535;
    std::memcpy(key.data(), &which, sizeof(which));
    QuarantineItemId id{};
    std::memcpy(id.data(), &next, sizeof(next));
    if (entries.Add(key, id) != kStatusSuccess) {
      state.SkipWithError("the state was not written");
      break;
    }
  }
}
BENCHMARK(BM_StateChangeAt65535Entries)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
