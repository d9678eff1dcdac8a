// The "cloudServices" feature: alerts looked up at the cloud reputation
// service, and the samples that service asks for collected, encrypted and
// uploaded.
//
// - CloudServices::Start/Stop/Configure: the plugin and the apply callback
//   of the section "cloudServices" (the settings copy, the reputation
//   endpoint with its headers, the hourly byte budgets, the answer cache).
// - ReputationService::LookupAlert: a synchronous lookup (a behaviour rule
//   that requires reputation: the verdict decides whether its alert goes
//   on) or a queued one that "ReputationWorkerThread" performs, whose
//   answer fills the cache and may ask for samples. The worker runs only
//   while lookups or uploads wait: the first queued starts it and it ends
//   once both queues are empty; the cache's hourly prune is a task of the
//   process's shared timer.
// - Samples (sample_collection.cc): the files an answer names, read from
//   the producer's bytes, a parked copy or the disk, held to PE images and
//   the hourly budgets, AES-256-CBC encrypted under a fresh key that is
//   wrapped with RSA-OAEP (SHA-256) for the service.
// - Uploads (sample_upload.cc): the same worker, once no lookup is queued,
//   zips each sample with its alert and description and PUTs it to the
//   HTTPS location the answer named.
// The rules engine and the protections reach LookupAlert through
// rules/alerts/feature/reputation_hook.h, whose lookup Start installs.
//
// Thread-safety: one process-wide state; locks in the order queue lock,
// settings lock, a budget's lock; the cache's lock is taken alone.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifacts/cloud/reputation_cache.h"
#include "core/status.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "policy/sections/operation/cloud_services_settings.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "winemu/base/wstring.h"

using CloudServicesConfig = PolicyCloudServices::CloudServicesSettings;

namespace ReputationService {

using AlertSource = uint32_t;
using Decision = int32_t;
using SampleCandidate = Alerts::SampleCandidate;

// One sample the service asked for ("to_collect"), and what preparing it
// made of it.
struct SampleItem {
  std::string collectApiProvider;
  std::string uploadUrl;
  std::string alertField;
  bool isChunkUpload = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  // Why the sample was not prepared; empty when it was.
  std::string errorText;
  WString encryptedPath;
  WString packagePath;
  WString filePath;
  uint64_t fullFileSize = UINT64_MAX;
  // Base64 of the RSA-wrapped {"key", "iv"}.
  std::string encryptionMetadata;
  // Set by packaging once the item's package is complete.
  bool packaged = false;
};

// A scrambled copy of a candidate's bytes, kept while a queued lookup
// waits; destroying it deletes the file.
struct ParkedSample {
  ParkedSample() = default;
  ParkedSample(ParkedSample&& other) noexcept;
  ParkedSample& operator=(ParkedSample&& other) noexcept;
  ParkedSample(const ParkedSample&) = delete;
  ParkedSample& operator=(const ParkedSample&) = delete;
  ~ParkedSample();

  std::string alertField;
  WString sourcePath;
  std::shared_ptr<Buffer> data;
  WString parkedPath;
};

struct LookupRequest {
  // Copies the alert, without the configured stripped fields.
  LookupRequest(AlertSource source, std::string rule_id, const Quorvel::QuorvelMap& alert,
                bool diagnostic);
  LookupRequest(const LookupRequest&) = delete;
  LookupRequest& operator=(const LookupRequest&) = delete;

  AlertSource source;
  std::string ruleId;
  Quorvel::QuorvelMap alert;
  bool diagnostic;
  std::vector<SampleItem> items;
  std::vector<ParkedSample> parked;
  uint64_t remainingDiagnosticBytes = 0;
  uint64_t remainingProductionBytes = 0;
};

// Prepared samples on their way to the uploader; destroying the job deletes
// every item's encrypted sample and package.
struct UploadJob {
  UploadJob() = default;
  UploadJob(const UploadJob&) = delete;
  UploadJob& operator=(const UploadJob&) = delete;
  ~UploadJob();

