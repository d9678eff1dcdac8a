#include "driverlink/translation/file_events.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/caches/block_pool.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/platform_time.h"
#include "document/text/text_conversion.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/call_stacks.h"
#include "driverlink/translation/entry_body.h"
#include "driverlink/translation/events_intake.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/security/sid_cache.h"
#include "platform/volume/volume_device_info_cache.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/base/clock.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"

namespace Kernel {
namespace {

constexpr size_t kSampleHead = 16;
constexpr uint64_t kEntropyWhole = 8192;
constexpr size_t kEntropyPiece = 4096;

std::atomic<bool> g_entropy{false};

// The full text of a field the driver may have shortened; the shortened
// text when it cannot be completed.
WString CompletedText(const char16_t (&text)[wire::kPathFieldChars], uint32_t truncated,
                      uint32_t full_length, uint64_t key) {
  const WString cut = FieldText(text);
  std::u16string full;
  if (KernelComms::CompletePath(cut.c_str(), truncated != 0, full_length, key, full) ==
      kStatusSuccess) {
    return full;
  }
  return cut;
}

// The pattern values of a watched access as 32 lower-case hex digits.
std::string PatternText(const uint64_t (&pattern)[2]) {
  std::string hex;
  (void)StringLib::BytesToHex(reinterpret_cast<const uint8_t*>(pattern), sizeof pattern, hex);
  return hex;
}

// The user of the operation from the SID field, each part when known.
void SetUser(Event& event, const uint8_t (&sid)[wire::kSidFieldBytes]) {
  if (!winemu::IsValidSid(sid) || winemu::GetLengthSid(sid) > wire::kSidFieldBytes) return;
  std::string text;
  WString account, domain;
  const NimboStatus status = WinApi::GetSidAccountNames(sid, text, account, domain);
  if (status != kStatusSuccess && text.empty()) {
    TK_TRACE_SET(status);
    return;
  }
  if (!text.empty()) event.SetUserSid(text);
  if (!account.empty()) event.SetUserName(account);
  if (!domain.empty()) event.SetUserDomain(domain);
}

void SetToken(Event& event, const wire::TokenUniqueId& token) {
  if (token.low == 0 && token.high == 0) return;
  event.SetTokenProcUniqueLow(static_cast<int64_t>(token.low));
  event.SetTokenProcUniqueHigh(static_cast<int64_t>(token.high));
}

void SetCallStack(Event& event, const wire::CallStackRecord& stack) {
  if (stack.frame_count == 0) return;
  (void)SetStackCapture(event, reinterpret_cast<const uint8_t*>(&stack), sizeof stack);
}

// The drive-letter form of a device path, the path itself when it has none.
WString DosForm(const WString& path) {
  WString dos;
  const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
  if (volumes) {
    if (volumes->DevicePathToDosPath(path, dos) == kStatusSuccess) return dos;
  } else if (!path.empty() && path[0] == u'\\' &&
             PlatformProcesses::NativePathToDosPath(path, dos) == kStatusSuccess) {
    return dos;
  }
  return path;
}

// "S-1-5-18" and "S-1-5-19", converted once.
struct ServiceAccounts {
  bool converted = false;
  std::vector<uint8_t> system;
  std::vector<uint8_t> localService;
};

const ServiceAccounts& WellKnownAccounts() {
  static const ServiceAccounts accounts = [] {
    ServiceAccounts made;
    winemu::PSID system = nullptr;
    winemu::PSID local = nullptr;
    if (winemu::ConvertStringSidToSidW(u"S-1-5-18", &system) &&
        winemu::ConvertStringSidToSidW(u"S-1-5-19", &local)) {
      const auto* s = static_cast<const uint8_t*>(system);
      const auto* l = static_cast<const uint8_t*>(local);
      made.system.assign(s, s + winemu::GetLengthSid(system));
      made.localService.assign(l, l + winemu::GetLengthSid(local));
      made.converted = true;
    }
    if (system != nullptr) winemu::LocalFree(system);
    if (local != nullptr) winemu::LocalFree(local);
    return made;
  }();
  return accounts;
}

// Whether the operation's user is SYSTEM or LOCAL SERVICE (false when the
// well-known SIDs could not be made).
bool IsServiceAccount(const wire::FileBody& body) {
  const ServiceAccounts& accounts = WellKnownAccounts();
  if (!accounts.converted) return false;
  const uint8_t* sid = body.user_sid;
  if (!winemu::IsValidSid(sid)) return false;
  const size_t length = winemu::GetLengthSid(sid);
  auto same = [&](const std::vector<uint8_t>& known) {
    return known.size() == length && std::memcmp(known.data(), sid, length) == 0;
  };
  return same(accounts.system) || same(accounts.localService);
}

void WriteSize(KernelQueueEntry& entry, int64_t size) {
  (void)StoreEntryField(entry.payload, offsetof(wire::FileBody, file_size), size);
}

// Reads until `length` bytes or no progress.
bool ReadExactly(Vantrell::File& file, uint8_t* into, size_t length) {
  return file.Read(into, length, true) == static_cast<int64_t>(length);
}

NimboStatus OpenForSample(Vantrell::File& file, const WString& path, bool asynchronous) {
  const int attempts = asynchronous ? 5 : 1;
  NimboStatus status = kStatusSuccess;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      if (GlobalStop.IsStopRequested()) return kStatusCanceled;
      winemu::Sleep(20);
    }
    status = PlatformFile::OpenForScan(file, path, false);
    if (status != kStatusSharingViolationEncountered && status != kStatusAnIoctlCallFailed) break;
  }
  return status;
}

}  // namespace

