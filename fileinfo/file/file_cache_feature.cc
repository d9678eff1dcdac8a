#include "fileinfo/file/file_cache_feature.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/file/yara_results.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/storage/vault_lib.h"
#include "platform/hashing/hash.h"
#include "platform/install_layout.h"
#include "policy/sections/config_sections.h"

namespace FileCache {
namespace {

constexpr uint64_t kDatabaseSizeLimit = 104857600;
constexpr int32_t kFlushPeriodSeconds = 300;

// The vault entry of the database key source, and the length of a source
// drawn at first start.
constexpr char kKeySourceEntry[] = "fileCacheKeySource";
constexpr size_t kKeySourceLength = 32;

void FlushJob(void* /*context*/) { FlushWriteAheadLog(); }

// The deployment's key source: a secret of this installation kept in the
// sealed vault (readable by the service's identity only), so that the key
// stays the same from one start to the next without ever being built into
// the program. A host that has none yet gets 32 random bytes. The source is
// read back after a first write, so that two processes that race to make it
// agree on the one the vault kept.
NimboStatus LoadKeySource(std::vector<uint8_t>& source) {
  NimboStatus opened = kStatusSuccess;
  const std::shared_ptr<Vault> vault = Vault::Open(&opened);
  if (vault == nullptr) return TK_FAIL(opened != kStatusSuccess ? opened : kStatusInvalidState);
  const size_t name_length = sizeof(kKeySourceEntry) - 1;
  bool exists = false;
  TK_RETURN_IF_ERROR(vault->HasKey(kKeySourceEntry, name_length, exists));
  if (!exists) {
    CryptoLib* crypto = CryptoLib::Instance();
    if (crypto == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
    std::vector<uint8_t> fresh(kKeySourceLength);
    NimboStatus made = crypto->RandomBytes(fresh.data(), fresh.size());
    std::string timestamp;
    if (made == kStatusSuccess) {
      made = vault->SetKey(kKeySourceEntry, name_length,
                           reinterpret_cast<const char*>(fresh.data()), fresh.size(), timestamp);
    }
    OPENSSL_cleanse(fresh.data(), fresh.size());
    TK_RETURN_IF_ERROR(made);
  }
  VaultEntry entry;
  TK_RETURN_IF_ERROR(vault->ReadKey(kKeySourceEntry, name_length, entry));
  if (entry.value.empty()) return TK_FAIL(kStatusInvalidValue);
  source = std::move(entry.value);
  return kStatusSuccess;
}

// The database key: the SHA-256 text of the key source.
NimboStatus DatabaseKey(std::string& key) {
  std::vector<uint8_t> source;
  TK_RETURN_IF_ERROR(LoadKeySource(source));
  FileHashes digest;
  const NimboStatus hashed = Hash::HashBuffer(source.data(), static_cast<int32_t>(source.size()),
                                              &digest, false, false, true);
  OPENSSL_cleanse(source.data(), source.size());
  TK_RETURN_IF_ERROR(hashed);
  key = std::move(digest.sha256);
  return kStatusSuccess;
}

}  // namespace

const char* PluginName() { return "fileCache"; }

NimboStatus Start() {
  SimpleSqlConfig config;
  TK_RETURN_IF_ERROR(DatabaseKey(config.key));
  WString path = InstallLib::GetStateDirectory();
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  config.path = path + u"cache.db";
  config.kind = SqlStorageKind::File;
  config.access = SqlAccessMode::ReadWrite;
  config.maxSize = kDatabaseSizeLimit;
  config.keepFiles = true;
  const NimboStatus opened = OpenDatabase(config);
  // The database keeps its own copy to reopen the file; this one is wiped
  // as the key's source is.
  OPENSSL_cleanse(config.key.data(), config.key.size());
  TK_RETURN_IF_ERROR(opened);
  FileObjectInMemoryCache::SetCapacity(5000);
  const NimboStatus registered =
      PolicyConfig::GetInstance().KeepConfigCallback("fileCache", &OnConfiguration);
  if (registered != kStatusSuccess) {
    // The start fails: the database it opened is closed again.
    CloseDatabase();
    return TK_FAIL(registered);
  }
  if (Cron* cron = Cron::GetInstance(); cron != nullptr) {
    (void)cron->AddJob(&FlushJob, nullptr, kFlushPeriodSeconds);
  }
  return kStatusSuccess;
}

void Stop() {
  if (Cron* cron = Cron::GetInstance(); cron != nullptr) cron->RemoveJob(&FlushJob);
  CloseDatabase();
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& /*response*/) {
  const auto* section = dynamic_cast<const PolicyConfig::FileCacheSection*>(settings.get());
  if (section == nullptr) {
    TK_LOG(kLogDebug, "File Cache configuration is invalid");
    (void)TK_FAIL(kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  FileObjectInMemoryCache::SetCapacity(section->maxFileObjects);
  return kStatusSuccess;
}

}  // namespace FileCache
