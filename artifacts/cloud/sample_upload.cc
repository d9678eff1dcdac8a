// Packages of collected samples and their upload: one zip per item
// ("alert.json", "data.json", then "error.txt" or "sample.bin", deflated at
// level 6, no password), PUT to the location the reputation answer named.
// A package is built in memory and written once (samples are bounded by the
// collection's size limit), so no working files are left on disk.
#include <zlib.h>

#include <string_view>

#include "artifacts/cloud/reputation_service.h"
#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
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

// One package: a zip archive of deflated entries (level 6, no password,
// no extra fields), built in memory and written once.
class PackageWriter {
 public:
  NimboStatus Add(const std::string& name, std::string_view content) {
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return kStatusFailureCompressingPayload;
    }
    std::string packed(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return kStatusFailureCompressingPayload;
    Entry entry;
    entry.name = name;
    entry.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                            static_cast<uInt>(content.size())));
    entry.size = static_cast<uint32_t>(content.size());
    entry.packedSize = static_cast<uint32_t>(packed.size());
    entry.offset = static_cast<uint32_t>(bytes_.size());
    Header(bytes_, 0x04034b50, entry, false);
    bytes_ += packed;
    entries_.push_back(std::move(entry));
    return kStatusSuccess;
  }
  NimboStatus WriteTo(const WString& path) {
    const uint32_t directory = static_cast<uint32_t>(bytes_.size());
    for (const Entry& entry : entries_) Header(bytes_, 0x02014b50, entry, true);
    const uint32_t directory_size = static_cast<uint32_t>(bytes_.size()) - directory;
    Put32(bytes_, 0x06054b50);
    Put16(bytes_, 0);
    Put16(bytes_, 0);
    Put16(bytes_, static_cast<uint16_t>(entries_.size()));
    Put16(bytes_, static_cast<uint16_t>(entries_.size()));
    Put32(bytes_, directory_size);
    Put32(bytes_, directory);
    Put16(bytes_, 0);
    return Vantrell::File::WriteWholeFile(path, bytes_.data(), bytes_.size());
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t packedSize = 0;
    uint32_t offset = 0;
  };
  static void Put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
  }
  static void Put32(std::string& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value & 0xffff));
    Put16(out, static_cast<uint16_t>(value >> 16));
  }
  // A local header, or with `central` a central-directory record.
  static void Header(std::string& out, uint32_t signature, const Entry& entry, bool central) {
    Put32(out, signature);
    if (central) Put16(out, 20);  // made by
    Put16(out, 20);               // needed to extract
    Put16(out, 0x0800);           // UTF-8 names
    Put16(out, 8);                // deflate
    Put16(out, 0);                // time
    Put16(out, 0x21);             // date: 1980-01-01
    Put32(out, entry.crc);
    Put32(out, entry.packedSize);
    Put32(out, entry.size);
    Put16(out, static_cast<uint16_t>(entry.name.size()));
    Put16(out, 0);  // extra
    if (central) {
      Put16(out, 0);  // comment
      Put16(out, 0);  // disk
      Put16(out, 0);  // internal attributes
      Put32(out, 0);  // external attributes
      Put32(out, entry.offset);
    }
    out += entry.name;
  }

  std::string bytes_;
  std::vector<Entry> entries_;
};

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
  const std::string alert_text = job.alert.ToJsonString();
  NimboStatus status = kStatusSuccess;
  for (size_t i = 0; status == kStatusSuccess && i < job.items.size(); ++i) {
    SampleItem& item = job.items[i];
    status = MakeTempPath(item.packagePath, u"sample.zip");
    PackageWriter package;
    if (status == kStatusSuccess) status = package.Add("alert.json", alert_text);
    if (status == kStatusSuccess) {
      Quorvel::QuorvelMap data;
      (void)data.SetString("full_file_path", winemu::Utf16ToUtf8(item.filePath));
      (void)data.SetU64("full_file_size", item.fullFileSize);
      (void)data.SetBool("is_chunk_upload", item.isChunkUpload);
      (void)data.SetU64("offset", item.offset);
      (void)data.SetU64("length", item.length);
      (void)data.SetString("encryption", item.encryptionMetadata);
      status = package.Add("data.json", data.ToJsonString());
    }
    if (status == kStatusSuccess) {
      if (!item.errorText.empty()) {
        status = package.Add("error.txt", item.errorText);
      } else {
        Buffer sample;
        status = Vantrell::File::ReadWholeFile(item.encryptedPath, sample, false, kReadLimit);
        if (status == kStatusSuccess) {
          status = package.Add("sample.bin", std::string_view(sample.Text(), sample.Size()));
        }
      }
    }
    if (status == kStatusSuccess) status = package.WriteTo(item.packagePath);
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
