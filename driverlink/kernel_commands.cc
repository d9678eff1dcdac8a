/*
 * Sends commands to the driver, remembers which reporting classes have been switched on, and
 * resolves names and image paths. Commands are laid out as a header plus zero-padded payload and
 * go through SendKernelCommandEx, which turns a failing HRESULT into a status. The switch words
 * are claimed by compare-and-exchange before a command is sent, so a repeated start or stop
 * succeeds without another send. Name look-ups ask the driver by key, while image paths come from
 * the target process's own memory map; each kind has its own cache in front. Network sub-events
 * depend on the network word, which has to be set before one can be turned on.
 */
#include "driverlink/kernel_commands.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/sync_message_manager.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace KernelComms {
namespace {

// One word per class, 0 for off and 1 for on. A word records that a caller has claimed the switch,
// which happens before its command has been sent.
std::array<std::atomic<uint32_t>, static_cast<size_t>(ReportingClass::kCount)> g_words{};
std::atomic<uint64_t> g_image_path_queries{0};

std::atomic<uint32_t>& Word(ReportingClass kind) { return g_words[static_cast<size_t>(kind)]; }

// Created on first use and never destroyed, so references to it stay valid even while the process
// is running its exit handlers.
LruCache<uint64_t, std::u16string>& NameCache() {
  static auto* cache = new LruCache<uint64_t, std::u16string>(4096);
  return *cache;
}

// One address of one process; no padding, so the cache's byte hash applies.
struct ImagePathKey {
  uint64_t create_time;
  uint64_t address;
  uint32_t pid;
  // Fills the struct to 24 bytes. It has to be 0 in each key: the hash covers these bytes but the
  // comparison below skips them, so two equal keys with different values here could hash apart.
  uint32_t zero;
};
bool operator==(const ImagePathKey& a, const ImagePathKey& b) {
  return a.create_time == b.create_time && a.address == b.address && a.pid == b.pid;
}

LruCache<ImagePathKey, std::u16string>& ImagePathCache() {
  static auto* cache = new LruCache<ImagePathKey, std::u16string>(4096);
  return *cache;
}

// The answer space of a path: 65552 bytes, a 16-bit byte length and the text.
constexpr size_t kImagePathChars = 65552 / sizeof(char16_t);

NimboStatus MapFailure(uint32_t code, winemu::HRESULT result) {
  NimboStatus status;
  // Only the low 16 bits, the Win32 code, choose the status: 0x80070005 & 0xFFFF is 5, hence
  // kStatusDenied. The facility bits play no part.
  switch (static_cast<uint32_t>(result) & 0xFFFF) {
    case 5:
      status = kStatusDenied;
      break;
    case 6:
      status = kStatusInvalidHandle;
      break;
    case 50:
      status = kStatusNotSupported;
      break;
    case 122:
      status = kStatusAProvidedBufferIsTooSmall;
      break;
    case 170:
      status = kStatusQueueIsFullEventWasDropped;
      break;
    case 1168:
      status = kStatusNotFound;
      break;
    case 1450:
      status = kStatusOutOfMemory;
      break;
    default:
      TK_LOG(kLogDebug, "SendKernelCommandEx(%u) Failed with HR: 0x%X", code,
             static_cast<unsigned>(result));
      // Returns directly, since the full HRESULT has just been logged; the mapped codes leave
      // through the trace below instead.
      return kStatusSendFailure;
  }
  TK_TRACE_CLEANUP(status);
  return status;
}

// Ties a sub-event's switch word to the two commands that change it.
struct SubEvent {
  ReportingClass kind;
  uint32_t on;
  uint32_t off;
};

// Translates the caller's number into a class and its commands. The numbers have a gap: 3, like 0
// or anything above 5, yields false and leaves `sub` untouched.
bool SubEventOf(uint32_t kind, SubEvent* sub) {
  switch (kind) {
    case 1:
      *sub = {ReportingClass::kIcmp, StartIcmpEvents, StopIcmpEvents};
      return true;
    case 2:
      *sub = {ReportingClass::kUdp, StartUdpEvents, StopUdpEvents};
      return true;
    case 4:
      *sub = {ReportingClass::kHttp, StartHttpEvents, StopHttpEvents};
      return true;
    case 5:
      *sub = {ReportingClass::kLoopback, StartLoopbackEvents, StopLoopbackEvents};
      return true;
    default:
      return false;
  }
}

}  // namespace

