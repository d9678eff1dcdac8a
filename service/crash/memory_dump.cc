// Memory-dump and uninstall handlers of the local command channel, and the
// memory-dump client commands.
#include "service/crash/memory_dump.h"

#include <cstdio>
#include <cstring>

#include "core/diagnostics/kernel_live_dump.h"
#include "core/logging/logging.h"
#include "foundation/compression/compress_lib.h"
#include "install/installer/resource_protection.h"
#include "platform/files/file.h"
#include "platform/generic_utils.h"
#include "platform/process/process_dump.h"
#include "platform/system/os_utils.h"
#include "service/child/self_relaunch.h"
#include "service/commands/local_commands.h"
#include "service/crash/crash_dump_path.h"
#include "service/crash/crash_handling.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/processes.h"

namespace MemoryDump {
namespace {

std::atomic<uint64_t> g_last_dump_tick{0};

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Replies `text` and logs it as an error.
void ReplyError(std::string& reply, std::string text) {
  reply = std::move(text);
  TK_LOG(kLogError, "%s", reply.c_str());
}

WString FileNamePart(const WString& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == WString::npos ? path : path.substr(at + 1);
}

}  // namespace

void ResetRateLimitForTesting() { g_last_dump_tick.store(0); }

NimboStatus HandleMemoryDump(const std::string& request, std::string& reply) {
  if (request.size() != sizeof(Request)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Request body;
  std::memcpy(&body, request.data(), sizeof(body));
  WString dump_path;
  NimboStatus status = kStatusSuccess;
  if (body.kind == kServiceDump) {
    const uint64_t last = g_last_dump_tick.load();
    const uint64_t elapsed = winemu::GetTickCount64() - last;
    if (last != 0 && elapsed <= kMinimumDumpIntervalMs) {
      ReplyError(reply, winemu::Format("Ignoring too-frequent memory dump request, please wait "
                                       "%llu seconds.",
                                       static_cast<unsigned long long>(
                                           (kMinimumDumpIntervalMs + 1000 - elapsed) / 1000)));
      return kStatusTooManyRequests;
    }
    status = Exception::RunMemoryDumpWorker(body.timeoutMs, nullptr);
    if (status != kStatusSuccess) {
      ReplyError(reply, "Dump failed.");
      TK_TRACE_CLEANUP(status);
      return status;
    }
    g_last_dump_tick.store(winemu::GetTickCount64());
    status = InstallLib::GetCrashDumpPath(dump_path);
    if (status != kStatusSuccess) return status;
  } else if (body.kind == kKernelDump) {
    WString temp;
    status = GenericUtils::GetTempDirectory(temp);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    dump_path = temp + u"\\kernel.dmp";
    const uint32_t timeout = body.timeoutMs >= System::kLiveDumpNoTimeout
                                 ? System::kLiveDumpNoTimeout
                                 : static_cast<uint32_t>(body.timeoutMs);
    status = System::KernelLiveDump(dump_path, false, false, timeout);
    if (status != kStatusSuccess) {
      reply = winemu::Format("Kernel live dump failed with error: %s", NimboStatusToString(status));
      TK_TRACE_CLEANUP(status);
      return status;
    }
  } else {
    TK_LOG(kLogError, "Unknown memory dump type: %u", body.kind);
    return kStatusInvalidParameter;
  }

  if (body.compress == 0) {
    reply = winemu::Utf16ToUtf8(dump_path);
    return kStatusSuccess;
  }
  const WString archive = dump_path + u".zip";
  if (winemu::GetFileAttributesW(archive.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    status = Vantrell::File::DeleteFile(archive);
    if (status != kStatusSuccess) {
      ReplyError(reply, winemu::Format("Failed to remove existing memory dump archive: %S",
                                       archive.c_str()));
      return status;
    }
  }
  status = CompressLib::ZipFile(nullptr, dump_path, archive, FileNamePart(dump_path), 6, false,
                                nullptr, nullptr, false, nullptr);
  if (status != kStatusSuccess) {
    // A partly written archive is not left behind as if it were a dump.
    if (winemu::GetFileAttributesW(archive.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
      (void)Vantrell::File::DeleteFile(archive);
    }
    ReplyError(reply, "Failed to create a memory dump archive.");
    return status;
  }
  status = Vantrell::File::DeleteFile(dump_path);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  reply = winemu::Utf16ToUtf8(archive);
  return kStatusSuccess;
}

NimboStatus RequestMemoryDump(bool compress, uint64_t timeout_ms, uint32_t kind) {
  Request request;
  request.compress = compress ? 1 : 0;
  request.timeoutMs = timeout_ms;
  request.kind = kind;
  const std::string body(reinterpret_cast<const char*>(&request), sizeof(request));
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  if (kind == kServiceDump) {
    const auto timeout = static_cast<uint32_t>(timeout_ms + kClientExtraTimeoutMs);
    const NimboStatus sent =
        ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), timeout,
                                     ServiceComms::kCommandMemoryDump, body, command_status, reply);
    if (sent != kStatusSuccess) {
      Print(winemu::Format("Unable to communicate with Vodazere: %s\n", NimboStatusToString(sent)));
      return sent;
    }
  } else if (kind == kKernelDump) {
    if (!DebugPrivilegeEnabled.load()) {
      const NimboStatus enabled = OsUtils::EnableDebugPrivilege();
      if (enabled != kStatusSuccess) {
        Print("SeDebugPrivilege is required to dump kernel memory.\n");
        return enabled;
      }
      DebugPrivilegeEnabled.store(true);
    }
    command_status = HandleMemoryDump(body, reply);
  } else {
    return kStatusInvalidParameter;
  }
  if (command_status != kStatusSuccess) {
    Print(winemu::Format("Unable to perform memory dump: %s, %s\n",
                         NimboStatusToString(command_status), reply.c_str()));
  } else {
    Print(winemu::Format("Memory dump has been saved to: %s\n", reply.c_str()));
  }
  return kStatusSuccess;
}

NimboStatus RunMemoryDumpWorkerCommand(uint32_t thread_id, uint64_t exception_pointers,
                                       int32_t pointers_given) {
  uint32_t parent = 0;
  NimboStatus status = RelaunchHelpers::GetSameImageParentPid(&parent);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  WString path;
  status = InstallLib::GetCrashDumpPath(path);
  if (status != kStatusSuccess) return status;
  winemu::MINIDUMP_EXCEPTION_INFORMATION information;
  information.ThreadId = thread_id;
  information.ExceptionPointers = exception_pointers;
  information.ClientPointers = pointers_given;
  const bool given = thread_id != 0 || exception_pointers != 0;
  status = PlatformProcesses::DumpProcessByPid(parent, path, given ? &information : nullptr);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace MemoryDump

namespace ServiceFunctions {

NimboStatus HandleUninstall(const std::string&, std::string&) {
  ServiceComms::CancelOutputBackoffForUninstall();
  // The service's launch protection goes, then the labels of the agent's
  // resources, once the service's marker entry checked out.
  const NimboStatus status = Util::UnprotectForUninstall(true);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  TK_LOG(kLogInfo, "Attempt to disable PPL and unprotect resources: %s",
         NimboStatusToString(status));
  return status;
}

}  // namespace ServiceFunctions
