// Fuzz target of the response-action parameter readers: the input is the
// JSON text of an action document as the action intake hands it over. Every
// reader (get-file, the process actions, memory-dump, upload, cancel, scan)
// reads it under its own command and under another one; a reader never
// accepts the document under a command that is not its own, and what an
// accepted request holds keeps the reader's promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/values/quorvel_map.h"
#include "fuzz/fuzz_support.h"
#include "responseactions/cancel_action.h"
#include "responseactions/files/upload_action.h"
#include "responseactions/getfile/getfile_kind.h"
#include "responseactions/getfile/getfile_transaction.h"
#include "responseactions/memorydump/memory_dump_action.h"
#include "responseactions/process/process_operation.h"
#include "responseactions/scan/scan_action.h"
#include "responseactions/transaction.h"

namespace {

using tkfuzz::Check;
namespace RA = ResponseActions;

constexpr char kOther[] = "isolate";

void ReadGetFile(const Quorvel::QuorvelMap& action) {
  RA::GetFile::Request request;
  if (RA::GetFile::ParseRequest(action, RA::GetFile::kCommandName, request) == kStatusSuccess) {
    (void)RA::GetFile::IsMultiPath(request);
    for (const std::string& path : request.paths) {
      std::string directory, file_name, extension;
      RA::GetFile::SplitPath(path, directory, file_name, extension);
      Check(directory.size() + file_name.size() <= path.size());
      Check(extension.size() <= file_name.size());
      (void)RA::GetFile::IsReservedDeviceName(file_name);
      (void)RA::GetFile::ArchiveEntryName(file_name);
    }
  }
  RA::GetFile::Request other;
  Check(RA::GetFile::ParseRequest(action, kOther, other) != kStatusSuccess);
}

void ReadProcessActions(const Quorvel::QuorvelMap& action) {
  for (const char* command : {"kill-process", "suspend-process", "running-processes", kOther}) {
    std::string entity_id;
    uint64_t pid = 0;
    bool tree = false, skip_critical = false;
    const NimboStatus status =
        RA::ProcessOperation::ParseAction(action, command, entity_id, pid, tree, skip_critical);
    if (std::string_view(command) == kOther) Check(status != kStatusSuccess);
  }
}

void ReadMemoryDump(const Quorvel::QuorvelMap& action) {
  RA::Memorydump::Request request;
  if (RA::Memorydump::ParseAction(action, "memory-dump", request) == kStatusSuccess) {
    Check(request.kernel || !request.raw);  // a raw dump is a kernel dump
  }
  RA::Memorydump::Request other;
  Check(RA::Memorydump::ParseAction(action, kOther, other) != kStatusSuccess);
}

void ReadUpload(const Quorvel::QuorvelMap& action) {
  RA::PutFile::Request request;
  if (RA::PutFile::ParseRequest(action, RA::PutFile::kCommandName, request) == kStatusSuccess) {
    (void)RA::PutFile::IsBareFileName(request.fileName);
  }
  RA::PutFile::Request other;
  Check(RA::PutFile::ParseRequest(action, kOther, other) != kStatusSuccess);
}

void ReadCancel(const Quorvel::QuorvelMap& action) {
  std::string target;
  bool force = false;
  if (RA::Cancel::ParseAction(action, "cancel", target, force) == kStatusSuccess) {
    Check(!target.empty());
    (void)RA::IsPlainActionId(target);
  }
  std::string other_target;
  Check(RA::Cancel::ParseAction(action, kOther, other_target, force) != kStatusSuccess);
}

void ReadScan(const Quorvel::QuorvelMap& action) {
  WString path;
  (void)RA::Scan::ParseAction(action, "scan", path);
  WString other;
  Check(RA::Scan::ParseAction(action, kOther, other) != kStatusSuccess);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quorvel::QuorvelMap action;
  if (action.FromJson(std::string(reinterpret_cast<const char*>(data), size), 0) !=
      kStatusSuccess) {
    return 0;
  }
  ReadGetFile(action);
  ReadProcessActions(action);
  ReadMemoryDump(action);
  ReadUpload(action);
  ReadCancel(action);
  ReadScan(action);
  std::string id;
  if (action.GetString("id", id) == kStatusSuccess) (void)RA::IsPlainActionId(id);
  return 0;
}
