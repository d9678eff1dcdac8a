// Packages of collected samples and their upload: one zip per item
// ("alert.json", "data.json", then "error.txt" or "sample.bin"), PUT to the
// location the reputation answer named.
#include "artifacts/cloud/reputation_service.h"
#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "platform/files/file.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace {

constexpr char kUnit[] = "FileUploader";
constexpr uint64_t kReadLimit = 1073741824;
constexpr uint64_t kClientOptions = 6;
constexpr uint64_t kTimeoutSeconds = 300;
constexpr int16_t kLevel = 6;

void DeleteIfAny(const WString& path) {
  if (!path.empty() &&
      winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    (void)Vantrell::File::DeleteFile(path);
  }
}

NimboStatus AddEntry(const WString& source, const WString& package, const char16_t* entry,
                     bool append) {
  return CompressLib::ZipFile(nullptr, source, package, entry, kLevel, append, nullptr, nullptr,
                              false, nullptr);
}

NimboStatus WriteText(const WString& path, const std::string& text) {
  return Vantrell::File::WriteWholeFile(path, text.data(), text.size());
}

}  // namespace

NimboStatus FileUploader::Upload(const WString& file_path, const std::string& url) {
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (!client) return kStatusAnExpectedGoodPointerWasInvalid;
  Buffer contents;
  NimboStatus status = Vantrell::File::ReadWholeFile(file_path, contents, false, kReadLimit);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
    return status;
  }
  std::string host = url;
  if (!host.empty() && host.back() == '/') host.pop_back();
  status = client->Configure({host}, TlsConfig(), HttpClient::Credentials{}, kClientOptions, {}, "",
                             kTimeoutSeconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
    return status;
  }
  TK_LOG(kLogTrace, "Making cloud storage request");
  HttpClient::Request request = client->NewRequestWithDescription("", 1);
  HttpClient::RawResponse raw;
  status = request.Perform(HttpMethod::Put,
                           {"", "", std::string(contents.Text(), contents.Size()), ""}, raw);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
    return status;
  }
  if (raw.status != 200) {
    TK_LOG(kLogTrace, "Cloud storage returned HTTP %d [%s]", static_cast<int>(raw.status),
           Base64OfResponse(raw.body).c_str());
  }
  if (raw.transportCode != 0) {
    TK_LOG(kLogTrace, "Cloud storage returned Curl code %d [%s]", raw.transportCode,
           raw.errorText.c_str());
  }
  (void)kUnit;
  return kStatusSuccess;
}

std::string FileUploader::Base64OfResponse(const std::string& text) {
  std::string out;
  const NimboStatus status = StringLib::Base64Encode(text.data(), text.size(), out);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return out;
}

namespace ReputationService {

std::shared_ptr<FileUploader> MakeUploader() { return std::make_shared<FileUploader>(); }

void PackageUploadJob(UploadJob& job) {
  if (job.packaged) {
    if (job.packagingStatus != kStatusSuccess) TK_TRACE_CLEANUP(job.packagingStatus);
    return;
  }
  WString alert_path;
  WString data_path;
  WString error_path;
  NimboStatus status = MakeTempPath(alert_path, u"alert.json");
  if (status == kStatusSuccess) status = WriteText(alert_path, job.alert.ToJsonString());
  for (size_t i = 0; status == kStatusSuccess && i < job.items.size(); ++i) {
    SampleItem& item = job.items[i];
    status = MakeTempPath(item.packagePath, u"sample.zip");
    if (status == kStatusSuccess) status = MakeTempPath(data_path, u"data.json");
    if (status == kStatusSuccess) status = MakeTempPath(error_path, u"error.txt");
    if (status == kStatusSuccess)
      status = AddEntry(alert_path, item.packagePath, u"alert.json", false);
    if (status == kStatusSuccess) {
      Quorvel::QuorvelMap data;
      (void)data.SetString("full_file_path", winemu::Utf16ToUtf8(item.filePath));
      (void)data.SetU64("full_file_size", item.fullFileSize);
      (void)data.SetBool("is_chunk_upload", item.isChunkUpload);
      (void)data.SetU64("offset", item.offset);
      (void)data.SetU64("length", item.length);
      (void)data.SetString("encryption", item.encryptionMetadata);
      status = WriteText(data_path, data.ToJsonString());
    }
    if (status == kStatusSuccess)
      status = AddEntry(data_path, item.packagePath, u"data.json", true);
    DeleteIfAny(data_path);
    if (status == kStatusSuccess) {
      if (!item.errorText.empty()) {
        status = WriteText(error_path, item.errorText);
        if (status == kStatusSuccess) {
          status = AddEntry(error_path, item.packagePath, u"error.txt", true);
        }
        DeleteIfAny(error_path);
      } else {
        status = AddEntry(item.encryptedPath, item.packagePath, u"sample.bin", true);
      }
    }
    if (status == kStatusSuccess) {
      item.packaged = true;
    } else {
      TK_TRACE_CLEANUP(status);
    }
  }
  for (SampleItem& item : job.items) {
    DeleteIfAny(item.encryptedPath);
    item.encryptedPath.clear();
  }
  DeleteIfAny(alert_path);
  DeleteIfAny(data_path);
  DeleteIfAny(error_path);
  job.packaged = true;
  job.packagingStatus = status;
}

void UploadJobItems(UploadJob& job) {
  for (const SampleItem& item : job.items) {
    // An item whose package was not completed is not sent: the uploader
    // would be handed a partial archive or no path at all.
    if (!item.packaged) {
      TK_LOG(kLogDebug, "Skipping sample upload to [%s]: its package was not built (%s)",
             item.uploadUrl.c_str(), NimboStatusToString(job.packagingStatus));
      continue;
    }
    std::shared_ptr<FileUploader> uploader = MakeUploader();
    if (uploader) (void)uploader->Upload(item.packagePath, item.uploadUrl);
  }
}

}  // namespace ReputationService
