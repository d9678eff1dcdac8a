// The execute record, its request and its response texts.
#include "responseactions/command/execute_action.h"

#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_value.h"
#include "responseactions/action_kind.h"
#include "winemu/base/utf_codec.h"

namespace ResponseActions::Execute {
namespace {

constexpr uint64_t kMaxU32 = 4294967295ull;

NimboStatus ReadU32(const Quorvel::QuorvelMap& document, const char* key, uint32_t& out) {
  uint64_t value = 0;
  TK_RETURN_IF_ERROR(document.GetU64(key, value));
  if (value > kMaxU32) return TK_FAIL(kStatusInvalidType);
  out = static_cast<uint32_t>(value);
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out) {
  Quorvel::QuorvelMap parameters;
  const NimboStatus read = ReadActionParameters(action, command_name, kCommandName, parameters);
  if (read != kStatusSuccess) return read;
  int32_t kind = 0;
  if (!parameters.HasKey("command", &kind) ||
      kind != static_cast<int32_t>(Quorvel::ValueType::String) ||
      parameters.GetString("command", out.command) != kStatusSuccess) {
    TK_LOG(kLogError, "Mandatory parameter [%s] for command [%s] not found", "command",
           command_name.c_str());
    return kStatusExternalFailure;
  }
  // A number only: a text that reads as one is still the wrong kind.
  const bool numeric = parameters.HasKey("timeout", &kind) &&
                       (kind == static_cast<int32_t>(Quorvel::ValueType::U64) ||
                        kind == static_cast<int32_t>(Quorvel::ValueType::S64));
  if (!numeric || parameters.GetU64("timeout", out.timeout) != kStatusSuccess) {
    out.timeout = 0;
    TK_LOG(kLogError, "Mandatory parameter [%s] for command [%s] not found", "timeout",
           command_name.c_str());
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus CheckCommandText(const std::string& command) {
  if (command.empty() || !winemu::IsValidUtf8(command)) return TK_FAIL(kStatusInvalidInput);
  return kStatusSuccess;
}

std::string ResponseTail(const std::string& captured, bool& truncated) {
  truncated = captured.size() > kResponseTailBytes;
  std::string tail = truncated ? captured.substr(captured.size() - kResponseTailBytes) : captured;
  StringLib::ReplaceInvalidUtf8(tail);
  return tail;
}

Transaction::Transaction(WString transaction_directory)
    : ResponseActions::Transaction(std::move(transaction_directory)),
      interruptFlag(std::make_shared<std::atomic<bool>>(false)) {}

NimboStatus Transaction::WriteKindKeys(Quorvel::QuorvelMap& document) const {
  TK_RETURN_IF_ERROR(document.SetU64("timeout", timeout));
  TK_RETURN_IF_ERROR(document.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(document.SetString("shell", shell));
  TK_RETURN_IF_ERROR(document.SetS32("shell_code", shellCode));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("cwd", cwd));
  TK_RETURN_IF_ERROR(document.SetString("stdout", stdoutText));
  TK_RETURN_IF_ERROR(document.SetBool("stdout_truncated", stdoutTruncated));
  TK_RETURN_IF_ERROR(document.SetString("stderr", stderrText));
  TK_RETURN_IF_ERROR(document.SetBool("stderr_truncated", stderrTruncated));
  TK_RETURN_IF_ERROR(document.SetU32("zip_stdout_size", zipStdoutSize));
  TK_RETURN_IF_ERROR(document.SetBool("zip_stdout_truncated", zipStdoutTruncated));
  TK_RETURN_IF_ERROR(document.SetU32("zip_stderr_size", zipStderrSize));
  TK_RETURN_IF_ERROR(document.SetBool("zip_stderr_truncated", zipStderrTruncated));
  TK_RETURN_IF_ERROR(document.SetU32("zip_size", zipSize));
  TK_RETURN_IF_ERROR(document.SetU32("upload_expired_count", uploadExpiredCount));
  TK_RETURN_IF_ERROR(document.SetString("output_file_id", outputFileId));
  return document.SetString("zip_timestamp", zipTimestamp);
}

NimboStatus Transaction::ReadKindKeys(const Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.GetU64("timeout", timeout));
  TK_RETURN_IF_ERROR(document.GetString("received_at", receivedAt));
  // A transaction that never ran has no results yet.
  if (state == 2) return kStatusSuccess;
  TK_RETURN_IF_ERROR(document.GetString("shell", shell));
  TK_RETURN_IF_ERROR(document.GetS32("shell_code", shellCode));
  std::string cwd_text;
  TK_RETURN_IF_ERROR(document.GetString("cwd", cwd_text));
  TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(cwd_text, cwd));
  TK_RETURN_IF_ERROR(document.GetString("stdout", stdoutText));
  TK_RETURN_IF_ERROR(document.GetBool("stdout_truncated", stdoutTruncated));
  TK_RETURN_IF_ERROR(document.GetString("stderr", stderrText));
  TK_RETURN_IF_ERROR(document.GetBool("stderr_truncated", stderrTruncated));
  TK_RETURN_IF_ERROR(ReadU32(document, "zip_stdout_size", zipStdoutSize));
  TK_RETURN_IF_ERROR(document.GetBool("zip_stdout_truncated", zipStdoutTruncated));
  TK_RETURN_IF_ERROR(ReadU32(document, "zip_stderr_size", zipStderrSize));
  TK_RETURN_IF_ERROR(document.GetBool("zip_stderr_truncated", zipStderrTruncated));
  TK_RETURN_IF_ERROR(ReadU32(document, "zip_size", zipSize));
  if (zipSize == 0) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(ReadU32(document, "upload_expired_count", uploadExpiredCount));
  // An empty file id is a processed transaction whose archive still waits
  // for its upload: it resumes at the upload instead of being dropped.
  TK_RETURN_IF_ERROR(document.GetString("output_file_id", outputFileId));
  TK_RETURN_IF_ERROR(document.GetString("zip_timestamp", zipTimestamp));
  if (zipTimestamp.empty()) return TK_FAIL(kStatusExternalFailure);
  return kStatusSuccess;
}

std::string Transaction::StateName(int32_t state_number) const {
  return ResponseActions::StateNameOf(ResponseActions::kProcessUploadStates, state_number);
}

std::string Transaction::ResultCode(NimboStatus status) const {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusSuccess, "success_done"},
      {kStatusTimeoutOccurred, "error_queue-timeout"},
      {kStatusUnreachable, "error_upload-api-unreachable"},
      {kStatusCanceled, "error_canceled"},
      {kStatusQueueIsFullEventWasDropped, "error_disk-quota"},
      {kStatusTooManyRequests, "error_to-many-requests"},
      {kStatusProcessingFailed, "error_processing"},
      {kStatusTransactionExpired, "error_upload-timeout"},
      {kStatusProcessingTimedOut, "error_processing-timeout"},
      {kStatusProcessingWasInterrupted, "error_processing-interrupted"},
  };
  return ResponseActions::ResultCodeOf(kReasons, "execute", actionId, status);
}

void Transaction::AddResultFields(NimboStatus /*status*/, Quorvel::QuorvelMap& content) const {
  (void)content.SetString("stdout", stdoutText);
  (void)content.SetBool("stdout_truncated", stdoutTruncated);
  (void)content.SetString("stderr", stderrText);
  (void)content.SetBool("stderr_truncated", stderrTruncated);
  (void)content.SetString("shell", shell);
  (void)content.SetS64("shell_code", shellCode);
  (void)content.SetStringFromWide("cwd", cwd);
  (void)content.SetString("output_file_id", outputFileId);
  (void)content.SetU64("zip_size", zipSize);
  (void)content.SetBool("output_file_stdout_truncated", zipStdoutTruncated);
  (void)content.SetBool("output_file_stderr_truncated", zipStderrTruncated);
}

}  // namespace ResponseActions::Execute
