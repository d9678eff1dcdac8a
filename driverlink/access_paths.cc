#include "driverlink/access_paths.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "driverlink/kernel_commands.h"
#include "platform/generic_utils.h"
#include "platform/hashing/platform_hash.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/files/file_api.h"

namespace KernelComms {
namespace {

constexpr size_t kMaxNameChars = 32767;
constexpr size_t kSignerNameUnits = std::size(wire::FileCacheSigner{}.name);

// Each digest of a record: its member, its field of the driver's value and
// its presence bit.
struct DigestSlot {
  std::optional<FileCacheEa::Bytes> FileCacheEa::EntryData::*member;
  size_t offset;
  size_t length;
  uint32_t flag;
};

constexpr DigestSlot kDigests[] = {
    {&FileCacheEa::EntryData::md5, offsetof(wire::FileCacheValue, md5),
     sizeof(wire::FileCacheValue::md5), wire::kFileCacheMd5},
    {&FileCacheEa::EntryData::sha1, offsetof(wire::FileCacheValue, sha1),
     sizeof(wire::FileCacheValue::sha1), wire::kFileCacheSha1},
    {&FileCacheEa::EntryData::sha256, offsetof(wire::FileCacheValue, sha256),
     sizeof(wire::FileCacheValue::sha256), wire::kFileCacheSha256},
    {&FileCacheEa::EntryData::catalogSha1, offsetof(wire::FileCacheValue, catalog_sha1),
     sizeof(wire::FileCacheValue::catalog_sha1), wire::kFileCacheCatalogSha1},
    {&FileCacheEa::EntryData::catalogSha256, offsetof(wire::FileCacheValue, catalog_sha256),
     sizeof(wire::FileCacheValue::catalog_sha256), wire::kFileCacheCatalogSha256},
};

static_assert(kFileCacheVersion == wire::kFileCacheVersion);
static_assert(kFileCacheSigners == wire::kFileCacheMaxSigners);
static_assert(kFileCacheSignerBytes == sizeof(wire::FileCacheSigner));
static_assert(kFileCacheFixedBytes == wire::kMinCommandSize + wire::kFileCacheRequestMin);
static_assert(kFileCacheReadBytes == wire::kMinCommandSize + wire::kFileCacheRequestMax);

// Writes the head of command `code` over the front of a whole command
// buffer (at least wire::kMinCommandSize bytes) and returns its payload.
std::span<uint8_t> PutCommandHead(std::vector<uint8_t>& buffer, uint32_t code) {
  wire::Store(buffer.data(), wire::KernelCommandHeader{
                                 wire::kCommandHeaderWord, code,
                                 static_cast<uint32_t>(buffer.size() - wire::kMinCommandSize)});
  return wire::TailOf<wire::KernelCommandHeader>(buffer.data(), buffer.size());
}

// The start of a request for the file of `file_handle`.
wire::FileCacheRequest RequestHead(uint64_t file_handle) {
  wire::FileCacheRequest head{};
  head.file_handle = file_handle;
  head.value.version = wire::kFileCacheVersion;
  return head;
}

// The first 16 bytes of the SHA-256 of the whole UTF-16 text.
NimboStatus PathKey(const WString& path, uint8_t key[16]) {
  const std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (!context) return TK_FAIL(kStatusUnexpectedFailure);
  if (!path.empty()) {
    TK_RETURN_IF_ERROR(
        PlatformHash::Update(*context, path.data(), static_cast<uint32_t>(path.size() * 2)));
  }
  std::string digest;
  TK_RETURN_IF_ERROR(PlatformHash::Finish(*context, &digest));
  if (digest.size() < 16) return TK_FAIL(kStatusUnexpectedFailure);
  std::memcpy(key, digest.data(), 16);
  return kStatusSuccess;
}

}  // namespace

NimboStatus BuildAccessPathRecords(const std::vector<std::string>& paths, std::string& records) {
  records.clear();
  std::string chain;
  const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
  for (size_t i = 0; i < paths.size(); ++i) {
    WString path;
    const NimboStatus converted = StringLib::Utf8ToWide(paths[i], path);
    if (converted != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to convert access path %zu", i);
      return TK_FAIL(converted);
    }
    WString device;
    if (volumes && volumes->DosPathToDevicePath(path, device) == kStatusSuccess) path = device;
    WString name;
    TK_RETURN_IF_ERROR(GenericUtils::ToUpperWide(path, name));
    if (name.size() > kMaxNameChars) return TK_FAIL(kStatusUnexpectedFailure);
    uint8_t key[16] = {};
    TK_RETURN_IF_ERROR(PathKey(path, key));
    const size_t name_bytes = name.size() * sizeof(char16_t);
    const size_t size =
        sizeof(wire::PatternRecord) + name_bytes + wire::kNamePatternTerminatorBytes;
    wire::PatternRecord head{};
    head.next = i + 1 == paths.size() ? 0 : static_cast<uint32_t>(size);
    head.value_a = wire::Load<uint64_t>(key);
    head.value_b = wire::Load<uint64_t>(key + 8);
    head.pattern_bytes = static_cast<uint16_t>(name_bytes);
    std::vector<uint8_t> record(size, 0);
    wire::Store(record.data(), head);
    if (!name.empty()) {
      std::memcpy(wire::TailOf<wire::PatternRecord>(record.data(), size).data(), name.data(),
                  name_bytes);
    }
    chain.append(reinterpret_cast<const char*>(record.data()), record.size());
  }
  records = std::move(chain);
  return kStatusSuccess;
}

NimboStatus SendAccessPaths(uint32_t code, const std::vector<std::string>& paths) {
  if (code != SetFileAccessPaths && code != SetRegistryAccessPaths) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::string chain;
  const NimboStatus built = BuildAccessPathRecords(paths, chain);
  if (built != kStatusSuccess) {
    TK_TRACE_CLEANUP(built);
    return built;
  }
  std::vector<uint8_t> buffer(chain.size() + wire::kMinCommandSize, 0);
  const std::span<uint8_t> payload = PutCommandHead(buffer, code);
  if (!chain.empty()) std::memcpy(payload.data(), chain.data(), chain.size());
  return SendKernelCommandEx(buffer.data(), static_cast<uint32_t>(buffer.size()));
}

NimboStatus BuildFileCacheWrite(uint64_t file_handle, const FileCacheEa::EntryData& record,
                                bool mark, std::vector<uint8_t>& command) {
  const size_t signers = record.signers ? record.signers->size() : 0;
  if (signers > kFileCacheSigners) return TK_FAIL(kStatusInvalidParameter);
  std::vector<uint8_t> buffer(kFileCacheFixedBytes + kFileCacheSignerBytes * signers, 0);
  const std::span<uint8_t> payload = PutCommandHead(buffer, WriteFileCache);
  wire::FileCacheRequest request = RequestHead(file_handle);
  wire::FileCacheValue& value = request.value;
  auto* const fields = reinterpret_cast<uint8_t*>(&value);
  for (const DigestSlot& slot : kDigests) {
    const std::optional<FileCacheEa::Bytes>& digest = record.*slot.member;
    if (!digest) continue;
    if (digest->size() != slot.length) return TK_FAIL(kStatusInvalidParameter);
    std::memcpy(fields + slot.offset, digest->data(), slot.length);
    value.flags |= slot.flag;
  }
  if (record.signers) {
    uint8_t* entry = wire::TailOf<wire::FileCacheRequest>(payload.data(), payload.size()).data();
    for (const FileCacheEa::SignerRecord& signer : *record.signers) {
      if (signer.name.size() > kSignerNameUnits) return TK_FAIL(kStatusInvalidParameter);
      wire::FileCacheSigner out{};
      out.status = signer.status;
      std::copy(signer.name.begin(), signer.name.end(), out.name);
      if (signer.thumbprint) {
        std::memcpy(out.thumbprint, signer.thumbprint->data(),
                    std::min(sizeof out.thumbprint, signer.thumbprint->size()));
      }
      wire::Store(entry, out);
      entry += sizeof out;
      ++value.signer_count;
    }
    value.flags |= wire::kFileCacheSigners;
  }
  if (mark) value.flags |= wire::kFileCacheProtectedWriter;
  wire::Store(payload.data(), request);
  command = std::move(buffer);
  return kStatusSuccess;
}

NimboStatus ParseFileCacheRead(const std::vector<uint8_t>& command,
                               FileCacheEa::EntryData& record) {
  if (command.size() < kFileCacheReadBytes) return TK_FAIL(kStatusInvalidParameter);
  const std::span<const uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(command.data(), command.size());
  const wire::FileCacheValue& value = wire::BodyAs<wire::FileCacheRequest>(payload)->value;
  const auto* const fields = reinterpret_cast<const uint8_t*>(&value);
  FileCacheEa::EntryData read = record;
  for (const DigestSlot& slot : kDigests) {
    if ((value.flags & slot.flag) == 0) continue;
    read.*slot.member =
        FileCacheEa::Bytes(fields + slot.offset, fields + slot.offset + slot.length);
  }
  if ((value.flags & wire::kFileCacheSigners) != 0) {
    const uint16_t count = value.signer_count;
    if (count > kFileCacheSigners) return TK_FAIL(kStatusInvalidParameter);
    const std::span<const wire::FileCacheSigner> entries = wire::RecordsAt<wire::FileCacheSigner>(
        wire::TailOf<wire::FileCacheRequest>(payload), count);
    std::vector<FileCacheEa::SignerRecord> signers;
    for (const wire::FileCacheSigner& entry : entries) {
      FileCacheEa::SignerRecord signer;
      signer.status = entry.status;
      signer.name =
          WString(entry.name, std::find(std::begin(entry.name), std::end(entry.name), u'\0'));
      signer.thumbprint =
          FileCacheEa::Bytes(std::begin(entry.thumbprint), std::end(entry.thumbprint));
      signers.push_back(std::move(signer));
    }
    read.signers = std::move(signers);
  }
  record = std::move(read);
  return kStatusSuccess;
}

NimboStatus WriteFileCacheRecord(uint64_t file_handle, const FileCacheEa::EntryData& record,
                                 bool caller_flag) {
  std::vector<uint8_t> command;
  const bool mark = !caller_flag && FileCacheEa::IsProcessProtected();
  const NimboStatus built = BuildFileCacheWrite(file_handle, record, mark, command);
  if (built != kStatusSuccess) {
    TK_LOG(kLogError, "File cache record refused (%s)", NimboStatusToString(built));
    return built;
  }
  const NimboStatus sent =
      SendKernelCommandEx(command.data(), static_cast<uint32_t>(command.size()));
  if (sent != kStatusSuccess) TK_TRACE_SET(sent);
  return sent;
}

NimboStatus ReadFileCacheRecord(uint64_t file_handle, FileCacheEa::EntryData& record) {
  std::vector<uint8_t> command(kFileCacheReadBytes, 0);
  wire::Store(PutCommandHead(command, ReadFileCache).data(), RequestHead(file_handle));
  const NimboStatus sent =
      SendKernelCommandEx(command.data(), static_cast<uint32_t>(command.size()));
  if (sent != kStatusSuccess) {
    TK_TRACE_CLEANUP(sent);
    return sent;
  }
  return ParseFileCacheRead(command, record);
}

namespace {

// The driver names the file by the kernel's handle of it.
NimboStatus ReadHook(winemu::HANDLE file, FileCacheEa::Entry& entry) {
  const uint64_t handle = winemu::KernelFileHandle(file);
  if (handle == 0) return TK_FAIL(kStatusInvalidHandle);
  return ReadFileCacheRecord(handle, entry.data);
}

NimboStatus WriteHook(winemu::HANDLE file, const FileCacheEa::Entry& entry, uint32_t flags) {
  const uint64_t handle = winemu::KernelFileHandle(file);
  if (handle == 0) return TK_FAIL(kStatusInvalidHandle);
  return WriteFileCacheRecord(handle, entry.data, (flags & 1) != 0);
}

}  // namespace

void InstallFileCacheHooks() {
  // From the kernel feature's start on, the records go through the driver.
  FileCacheEa::SetStorageFunctions(&ReadHook, &WriteHook);
}

}  // namespace KernelComms