void SetFileEntropyEnabled(bool enabled) { g_entropy.store(enabled, std::memory_order_relaxed); }
bool FileEntropyEnabled() { return g_entropy.load(std::memory_order_relaxed); }

double ByteEntropy(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return 0;
  size_t counts[256] = {};
  for (uint8_t b : bytes) ++counts[b];
  double entropy = 0;
  const double total = static_cast<double>(bytes.size());
  for (size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

NimboStatus BuildTrustDocument(Quorvel::QuorvelMap& document, uint32_t pid, const WString& path) {
  document = Quorvel::QuorvelMap();
  timespec now{};
  TK_RETURN_IF_ERROR(PlatformTime::GetCurrentTimespec(&now));
  TK_RETURN_IF_ERROR(Timestamp::SetTimestampField(document, now));
  TK_RETURN_IF_ERROR(OrxEvent::SetCreated(document, now));
  // The skeleton joins only once the document builders are installed.
  (void)Orx::InitDocument(document, 2);
  WString image;
  EventsIntake* const intake = InstalledEventsIntake();
  if ((intake != nullptr && intake->ProcessImageOf(pid, image) && !image.empty()) ||
      PlatformProcesses::GetProcessImagePathByPid(pid, image) == kStatusSuccess) {
    TK_RETURN_IF_ERROR(document.SetWideStringByPath("process.executable", true, image));
    WString name;
    if (GenericUtils::GetFileName(image, name) == kStatusSuccess) {
      TK_RETURN_IF_ERROR(document.SetWideStringByPath("process.name", true, name));
    }
  }
  TK_RETURN_IF_ERROR(document.SetU64ByPath("process.pid", true, pid));
  TK_RETURN_IF_ERROR(Orx::AddEventCategory(document, std::string("file")));
  return document.SetWideStringByPath("file.path", true, path);
}

bool IsFileEventTrusted(const wire::FileBody& body) {
  if (!Trust::HasTrustLists()) return false;
  Quorvel::QuorvelMap document;
  const NimboStatus built =
      BuildTrustDocument(document, body.process_id, FieldText(body.file_name));
  if (built != kStatusSuccess) {
    TK_TRACE_CLEANUP(built);
    return false;
  }
  return Trust::IsTrusted(document);
}

NimboStatus ReadFileContentSample(KernelQueueEntry& entry, bool asynchronous) {
  if (entry.payload.size() != PayloadSize(kEntryFile)) return TK_FAIL(kStatusInvalidInput);
  const auto body = EntryBody<wire::FileBody>(entry.payload);
  const uint32_t operation = body.operation;
  if (operation > wire::kFileWatchedOpen) {
    TK_LOG(kLogDebug, "Unknown file operation: %u", operation);
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  const bool entropy = FileEntropyEnabled();
  bool read = false;
  switch (operation) {
    case wire::kFileCreated:
    case wire::kFileOverwritten:
      read = entropy || !IsServiceAccount(body);
      break;
    case wire::kFileModified:
    case wire::kFileRenamed:
      read = entropy;
      break;
    default:
      break;
  }
  if (!read) {
    WriteSize(entry, -1);
    return kStatusSuccess;
  }
  if (IsFileEventTrusted(body)) return kStatusSuccess;

  const WString path = FieldText(body.file_name);
  // A name with nothing behind it (the file is gone again, or its folder
  // never was) is not opened: the open would only find that out, after its
  // path conversions and volume probes.
  if (PlatformFile::NamesNothing(path)) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  Vantrell::File file;
  const NimboStatus opened = OpenForSample(file, path, asynchronous);
  if (opened != kStatusSuccess) {
    TK_TRACE_CLEANUP(opened);
    return opened;
  }
  uint64_t size = 0;
  if (file.GetSize(size) != kStatusSuccess)
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  if (size >= static_cast<uint64_t>(INT64_MAX)) {
    WriteSize(entry, -1);
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  WriteSize(entry, static_cast<int64_t>(size));
  if (size == 0) {
    entry.contentSample.clear();
    return kStatusSuccess;
  }
  std::vector<uint8_t> sample;
  if (entropy && size > kEntropyWhole) {
    sample.resize(2 * kEntropyPiece);
    if (!ReadExactly(file, sample.data(), kEntropyPiece) ||
        file.Seek(static_cast<int64_t>(size - kEntropyPiece), 0, nullptr) != kStatusSuccess ||
        !ReadExactly(file, sample.data() + kEntropyPiece, kEntropyPiece)) {
      return TK_FAIL(kStatusFailedToReadFile);
    }
  } else {
    sample.resize(entropy ? size : std::min<uint64_t>(size, kSampleHead));
    if (!ReadExactly(file, sample.data(), sample.size())) return TK_FAIL(kStatusFailedToReadFile);
  }
  entry.contentSample = std::move(sample);
  return kStatusSuccess;
}

NimboStatus BuildFileEvent(const KernelQueueEntry& entry, std::shared_ptr<FileEvent>& out) {
  out.reset();
  if (entry.payload.size() != PayloadSize(kEntryFile)) return TK_FAIL(kStatusInvalidInput);
  const auto body = EntryBody<wire::FileBody>(entry.payload);
  auto event = BlockPool::MakeShared<FileEvent>();
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetFileSize(0);
  const bool entropy = FileEntropyEnabled();
  if (entropy) event->SetFileEntropy(0);

  const WString path = CompletedText(body.file_name, body.file_name_truncated,
                                     body.file_name_full_length, body.file_name_key);
  SetUser(*event, body.user_sid);
  event->SetTid(body.thread_id);

  const uint32_t operation = body.operation;
  if (operation <= wire::kFileWatchedOpen) event->SetOpcode(static_cast<int32_t>(operation));
  switch (operation) {
    case wire::kFileCreated:
      event->SetIsCreate(true);
      event->SetDesiredAccess(body.desired_access);
      event->SetCreateDisposition(body.create_disposition);
      event->SetCreateOptions(body.create_options);
      event->SetShareAccess(body.share_access);
      event->SetFileAttributes(body.file_attributes);
      break;
    case wire::kFileRenamed: {
      const WString old_path =
          DosForm(CompletedText(body.second_name, body.second_name_truncated,
                                body.second_name_full_length, body.second_name_key));
      if (!old_path.empty()) {
        event->SetOldFilePath(old_path);
        WString old_name;
        if (GenericUtils::GetFileName(old_path, old_name) == kStatusSuccess) {
          event->SetOldFileName(old_name);
        }
      }
      break;
    }
    case wire::kFileWatchedOpen:
      event->SetAccessMatchId(PatternText(body.pattern));
      event->SetEventOutcome(static_cast<int32_t>(body.create_result) < 0 ? "failure" : "success");
      break;
    default:
      break;
  }

  WString name;
  if (path.empty()) {
    TK_TRACE_SET(kStatusInvalidParameter);
  } else if (GenericUtils::GetFileName(path, name) == kStatusSuccess) {
    event->SetFileName(std::move(name));
  }
  event->SetFilePath(path);
  event->SetPid(body.process_id);
  event->SetMonotonicId(body.sequence_number);
  event->SetFileSize(static_cast<int64_t>(body.file_size));
  if (!entry.contentSample.empty()) {
    // Over the whole sample, as the file message handling takes it (not
    // the mean of its kilobyte blocks, which a short last block would pull
    // down for random content): the ransomware scripts judge it by the
    // sample's size.
    if (entropy) event->SetFileEntropy(ByteEntropy(entry.contentSample));
    std::string hex;
    if (StringLib::BytesToHex(entry.contentSample.data(),
                              std::min(kSampleHead, entry.contentSample.size()),
                              hex) == kStatusSuccess) {
      event->SetFileDataMove(std::move(hex));
    }
  }
  event->SetParentPid(body.parent_process_id);
  event->SetTimestamp(entry.kernelTime);
  SetToken(*event, body.token_id);
  SetCallStack(*event, body.call_stack);
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus BuildRegistryEvent(const KernelQueueEntry& entry, std::shared_ptr<RegistryEvent>& out) {
  out.reset();
  if (entry.payload.size() != PayloadSize(kEntryRegistry)) return TK_FAIL(kStatusInvalidInput);
  const auto body = EntryBody<wire::RegistryBody>(entry.payload);
  const WString key = CompletedText(body.key_path, body.key_path_truncated,
                                    body.key_path_full_length, body.key_path_key);
  if (key.empty()) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  auto event = BlockPool::MakeShared<RegistryEvent>();
  const uint32_t kind = body.kind;
  event->SetOpcode(static_cast<int32_t>(kind));
  event->SetPid(body.process_id);
  event->SetKeyPath(key);
  event->SetKeyType(body.value_type);
  const uint64_t count = body.data_length;
  event->SetBytesWrittenCount(count);
  SetUser(*event, body.user_sid);
  if (count != 0) {
    // The driver copies at most the data field; a larger count is cut to it.
    const uint64_t kept = std::min<uint64_t>(count, wire::kRegistryDataBytes);
    event->SetBytesWrittenCount(kept);
    Buffer data;
    data.Assign(body.data, kept);
    event->SetBytesWritten(data);
  }
  event->SetTimestamp(entry.kernelTime);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  if (kind == wire::kRegistryValueQuery || kind == wire::kRegistryKeySave) {
    event->SetDriverDataHex(PatternText(body.pattern));
    event->SetEventOutcome(body.operation_status < 0 ? "failure" : "success");
  }
  SetToken(*event, body.token_id);
  SetCallStack(*event, body.call_stack);
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus BuildPipeEvent(const KernelQueueEntry& entry, std::shared_ptr<FileEvent>& out) {
  out.reset();
  if (entry.payload.size() != PayloadSize(kEntryPipe)) return TK_FAIL(kStatusInvalidInput);
  const auto body = EntryBody<wire::PipeBody>(entry.payload);
  auto event = BlockPool::MakeShared<FileEvent>();
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetFileSize(0);
  event->SetTimestamp(entry.kernelTime);
  event->SetPid(body.process_id);
  event->SetParentPid(body.parent_process_id);
  event->SetTid(body.thread_id);
  event->SetEventOutcome(body.create_status < 0 ? "failure" : "success");
  event->SetDesiredAccess(body.desired_access);
  event->SetFilePath(FieldText(body.name));
  if (body.operation != 1) {
    return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  event->SetOpcode(0);
  event->SetIsCreate(true);
  event->SetOperation(u"Create");
  const uint32_t kind = body.kind;
  if (kind == 1) {
    event->SetPipeMode((body.pipe_type & 1) != 0 ? u"Message" : u"Byte");
    const uint32_t read_mode = body.read_mode;
    event->SetReadMode(read_mode == 0 ? u"Byte" : read_mode == 1 ? u"Message" : u"Unknown");
    event->SetIsRemote(body.remote_clients != 0);
    event->SetPipeType(u"NamedPipe");
  } else if (kind == 2) {
    event->SetPipeType(u"Mailslot");
  } else {
    return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  out = std::move(event);
  return kStatusSuccess;
}

RegistryWrite RegistryWriteOf(const wire::RegistryBody& body) {
  RegistryWrite write;
  write.processId = body.process_id;
  write.valueSet = body.kind == wire::kRegistryValueSet;
  if (!write.valueSet) return write;
  // The copied length, bounded by the field.
  const uint32_t bytes = body.key_path_length_copy;
  const size_t chars = bytes < wire::kPathFieldBytes ? bytes / 2 : wire::kPathFieldChars;
  write.keyPath.assign(body.key_path, chars);
  return write;
}

NimboStatus FileEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<FileEvent> event;
  TK_RETURN_IF_ERROR(BuildFileEvent(entry, event));
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus RegistryEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<RegistryEvent> event;
  TK_RETURN_IF_ERROR(BuildRegistryEvent(entry, event));
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus PipeEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<FileEvent> event;
  TK_RETURN_IF_ERROR(BuildPipeEvent(entry, event));
  out = std::move(event);
  return kStatusSuccess;
}

}  // namespace Kernel