NimboStatus SendKernelCommandEx(void* buffer, uint32_t length) {
  if (buffer == nullptr || length < wire::kMinCommandSize) return TK_FAIL(kStatusInvalidInput);
  // Read before the send, because the driver's answer comes back in this same buffer. The length
  // check above guarantees that a whole header is there to read.
  const uint32_t code =
      wire::BodyAs<wire::KernelCommandHeader>(static_cast<const uint8_t*>(buffer), length)->code;
  winemu::HRESULT result = 0;
  // False means the request could not be handed over at all; a refusal by the driver arrives in
  // `result` instead.
  if (!CompletionPort::SendToDriver(buffer, length, &result)) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  // Any non-negative HRESULT counts as success, not just 0.
  if (result >= 0) return kStatusSuccess;
  return MapFailure(code, result);
}

NimboStatus SendCommand(uint32_t code) {
  return SendCommandWithPayload(code, nullptr, 0, wire::kMinCommandSize);
}

NimboStatus SendCommandWithPayload(uint32_t code, const void* payload, uint32_t payload_length,
                                   uint32_t sent) {
  // Keeps the copy below inside the buffer: `sent` must cover the header and the entire payload,
  // and may be larger.
  if (sent < wire::kMinCommandSize || sent < wire::kCommandPayloadOffset + payload_length) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::vector<uint8_t> buffer(sent, 0);
  wire::Store(buffer.data(),
              wire::KernelCommandHeader{wire::kCommandHeaderWord, code, payload_length});
  // A command without payload passes a null pointer, which must not reach memcpy.
  if (payload_length > 0) {
    std::memcpy(wire::TailOf<wire::KernelCommandHeader>(buffer.data(), sent).data(), payload,
                payload_length);
  }
  return SendKernelCommandEx(buffer.data(), sent);
}

