#include "Kernel/WinDriver/registry/registry_callback.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/name_patterns.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace windriver {

using namespace kernelemu;

namespace {

using RegistryHandler = NTSTATUS (*)(uint32_t notify_class, void* information);

RegistryHandler g_handlers[MaxRegNtNotifyClass] = {};
const uint64_t* g_cookie = nullptr;
bool g_name_ex_resolved = false;

// The token facts of a report: the impersonation token's unique id (above
// Identification) and the token user's SID.
struct TokenFacts {
  wire::TokenUniqueId token_id{};
  uint8_t sid[wire::kSidFieldBytes] = {};
  uint32_t sid_length = 0;
};

void CaptureTokenFacts(uint64_t process_id, TokenFacts* facts) {
  (void)GetImpersonationTokenUniqueId(&facts->token_id);  // stays zero without one
  uint32_t length = 0;
  if (NT_SUCCESS(SeQueryProcessUserSid(process_id, facts->sid, sizeof facts->sid, &length))) {
    facts->sid_length = length;
  }
}

NTSTATUS ReportValueSet(uint32_t, void* information) {
  const auto* post = static_cast<const RegPostOperationInformation*>(information);
  if (g_settings.RegistryEvents == 0 || post == nullptr || post->status != STATUS_SUCCESS ||
      post->pre_information == nullptr) {
    return STATUS_SUCCESS;
  }
  const uint64_t pid = PsGetCurrentProcessId();
  if (g_process_table.TestFlags(pid, kProcessNoRegistryReports | kProcessRegistrySetMuted) != 0) {
    return STATUS_SUCCESS;
  }
  const auto* set = static_cast<const RegSetValueKeyInformation*>(post->pre_information);
  CountedString* name = GetKeyFullName(set->object, set->value_name);
  if (name == nullptr) return STATUS_SUCCESS;
  TokenFacts token;
  CaptureTokenFacts(pid, &token);
  RegistryReport report;
  report.process_id = pid;
  report.full_name = name;
  report.kind = wire::kRegistryValueSet;
  report.data_size = set->data_size;
  report.data = set->data;
  report.value_type = set->type;
  report.user_sid = token.sid_length != 0 ? token.sid : nullptr;
  report.user_sid_length = token.sid_length;
  report.token_id = token.token_id;
  report.status = STATUS_SUCCESS;
  (void)QueueRegistryReport(report);  // a failed report never blocks the write
  FreeKeyFullName(name);
  return STATUS_SUCCESS;
}

NTSTATUS ReportRead(uint32_t notify_class, void* information) {
  const auto* post = static_cast<const RegPostOperationInformation*>(information);
  if (g_settings.RegistryAccessEvents == 0 || ActivePatternCount(kRegistryPathPatterns) == 0 ||
      post == nullptr || post->status == STATUS_BUFFER_OVERFLOW) {
    return STATUS_SUCCESS;
  }
  const uint64_t pid = PsGetCurrentProcessId();
  if (g_process_table.TestFlags(pid, kProcessNoRegistryReports) != 0) return STATUS_SUCCESS;
  CountedString* name = nullptr;
  uint32_t kind = 0;
  if (notify_class == RegNtPostSaveKey) {
    name = GetKeyFullName(post->object, nullptr);
    kind = wire::kRegistryKeySave;
  } else if (notify_class == RegNtPostQueryValueKey) {
    const auto* query = static_cast<const RegQueryValueKeyInformation*>(post->pre_information);
    if (query == nullptr) return STATUS_SUCCESS;
    name =
        GetKeyFullName(post->object != nullptr ? post->object : query->object, query->value_name);
    kind = wire::kRegistryValueQuery;
  } else {
    return STATUS_SUCCESS;
  }
  if (name == nullptr) return STATUS_SUCCESS;
  uint64_t values[2] = {};
  const std::u16string_view text(name->buffer, name->length / 2);
  if (MatchActivePatterns(kRegistryPathPatterns, text, pid, static_cast<uint32_t>(post->status),
                          &values[0], &values[1])) {
    TokenFacts token;
    CaptureTokenFacts(pid, &token);
    RegistryReport report;
    report.process_id = pid;
    report.full_name = name;
    report.kind = kind;
    report.user_sid = token.sid_length != 0 ? token.sid : nullptr;
    report.user_sid_length = token.sid_length;
    report.token_id = token.token_id;
    report.has_pattern = true;
    report.pattern[0] = values[0];
    report.pattern[1] = values[1];
    report.status = post->status;
    (void)QueueRegistryReport(report);
  }
  FreeKeyFullName(name);
  return STATUS_SUCCESS;
}

}  // namespace

