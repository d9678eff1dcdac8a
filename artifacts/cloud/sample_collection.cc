// Samples the cloud reputation service asked for: found in the producer's
// bytes, a parked copy or on disk, held to PE images and the hourly byte
// budgets, and encrypted for the service.
#include <cstring>

#include "artifacts/cloud/reputation_service.h"
#include "core/caches/rate_limiter.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "fileinfo/pe/pe_info.h"
#include "foundation/crypto/crypto_lib.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace ReputationService {
namespace internal {
struct ServiceState;
ServiceState& State();
}  // namespace internal

// The parts of the state this unit uses (defined in reputation_service.cc).
RateLimiter& SampleBudget(bool diagnostic);
void SampleSettings(uint64_t& max_sample_size, std::string& encryption_key);

namespace {

// The scramble of parked copies (not a secret: it keeps the parked bytes
// from being seen as the executable they are).
constexpr char kParkKey[] = "tkPark7";
constexpr uint64_t kReadLimit = 1073741824;

std::string Message(NimboStatus status) { return NimboStatusToString(status); }

// Paths compared as file-system paths: both separators alike, runs of them
// as one.
WString NormalisedPath(const WString& path) {
  WString out;
  for (char16_t c : path) {
    const char16_t d = c == u'/' ? u'\\' : c;
    if (d == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(d);
  }
  return out;
}

void DeleteIfAny(const WString& path) {
  if (!path.empty()) (void)Vantrell::File::DeleteFile(path);
}

bool FileSize(const WString& path, uint64_t& size) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    return false;
  }
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

// `length` bytes from `offset` of the file; the error text on failure.
bool ReadChunk(const WString& path, uint64_t offset, uint64_t length, Buffer& out,
               std::string& error) {
  Vantrell::File file;
  NimboStatus status = file.Open(path, FileAccessKind::Read, false, winemu::FILE_SHARE_READ, false);
  if (status != kStatusSuccess) {
    error = StringLib::FormatString("Failed to open the file: %s", Message(status).c_str());
    return false;
  }
  status = file.Seek(static_cast<int64_t>(offset), winemu::FILE_BEGIN, nullptr);
  if (status != kStatusSuccess) {
    error = StringLib::FormatString("Failed to seek the file: %s", Message(status).c_str());
    return false;
  }
  out.Resize(length);
  uint64_t done = 0;
  while (done < length) {
    winemu::DWORD got = 0;
    const uint64_t want = std::min<uint64_t>(length - done, 1u << 30);
    if (!winemu::ReadFile(file.handle, out.Data() + done, static_cast<winemu::DWORD>(want), &got,
                          nullptr) ||
        got == 0) {
      break;
    }
    done += got;
  }
  if (done != length) {
    error = StringLib::FormatString("Failed to read the file: %s",
                                    Message(kStatusFailedToReadFile).c_str());
    return false;
  }
  return true;
}

}  // namespace

ParkedSample::ParkedSample(ParkedSample&& other) noexcept { *this = std::move(other); }

ParkedSample& ParkedSample::operator=(ParkedSample&& other) noexcept {
  if (this != &other) {
    DeleteIfAny(parkedPath);
    alertField = std::move(other.alertField);
    sourcePath = std::move(other.sourcePath);
    data = std::move(other.data);
    parkedPath = std::move(other.parkedPath);
    other.parkedPath.clear();
  }
  return *this;
}

ParkedSample::~ParkedSample() { DeleteIfAny(parkedPath); }

UploadJob::~UploadJob() {
  for (const SampleItem& item : items) {
    DeleteIfAny(item.encryptedPath);
    DeleteIfAny(item.packagePath);
  }
}

WString SampleDirectory() {
  return PlatformDir::JoinPath(InstallLib::GetCacheDirectory(), u"sample_collection");
}