NimboStatus SetImageLoadSuppression(const std::u16string& path, uint64_t last_write_time,
                                    bool clear) {
  const size_t path_bytes = clear ? 0 : path.size() * sizeof(char16_t);
  // The length travels in a 16-bit field. A path of 32767 characters is 65534 bytes and passes;
  // one more makes 65536, which the field would wrap to 0.
  if (path_bytes >= 65536) return TK_FAIL(kStatusInvalidParameter);
  // The payload: the known-image head and the path without terminator.
  std::vector<uint8_t> payload;
  try {
    payload.assign(sizeof(wire::KnownImageCommand) + path_bytes, 0);
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  }
  wire::Store(payload.data(), wire::KnownImageCommand{clear ? wire::kKnownImageClear : 0u, 0,
                                                      clear ? 0 : last_write_time,
                                                      static_cast<uint16_t>(path_bytes)});
  if (path_bytes > 0) {
    std::memcpy(wire::TailOf<wire::KnownImageCommand>(payload.data(), payload.size()).data(),
                path.data(), path_bytes);
  }
  const NimboStatus status = SendCommandWithPayload(
      UpdateImageLoadSuppression, payload.data(), static_cast<uint32_t>(payload.size()),
      static_cast<uint32_t>(payload.size() + wire::kMinCommandSize));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// The port is tested first so that a call without a connection leaves the word at 0 and a later
// call can still send. A caller that finds the word already 1 gets success at once, possibly while
// the first caller's command is still on its way.
NimboStatus SwitchOn(ReportingClass kind, uint32_t code) {
  if (!CompletionPort::PortUp()) return kStatusRequiredDriverIsNotLoaded;
  uint32_t expected = 0;
  if (!Word(kind).compare_exchange_strong(expected, 1)) return kStatusSuccess;
  return SendCommand(code);
}

// Stopping a class whose word is already 0 succeeds without a command, so callers need not know
// whether it was ever started.
NimboStatus SwitchOff(ReportingClass kind, uint32_t code) {
  if (!CompletionPort::PortUp()) return kStatusRequiredDriverIsNotLoaded;
  uint32_t expected = 1;
  if (!Word(kind).compare_exchange_strong(expected, 0)) return kStatusSuccess;
  return SendCommand(code);
}

bool SwitchState(ReportingClass kind) { return Word(kind).load() != 0; }

// Clears the words one after another, not as one step: a concurrent reader may see some classes
// off and others still on.
void ClearSwitches() {
  for (auto& word : g_words) word.store(0);
}

NimboStatus StartNetworkReporting() {
  return SwitchOn(ReportingClass::kNetwork, StartNetworkEvents);
}

NimboStatus StopNetworkReporting() {
  const NimboStatus status = SwitchOff(ReportingClass::kNetwork, StopNetworkEvents);
  // Only the words are reset; no stop command goes out for the sub-events. With their words at 0,
  // turning one on after network reporting restarts sends its command again.
  for (ReportingClass kind : {ReportingClass::kHttp, ReportingClass::kUdp, ReportingClass::kIcmp,
                              ReportingClass::kLoopback}) {
    Word(kind).store(0);
  }
  return status;
}

NimboStatus SetNetworkSubEvents(uint32_t kind, bool on) {
  SubEvent sub{};
  if (!SubEventOf(kind, &sub)) return TK_FAIL(kStatusUnexpectedFailure);
  // Turning off skips the network check below, so it also works once network reporting has
  // stopped.
  if (!on) return SwitchOff(sub.kind, sub.off);
  if (!CompletionPort::PortUp()) return kStatusRequiredDriverIsNotLoaded;
  if (!SwitchState(ReportingClass::kNetwork)) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  uint32_t expected = 0;
  if (!Word(sub.kind).compare_exchange_strong(expected, 1)) return kStatusSuccess;
  const NimboStatus status = SendCommand(sub.on);
  // Unlike SwitchOn, a failed start gives the word back, so the next call sends the command again
  // instead of reporting success.
  if (status != kStatusSuccess) Word(sub.kind).store(0);
  return status;
}

NimboStatus StartProcessReporting() {
  return SwitchOn(ReportingClass::kProcess, StartProcessEvents);
}
NimboStatus StartProcessHandleReporting() {
  return SwitchOn(ReportingClass::kProcessHandle, StartProcessHandleEvents);
}
NimboStatus StopProcessHandleReporting() {
  return SwitchOff(ReportingClass::kProcessHandle, StopProcessHandleEvents);
}
// Has no switch word, so each call sends its command. The handle is converted to the form the
// driver is given.
NimboStatus MuteProcessRegistryWrites(winemu::HANDLE process) {
  const wire::MuteRegistryEventsPayload payload{winemu::KernelProcessHandle(process),
                                                wire::kMuteRegistryEventsOn, 0};
  return SendCommandWithPayload(MuteProcessRegistryEvents, &payload, sizeof payload,
                                wire::kMuteRegistryEventsCommandSize);
}
NimboStatus EnableFileTimestamps() {
  return SwitchOn(ReportingClass::kFileTimestamps, EnableImageAndProcessFileTimestamps);
}
NimboStatus DisableFileTimestamps() {
  return SwitchOff(ReportingClass::kFileTimestamps, DisableImageAndProcessFileTimestamps);
}

NimboStatus CompletePath(const char16_t* text, bool truncated, uint32_t full_byte_length,
                         uint64_t hash, std::u16string& out) {
  // Set before any check, so every later failure leaves the caller with the shortened text.
  out = text != nullptr ? std::u16string(text) : std::u16string();
  if (!truncated) return kStatusSuccess;
  if (hash == 0) return TK_FAIL(kStatusNotFound);
  std::u16string full;
  TK_RETURN_IF_ERROR(FetchNameByHash(hash, full));
  // A stated length of 0 means unknown and skips this check. Otherwise it counts bytes: a
  // 9-character name must be announced as 18.
  if (full_byte_length != 0 && full_byte_length != full.size() * 2) {
    return TK_FAIL(kStatusInvalidValue);
  }
  // The shortened text must be a prefix of the full one: "\Dev" accepts "\Device\X" but not
  // "\Temp\X". This catches a key that leads to some other name.
  if (!out.empty() && full.compare(0, out.size(), out) != 0) return TK_FAIL(kStatusInvalidValue);
  out = std::move(full);
  return kStatusSuccess;
}

NimboStatus FetchNameByHash(uint64_t hash, std::u16string& name) {
  if (hash == 0) return TK_FAIL(kStatusNotFound);
  if (NameCache().Get(hash, name) == kStatusSuccess) return kStatusSuccess;
  constexpr uint32_t kSent = wire::kNameByHashPayloadSize + wire::kMinCommandSize;
  std::vector<uint8_t> buffer(kSent, 0);
  wire::Store(buffer.data(), wire::KernelCommandHeader{wire::kCommandHeaderWord, GetNameByHash,
                                                       wire::kNameByHashPayloadSize});
  // A view into `buffer`, not a copy: the key is written through it, and after the send the answer
  // is read from the same bytes.
  const std::span<uint8_t> payload = wire::TailOf<wire::KernelCommandHeader>(buffer.data(), kSent);
  wire::Store(payload.data(), wire::NameByHashAnswer{hash, 0, 0});
  TK_RETURN_IF_ERROR(SendKernelCommandEx(buffer.data(), kSent));
  const auto answer = wire::Load<wire::NameByHashAnswer>(payload.data());
  const std::span<const uint8_t> text =
      wire::TailOf<wire::NameByHashAnswer>(payload.data(), payload.size());
  const uint16_t length = answer.byte_length;
  // Tested before the flags, so an empty answer means not found, while text without the found flag
  // counts as malformed.
  if (length == 0) return TK_FAIL(kStatusNotFound);
  // The length comes from the answer, so it must be even and fit the received bytes before it
  // sizes the copy below.
  if ((answer.flags & wire::kNameByHashFound) == 0 || (length & 1) != 0 || length > text.size()) {
    return TK_FAIL(kStatusInvalidValue);
  }
  name.assign(length / 2, u'\0');
  std::memcpy(name.data(), text.data(), length);
  // One terminator counted in the length is dropped: 10 bytes become 5 characters, then 4 if the
  // last is zero.
  if (!name.empty() && name.back() == u'\0') name.pop_back();
  (void)NameCache().Put(hash, name);
  return kStatusSuccess;
}

NimboStatus GetImagePathForAddress(uint32_t pid, uint64_t create_time, uint64_t address,
                                   std::u16string& path) {
  if (address == 0 || pid == 0) return TK_FAIL(kStatusNotFound);
  const ImagePathKey key{create_time, address, pid, 0};
  if (ImagePathCache().Get(key, path) == kStatusSuccess) return kStatusSuccess;
  // Counts cache misses only, whether or not the look-up then succeeds.
  ++g_image_path_queries;
  std::u16string found;
  const NimboStatus status = ProcessImagePaths(pid).PathAt(address, found);
  // Failures are not cached, so the same address is looked up afresh next time, and `path` is not
  // assigned by a failed look-up.
  if (status != kStatusSuccess) return TK_FAIL(status);
  (void)ImagePathCache().Put(key, found);
  path = std::move(found);
  return kStatusSuccess;
}

ProcessImagePaths::~ProcessImagePaths() {
  if (process_ != nullptr) winemu::CloseHandle(process_);
}

NimboStatus ProcessImagePaths::PathAt(uint64_t address, std::u16string& path, Region* region) {
  if (region != nullptr) *region = {};
  if (address == 0 || pid_ == 0) return kStatusNotFound;
  if (!opened_) {
    // Set before the attempt, so a failed open is not repeated; later calls return the remembered
    // status.
    opened_ = true;
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid_);
    if (process_ == nullptr) {
      open_status_ =
          winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED ? kStatusDenied : kStatusNotFound;
    }
  }
  if (process_ == nullptr) return open_status_;
  winemu::MEMORY_BASIC_INFORMATION info{};
  if (winemu::VirtualQueryEx(process_, address, &info, sizeof info) != sizeof info) {
    return winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED ? kStatusDenied : kStatusNotFound;
  }
  // Filled before the image check, so a caller learns the extent of a region even when no image
  // lies there. With base 0x7000, allocation base 0x5000 and size 0x2000 the region is [0x5000,
  // 0x9000).
  if (region != nullptr) {
    const auto base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    const auto allocation = reinterpret_cast<uintptr_t>(info.AllocationBase);
    region->start = allocation != 0 && allocation <= base ? allocation : base;
    region->end = base + info.RegionSize;
  }
  // Only image memory names a module: a data file mapped near the code is
  // not where the frame runs.
  if (info.Type != winemu::MEM_IMAGE) return kStatusNotFound;
  // Allocated at the first image address and kept for later calls, so a run of look-ups shares one
  // buffer.
  if (text_ == nullptr) {
    text_.reset(new (std::nothrow) char16_t[kImagePathChars]);
    if (text_ == nullptr) return kStatusOutOfMemory;
  }
  const winemu::DWORD length = winemu::K32GetMappedFileNameW(
      process_, address, text_.get(), static_cast<winemu::DWORD>(kImagePathChars));
  if (length == 0) return kStatusNotFound;
  if (length >= kImagePathChars - 1) {
    return kStatusInvalidValue;  // cut to the answer's size: not a whole path
  }
  path.assign(text_.get(), length);
  return kStatusSuccess;
}

// A seam only tests drive: they see the cache spare the look-ups.
uint64_t ImagePathQueriesMade() { return g_image_path_queries.load(); }

// Does nothing when no synchronous manager exists. The driver is told before the manager stops,
// and a failed command is only traced, so the manager's own shutdown still goes ahead.
void PrepareShutdown() {
  if (!SyncKernelMessageManager::Exists()) return;
  const NimboStatus status = SendCommand(NotifyServiceShutdown);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  SyncKernelMessageManager::PrepareShutdown();
}

}  // namespace KernelComms
