#include "fileinfo/file/file_cache_feature.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/cron.h"
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/file/yara_results.h"
#include "platform/hashing/hash.h"
#include "platform/install_layout.h"
#include "policy/sections/config_sections.h"

namespace FileCache {
namespace {

constexpr uint64_t kDatabaseSizeLimit = 104857600;
constexpr int32_t kFlushPeriodSeconds = 300;

Mutex::SrwLock key_lock;
std::string& KeySource() {
  static std::string* source = new std::string();
  return *source;
}

void FlushJob(void* /*context*/) { FlushWriteAheadLog(); }

NimboStatus DatabaseKey(std::string& key) {
  std::string source;
  {
    Mutex::SrwSharedGuard guard(key_lock);
    source = KeySource();
  }
  key.clear();
  if (source.empty()) return kStatusSuccess;
  FileHashes digest;
  TK_RETURN_IF_ERROR(Hash::HashBuffer(source.data(), static_cast<int32_t>(source.size()), &digest,
                                      false, false, true));
  key = std::move(digest.sha256);
  return kStatusSuccess;
}

}  // namespace

const char* PluginName() { return "fileCache"; }

void SetKeySource(std::string source) {
  Mutex::SrwExclusiveGuard guard(key_lock);
  KeySource() = std::move(source);
}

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
  TK_RETURN_IF_ERROR(OpenDatabase(config));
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