  bool packaged = false;
  NimboStatus packagingStatus = kStatusUnexpectedFailure;
  Quorvel::QuorvelMap alert;
  std::vector<SampleItem> items;
};

// The reputation endpoint, rebuilt by every configuration.
struct EndpointSettings {
  TlsConfig tls;
  std::string baseUrl;
  std::string pathPrefix = "/v1/alerts-lookup/";
  std::map<std::string, std::string> headers;
};

// ---- Lookups ----
Decision LookupAlert(AlertSource source, const std::string& rule_id,
                     const Quorvel::QuorvelMap& alert, bool diagnostic,
                     const std::vector<SampleCandidate>& candidates, bool synchronous);
void RequestSampleCollection(AlertSource source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates);
Decision Lookup(LookupRequest& request, bool synchronous);
bool ShouldCollect(const LookupRequest& request);

// ---- Samples (sample_collection.cc) ----
void ParkCandidates(LookupRequest& request, const std::vector<SampleCandidate>& candidates);
[[nodiscard]] NimboStatus ParkSample(ParkedSample& out, const WString& path,
                                     const std::string& alert_field, std::shared_ptr<Buffer> data);
// REQUIRES: the queue lock (CollectSamplesLocked takes it).
void CollectSamples(LookupRequest& request, UploadJob& out,
                    const std::vector<SampleCandidate>& candidates);
bool PrepareSample(LookupRequest& request, std::shared_ptr<Buffer> data, const SampleItem& item,
                   SampleItem& out);
bool TakeSampleQuota(LookupRequest& request, uint64_t bytes);
bool IsExecutableBuffer(const std::shared_ptr<Buffer>& data);
bool IsExecutableFile(const WString& path);
// "sample_collection\<tick>_<base>" of the cache directory (created when
// missing); the file itself is not made.
[[nodiscard]] NimboStatus MakeTempPath(WString& out, const WString& base_name);
// The "sample_collection" directory with everything in it removed.
NimboStatus ResetSampleDirectory();
WString SampleDirectory();

// ---- Packages and uploads (sample_upload.cc) ----
void PackageUploadJob(UploadJob& job);
// Uploads every item whose package is complete; items without one are
// skipped and logged.
void UploadJobItems(UploadJob& job);

// ---- What tests read ----
EndpointSettings GetEndpointSettings();
std::shared_ptr<CloudServices::Reputation::ReputationCache> GetCache();
size_t PendingLookupCount();
size_t UploadJobCount();
// Whether the worker runs now (it runs only while lookups or uploads wait).
bool WorkerActiveForTesting();
// The settings copy.
CloudServicesConfig GetSettings();
// Test seam: the hourly lookup budget of diagnostic alerts full again.
void TEST_ResetLookupBudget();
// Test seam: the client time-out of lookups in seconds (2 outside tests;
// 0 restores it), so that a queued lookup on a busy test machine is not
// cut short. Takes effect with the next configuration.
void TEST_SetClientTimeoutSeconds(uint64_t seconds);

}  // namespace ReputationService

// The cloud-storage uploader: one PUT of a whole file to a URL.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  // 0 once the request was performed (whatever its HTTP status); the file
  // read's or the transport's status otherwise.
  virtual NimboStatus Upload(const WString& file_path, const std::string& url);
  static std::string Base64OfResponse(const std::string& text);
};

namespace ReputationService {
// A new uploader for each item (tests may replace the maker).
std::shared_ptr<FileUploader> MakeUploader();
}  // namespace ReputationService

namespace CloudServices {

const char* Name();
NimboStatus Start();
// The status of the sample directory's removal.
NimboStatus Stop();
NimboStatus Configure(std::shared_ptr<const CloudServicesConfig> config);
// The built-in origin of the reputation service (the cloud services origin).
std::string BuiltInReputationOrigin();

}  // namespace CloudServices