void InitializeRegistryCallbacks(const uint64_t* cookie) {
  std::fill(std::begin(g_handlers), std::end(g_handlers), nullptr);
  g_handlers[RegNtPostSetValueKey] = ReportValueSet;
  g_handlers[RegNtPostQueryValueKey] = ReportRead;
  g_handlers[RegNtPostSaveKey] = ReportRead;
  g_cookie = cookie;
  g_name_ex_resolved = MmGetSystemRoutineAddress("CmCallbackGetKeyObjectIDEx") &&
                       MmGetSystemRoutineAddress("CmCallbackReleaseKeyObjectIDEx");
}

NTSTATUS RegistryCallback(void*, uint32_t notify_class, void* information) {
  const uint64_t agent = g_port.agent_process_id;
  if (agent == 0 || PsGetCurrentProcessId() == agent || ExGetPreviousMode() != UserMode ||
      notify_class >= MaxRegNtNotifyClass) {
    return STATUS_SUCCESS;
  }
  const RegistryHandler handler = g_handlers[notify_class];
  return handler != nullptr ? handler(notify_class, information) : STATUS_SUCCESS;
}

CountedString* GetKeyFullName(const RegistryKeyObject* object, const std::u16string* value_name) {
  if (object == nullptr || g_cookie == nullptr) return nullptr;
  const std::u16string* key_name = nullptr;
  const bool extended = g_name_ex_resolved;
  const NTSTATUS status = extended
                              ? CmCallbackGetKeyObjectIDEx(g_cookie, object, nullptr, &key_name, 0)
                              : CmCallbackGetKeyObjectID(g_cookie, object, nullptr, &key_name);
  if (!NT_SUCCESS(status) || key_name == nullptr) return nullptr;
  CountedString* name = nullptr;
  size_t bytes = key_name->size() * 2;
  if (value_name != nullptr) bytes += 2 + value_name->size() * 2;
  if (bytes <= 0xFFFF) {
    auto* block = static_cast<uint8_t*>(ExAllocatePoolZero(bytes + 16, kDriverTag));
    if (block != nullptr) {
      name = reinterpret_cast<CountedString*>(block);
      name->buffer = reinterpret_cast<char16_t*>(block + 16);
      name->length = static_cast<uint16_t>(bytes);
      name->maximum_length = static_cast<uint16_t>(bytes);
      char16_t* out = name->buffer;
      std::memcpy(out, key_name->data(), key_name->size() * 2);
      out += key_name->size();
      if (value_name != nullptr) {
        *out++ = u'\\';
        std::memcpy(out, value_name->data(), value_name->size() * 2);
      }
    }
  }
  if (extended) CmCallbackReleaseKeyObjectIDEx(key_name);
  return name;
}

void FreeKeyFullName(CountedString* name) {
  if (name != nullptr) ExFreePoolWithTag(name, kDriverTag);
}

bool RegistryReadsReported() {
  return g_settings.RegistryAccessEvents != 0 && ActivePatternCount(kRegistryPathPatterns) != 0;
}

NTSTATUS QueueRegistryReport(const RegistryReport& r) {
  if (r.kind > wire::kRegistryKeySave) return STATUS_SERVER_DISABLED;
  const bool access_kind = r.kind >= wire::kRegistryValueQuery;
  if ((access_kind ? g_settings.RegistryAccessEvents : g_settings.RegistryEvents) == 0) {
    return STATUS_SERVER_DISABLED;
  }
  if (!ClientConnected()) return STATUS_SUCCESS;
  auto* body = reinterpret_cast<wire::RegistryBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_REGISTRY;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(r.process_id);
  body->kind = r.kind;
  if (r.full_name != nullptr) {
    const std::u16string name(r.full_name->buffer, r.full_name->length / 2);
    CopyLongText(name, body->key_path, wire::kPathFieldChars, &body->key_path_truncated,
                 &body->key_path_full_length, &body->key_path_key);
    body->key_path_length_copy = body->key_path_full_length;
  }
  body->value_type = r.value_type;
  if (r.data != nullptr) {
    body->data_length = std::min<uint32_t>(r.data_size, wire::kRegistryDataBytes);
    std::memcpy(body->data, r.data, body->data_length);
  }
  if (r.user_sid != nullptr) {
    std::memcpy(body->user_sid, r.user_sid,
                std::min<uint32_t>(r.user_sid_length, wire::kSidFieldBytes));
  }
  body->token_id = r.token_id;
  if (r.has_pattern) {
    body->pattern[0] = r.pattern[0];
    body->pattern[1] = r.pattern[1];
  }
  body->operation_status = r.status;
  uint32_t stack_flags;
  {
    SharedPushLockGuard guard(g_settings.settings_lock);
    stack_flags = g_settings.CallStackConfig[wire::kCallStackFlagsWord];
  }
  if (stack_flags & wire::kStackInRegistryBodies) {
    (void)CaptureCallStack(&body->call_stack);  // a failed capture sends no frames
  }
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

}  // namespace windriver