NimboStatus ResetSampleDirectory() {
  const WString directory = SampleDirectory();
  if (winemu::GetFileAttributesW(directory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    return kStatusSuccess;
  }
  return PlatformFile::RemovePath(directory);
}

NimboStatus MakeTempPath(WString& out, const WString& base_name) {
  const WString directory = SampleDirectory();
  if (directory.empty()) return kStatusInvalidInput;
  if (winemu::GetFileAttributesW(directory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES &&
      !winemu::CreateDirectoryW(directory.c_str(), nullptr)) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // The tick count names the file; a number after it keeps two files of
  // one millisecond apart.
  const std::string name =
      StringLib::FormatString("%llu_", static_cast<unsigned long long>(winemu::GetTickCount64()));
  WString candidate;
  for (uint64_t attempt = 0;; ++attempt) {
    std::string stem = name;
    if (attempt > 0)
      stem += StringLib::FormatString("%llu_", static_cast<unsigned long long>(attempt));
    candidate = PlatformDir::JoinPath(directory, winemu::Utf8ToUtf16(stem) + base_name);
    if (winemu::GetFileAttributesW(candidate.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) break;
  }
  out = candidate;
  return kStatusSuccess;
}

bool IsExecutableBuffer(const std::shared_ptr<Buffer>& data) {
  if (!data) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  return data->Size() > 0 && PeInfo::IsPeImage(data->Data(), data->Size());
}

bool IsExecutableFile(const WString& path) {
  uint32_t type = PeFileTypeOther;
  const NimboStatus status = PlatformFileType::GetFileType(path, type, false);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  return type == PeFileTypePe;
}

NimboStatus ParkSample(ParkedSample& out, const WString& path, const std::string& alert_field,
                       std::shared_ptr<Buffer> data) {
  if (!data || data->Size() == 0) return kStatusInvalidInput;
  WString parked;
  TK_RETURN_IF_ERROR(MakeTempPath(parked, u"samplex.bin"));
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) return kStatusAnExpectedGoodPointerWasInvalid;
  Buffer scrambled;
  NimboStatus status = crypto->XorCopy(kParkKey, *data, scrambled);
  if (status == kStatusSuccess) status = Vantrell::File::WriteWholeFile(parked, scrambled);
  if (status != kStatusSuccess) {
    (void)Vantrell::File::DeleteFile(parked);
    return status;
  }
  out.sourcePath = path;
  out.alertField = alert_field;
  out.parkedPath = parked;
  return kStatusSuccess;
}

void ParkCandidates(LookupRequest& request, const std::vector<SampleCandidate>& candidates) {
  uint64_t max_size = 0;
  std::string key;
  SampleSettings(max_size, key);
  for (const SampleCandidate& candidate : candidates) {
    std::shared_ptr<Buffer> bytes = candidate.data;
    if (!bytes) {
      if (!IsExecutableFile(candidate.path)) continue;
      bytes = std::make_shared<Buffer>();
      if (Vantrell::File::ReadWholeFile(candidate.path, *bytes, false, max_size) !=
          kStatusSuccess) {
        bytes->Clear();
      }
    }
    if (!IsExecutableBuffer(bytes)) continue;
    ParkedSample parked;
    if (ParkSample(parked, candidate.path, candidate.alertField, bytes) == kStatusSuccess) {
      request.parked.push_back(std::move(parked));
    }
  }
}

bool TakeSampleQuota(LookupRequest& request, uint64_t bytes) {
  RateLimitResult taken;
  if (!SampleBudget(request.diagnostic).Take(taken, bytes).allowed) {
    TK_TRACE_CLEANUP(kStatusNotPermitted);
    return false;
  }
  RateLimitResult production;
  RateLimitResult diagnostic;
  request.remainingProductionBytes = SampleBudget(false).Take(production, 0).remaining;
  request.remainingDiagnosticBytes = SampleBudget(true).Take(diagnostic, 0).remaining;
  return true;
}

bool PrepareSample(LookupRequest& request, std::shared_ptr<Buffer> data, const SampleItem& item,
                   SampleItem& out) {
  out = item;
  WString temp;
  const NimboStatus made = MakeTempPath(temp, u"sample.bin");
  if (made != kStatusSuccess) {
    out.errorText =
        StringLib::FormatString("Failed to create temp file: %s", Message(made).c_str());
    return true;
  }
  uint64_t max_size = 0;
  std::string key;
  SampleSettings(max_size, key);

  std::shared_ptr<Buffer> bytes;
  if (data) {
    out.fullFileSize = data->Size();
    if (!PeInfo::IsPeImage(data->Data(), data->Size())) {
      TK_TRACE_CLEANUP(kStatusFileIsNotAPEFile);
      out.errorText = "Not executable file";
      return true;
    }
    if (!item.isChunkUpload) {
      bytes = data;
    } else if (item.offset + item.length <= data->Size() &&
               item.offset + item.length >= item.offset) {
      bytes = std::make_shared<Buffer>();
      bytes->Assign(data->Data() + item.offset, item.length);
    } else {
      TK_TRACE_CLEANUP(kStatusOutOfRange);
      out.errorText = "Failed to read the chunk, file to small";
      return true;
    }
  } else {
    uint64_t size = 0;
    if (!FileSize(out.filePath, size)) {
      // Neither a sample nor a reason otherwise: say why.
      out.errorText = "Failed to read the file size";
      return true;
    }
    out.fullFileSize = size;
    // Every file sent is a PE image, whether read whole or as a chunk: an
    // answer cannot name an arbitrary file of the host.
    if (!IsExecutableFile(out.filePath)) {
      TK_TRACE_CLEANUP(kStatusFileIsNotAPEFile);
      out.errorText = "Not executable file";
      return true;
    }
    if (!item.isChunkUpload) {
      if (size > max_size) {
        TK_TRACE_CLEANUP(kStatusFailedToReadFile);
        out.errorText = "File too big";
        return true;
      }
      bytes = std::make_shared<Buffer>();
      const NimboStatus read =
          Vantrell::File::ReadWholeFile(out.filePath, *bytes, false, kReadLimit);
      if (read != kStatusSuccess) {
        out.errorText =
            StringLib::FormatString("Failed to read the file: %s", Message(read).c_str());
        return true;
      }
    } else if (size < item.offset + item.length) {
      TK_TRACE_CLEANUP(kStatusFailedToReadFile);
      out.errorText = "Cannot read requested chunk, file too small";
      return true;
    } else {
      bytes = std::make_shared<Buffer>();
      if (!ReadChunk(out.filePath, item.offset, item.length, *bytes, out.errorText)) return true;
    }
  }

  if (!TakeSampleQuota(request, bytes->Size())) return false;

  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) {
    out.errorText =
        StringLib::FormatString("Failed to generate random key: %s",
                                Message(kStatusAnExpectedGoodPointerWasInvalid).c_str());
    return true;
  }
  uint8_t aes_key[32];
  uint8_t iv[16];
  NimboStatus status = crypto->RandomBytes(aes_key, sizeof(aes_key));
  if (status != kStatusSuccess) {
    out.errorText =
        StringLib::FormatString("Failed to generate random key: %s", Message(status).c_str());
    return true;
  }
  status = crypto->RandomBytes(iv, sizeof(iv));
  if (status != kStatusSuccess) {
    out.errorText =
        StringLib::FormatString("Failed to generate random iv: %s", Message(status).c_str());
    return true;
  }
  status = crypto->AesCbcEncryptToFile(aes_key, iv, temp, *bytes);
  if (status != kStatusSuccess) {
    std::memset(aes_key, 0, sizeof(aes_key));
    (void)Vantrell::File::DeleteFile(temp);
    out.errorText = StringLib::FormatString("AES encryption failed: %s", Message(status).c_str());
    return true;
  }
  // The metadata's steps in order; the first failure ends the item with its
  // text (and the encrypted file goes).
  std::string key_text;
  std::string iv_text;
  std::string plain;
  Quorvel::QuorvelMap metadata;
  const char* failed = nullptr;
  status = StringLib::Base64Encode(aes_key, sizeof(aes_key), key_text);
  std::memset(aes_key, 0, sizeof(aes_key));
  if (status != kStatusSuccess) failed = "Failed to base64 encode key: %s";
  if (failed == nullptr && (status = metadata.SetString("key", key_text)) != kStatusSuccess) {
    failed = "Failed to store key: %s";
  }
  std::fill(key_text.begin(), key_text.end(), '\0');
  if (failed == nullptr &&
      (status = StringLib::Base64Encode(iv, sizeof(iv), iv_text)) != kStatusSuccess) {
    failed = "Failed to base64 encode iv: %s";
  }
  if (failed == nullptr && (status = metadata.SetString("iv", iv_text)) != kStatusSuccess) {
    failed = "Failed to store iv: %s";
  }
  if (failed == nullptr && (status = metadata.ToJson(plain)) != kStatusSuccess) {
    failed = "Failed to serialize encryption metadata: %s";
  }
  (void)metadata.Clear();
  if (failed != nullptr) {
    std::fill(plain.begin(), plain.end(), '\0');
    (void)Vantrell::File::DeleteFile(temp);
    out.errorText = StringLib::FormatString(failed, Message(status).c_str());
    return true;
  }
  Buffer plaintext;
  plaintext.Assign(plain.data(), plain.size());
  std::fill(plain.begin(), plain.end(), '\0');
  Buffer wrapped;
  status = crypto->RsaOaepEncrypt(key, plaintext, wrapped);
  std::memset(plaintext.Data(), 0, plaintext.Size());
  if (status != kStatusSuccess) {
    (void)Vantrell::File::DeleteFile(temp);
    out.errorText = StringLib::FormatString("RSA encryption failed: %s", Message(status).c_str());
    if (status == kStatusProvidedPublicKeyWasInvalid) {
      out.errorText += "\nEncryption key:\n\"" + key + "\"";
    }
    return true;
  }
  status = StringLib::Base64Encode(wrapped.Data(), wrapped.Size(), out.encryptionMetadata);
  if (status != kStatusSuccess) {
    (void)Vantrell::File::DeleteFile(temp);
    out.errorText = StringLib::FormatString("Failed to base64 encode encryption metadata: %s",
                                            Message(status).c_str());
    return true;
  }
  out.encryptedPath = temp;
  return true;
}

void CollectSamples(LookupRequest& request, UploadJob& out,
                    const std::vector<SampleCandidate>& candidates) {
  std::vector<SampleItem> prepared;
  for (const SampleItem& item : request.items) {
    WString file_path;
    (void)request.alert.GetWideStringByPath(item.alertField, file_path);
    std::shared_ptr<Buffer> bytes;
    bool found = false;
    for (const SampleCandidate& candidate : candidates) {
      if (candidate.alertField == item.alertField ||
          NormalisedPath(candidate.path) == NormalisedPath(file_path)) {
        bytes = candidate.data;
        found = true;
        break;
      }
    }
    if (!found) {
      bool dropped = false;
      for (ParkedSample& parked : request.parked) {
        if (parked.alertField != item.alertField &&
            NormalisedPath(parked.sourcePath) != NormalisedPath(file_path)) {
          continue;
        }
        auto restored = std::make_shared<Buffer>();
        NimboStatus status =
            Vantrell::File::ReadWholeFile(parked.parkedPath, *restored, false, kReadLimit);
        CryptoLib* crypto = CryptoLib::GetInstance();
        if (status == kStatusSuccess) {
          status = crypto ? crypto->XorBuffer(kParkKey, *restored)
                          : kStatusAnExpectedGoodPointerWasInvalid;
        }
        if (status != kStatusSuccess) {
          TK_TRACE_CLEANUP(status);
          dropped = true;
        } else {
          bytes = restored;
        }
        break;
      }
      if (dropped) continue;
    }
    SampleItem ready;
    SampleItem with_path = item;
    with_path.filePath = file_path;
    if (PrepareSample(request, bytes, with_path, ready)) prepared.push_back(std::move(ready));
  }
  request.parked.clear();
  Quorvel::QuorvelMap quota;
  (void)quota.SetU64("diagnostic", request.remainingDiagnosticBytes);
  (void)quota.SetU64("production", request.remainingProductionBytes);
  (void)request.alert.SetMap("remaining_hourly_bytes_quota", quota);
  out.packaged = false;
  out.packagingStatus = kStatusUnexpectedFailure;
  out.alert.MoveAssign(request.alert);
  out.items = std::move(prepared);
}

}  // namespace ReputationService
