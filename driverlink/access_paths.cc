#include "driverlink/access_paths.h"

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "document/text_conversion.h"
#include "driverlink/kernel_commands.h"
#include "platform/generic_utils.h"
#include "platform/hashing/platform_hash.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/files/file_api.h"

namespace KernelComms {
namespace {

constexpr size_t kMaxNameChars = 32767;
constexpr size_t kRecordFixed = 24;
constexpr size_t kCommandHead = 12;
constexpr size_t kPayload = 12;  // the payload follows the three header words
constexpr size_t kSignerNameUnits = 128;

struct DigestSlot {
  std::optional<FileCacheEa::Bytes> FileCacheEa::EntryData::*member;
  size_t offset;
  size_t length;
  uint32_t flag;
};

constexpr DigestSlot kDigests[] = {
    {&FileCacheEa::EntryData::md5, 16, 16, 0x2},
    {&FileCacheEa::EntryData::sha1, 32, 20, 0x4},
    {&FileCacheEa::EntryData::sha256, 52, 32, 0x8},
    {&FileCacheEa::EntryData::catalogSha1, 84, 20, 0x10},
    {&FileCacheEa::EntryData::catalogSha256, 104, 32, 0x20},
};
constexpr uint32_t kSignersFlag = 0x40;
constexpr uint32_t kProtectedWriterFlag = 0x1;
constexpr size_t kCountOffset = 136;
constexpr size_t kSignersOffset = 140;

void PutU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t GetU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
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
    const size_t size = name.size() * 2 + kRecordFixed;
    std::string record(size, '\0');
    auto* at = reinterpret_cast<uint8_t*>(record.data());
    PutU32(at, i + 1 == paths.size() ? 0 : static_cast<uint32_t>(size));
    std::memcpy(at + 4, key, sizeof key);
    const auto length = static_cast<uint16_t>(name.size() * 2);
    std::memcpy(at + 20, &length, sizeof length);
    if (!name.empty()) std::memcpy(at + 22, name.data(), name.size() * 2);
    chain += record;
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
  std::vector<uint8_t> buffer(chain.size() + 16, 0);
  PutU32(buffer.data(), 1);
  PutU32(buffer.data() + 4, code);
  PutU32(buffer.data() + 8, static_cast<uint32_t>(chain.size()));
  if (!chain.empty()) std::memcpy(buffer.data() + kCommandHead, chain.data(), chain.size());
  return SendKernelCommandEx(buffer.data(), static_cast<uint32_t>(buffer.size()));
}

NimboStatus BuildFileCacheWrite(uint64_t file_handle, const FileCacheEa::EntryData& record,
                                bool mark, std::vector<uint8_t>& command) {
  const size_t signers = record.signers ? record.signers->size() : 0;
  if (signers > kFileCacheSigners) return TK_FAIL(kStatusInvalidParameter);
  std::vector<uint8_t> buffer(kFileCacheFixedBytes + kFileCacheSignerBytes * signers, 0);
  PutU32(buffer.data(), 1);
  PutU32(buffer.data() + 4, WriteFileCache);
  PutU32(buffer.data() + 8, static_cast<uint32_t>(buffer.size() - 16));
  uint8_t* const payload = buffer.data() + kPayload;
  std::memcpy(payload, &file_handle, sizeof file_handle);
  PutU32(payload + 8, kFileCacheVersion);
  uint32_t flags = 0;
  for (const DigestSlot& slot : kDigests) {
    const std::optional<FileCacheEa::Bytes>& digest = record.*slot.member;
    if (!digest) continue;
    if (digest->size() != slot.length) return TK_FAIL(kStatusInvalidParameter);
    std::memcpy(payload + slot.offset, digest->data(), slot.length);
    flags |= slot.flag;
  }
  if (record.signers) {
    uint16_t count = 0;
    for (const FileCacheEa::SignerRecord& signer : *record.signers) {
      if (signer.name.size() > kSignerNameUnits) return TK_FAIL(kStatusInvalidParameter);
      uint8_t* entry = payload + kSignersOffset + kFileCacheSignerBytes * count;
      PutU32(entry, signer.status);
      if (!signer.name.empty()) std::memcpy(entry + 4, signer.name.data(), signer.name.size() * 2);
      if (signer.thumbprint) {
        std::memcpy(entry + 260, signer.thumbprint->data(),
                    std::min<size_t>(32, signer.thumbprint->size()));
      }
      ++count;
    }
    std::memcpy(payload + kCountOffset, &count, sizeof count);
    flags |= kSignersFlag;
  }
  if (mark) flags |= kProtectedWriterFlag;
  PutU32(payload + 12, flags);
  command = std::move(buffer);
  return kStatusSuccess;
}

NimboStatus ParseFileCacheRead(const std::vector<uint8_t>& command,
                               FileCacheEa::EntryData& record) {
  if (command.size() < kFileCacheReadBytes) return TK_FAIL(kStatusInvalidParameter);
  const uint8_t* const payload = command.data() + kPayload;
  const uint32_t flags = GetU32(payload + 12);
  FileCacheEa::EntryData read = record;
  for (const DigestSlot& slot : kDigests) {
    if ((flags & slot.flag) == 0) continue;
    read.*slot.member =
        FileCacheEa::Bytes(payload + slot.offset, payload + slot.offset + slot.length);
  }
  if ((flags & kSignersFlag) != 0) {
    uint16_t count = 0;
    std::memcpy(&count, payload + kCountOffset, sizeof count);
    if (count > kFileCacheSigners) return TK_FAIL(kStatusInvalidParameter);
    std::vector<FileCacheEa::SignerRecord> signers;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* entry = payload + kSignersOffset + kFileCacheSignerBytes * i;
      FileCacheEa::SignerRecord signer;
      signer.status = GetU32(entry);
      WString name(kSignerNameUnits, u'\0');
      std::memcpy(name.data(), entry + 4, kSignerNameUnits * 2);
      name.resize(std::find(name.begin(), name.end(), u'\0') - name.begin());
      signer.name = std::move(name);
      signer.thumbprint = FileCacheEa::Bytes(entry + 260, entry + 292);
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
  PutU32(command.data(), 1);
  PutU32(command.data() + 4, ReadFileCache);
  PutU32(command.data() + 8, static_cast<uint32_t>(kFileCacheReadBytes - 16));
  uint8_t* const payload = command.data() + kPayload;
  std::memcpy(payload, &file_handle, sizeof file_handle);
  PutU32(payload + 8, kFileCacheVersion);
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

void InstallFileCacheHooks() { FileCacheEa::SetStorageFunctions(&ReadHook, &WriteHook); }

}  // namespace KernelComms
