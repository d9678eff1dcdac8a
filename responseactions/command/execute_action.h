// The "execute" response action's record and request: what the management
// server asks (a command line for the system interpreter and a time-out),
// the transaction record with its state-file keys, the texts the response
// carries (the last 2048 bytes of each stream, made valid UTF-8) and the
// result codes of its final statuses.
//
// Callers: the action intake (ParseRequest, CheckCommandText) and the
// execute work group's threads (the record).
// Thread-safety: the functions are pure; a record follows the rules of
// ResponseActions::Transaction (its state file under stateLock, the cancel
// and interrupt flags atomic and shared by copies).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::Execute {

inline const std::string kCommandName = "execute";
// The most of each stream the response carries.
inline constexpr size_t kResponseTailBytes = 2048;

// What the action's "parameters" give.
struct Request {
  std::string command;
  uint64_t timeout = 0;
};

// Reads the request from the action document: kStatusExternalFailure for
// another command name, no "parameters" object, no "command" string or no
// unsigned "timeout" (each logged); 0 otherwise (an empty command passes).
NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out);

// Whether a command may start: kStatusInvalidInput for an empty text or one
// that is not valid UTF-8 (it could not reach the interpreter as written),
// else 0.
NimboStatus CheckCommandText(const std::string& command);

// The response text of one captured stream: at most its last
// kResponseTailBytes bytes (`truncated` tells whether it was cut), with every
// byte that does not belong to a well-formed UTF-8 sequence made "?".
std::string ResponseTail(const std::string& captured, bool& truncated);

class Transaction : public ResponseActions::Transaction {
 public:
  explicit Transaction(WString transaction_directory);

  const std::string& Command() const override { return kCommandName; }
  uint32_t CurrentVersion() const override { return 1; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override;
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override;
  // 1, 2, 4 "queued"; 3 "processing"; 5 "uploading data"; 6 "finalizing".
  std::string StateName(int32_t state_number) const override;
  std::string ResultCode(NimboStatus status) const override;
  void AddResultFields(NimboStatus status, Quorvel::QuorvelMap& content) const override;

  // Set by a forced cancel: ends a running command. Shared by copies.
  std::shared_ptr<std::atomic<bool>> interruptFlag;
  std::string command;  // not stored: a command is never run twice
  uint64_t timeout = 0;
  std::string receivedAt;
  std::string shell;
  int32_t shellCode = 0;
  WString cwd;
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  uint32_t zipStdoutSize = 0;
  uint32_t zipStderrSize = 0;
  bool zipStdoutTruncated = false;
  bool zipStderrTruncated = false;
  uint32_t zipSize = 0;
  uint32_t uploadExpiredCount = 0;
  std::string outputFileId;
  std::string zipTimestamp;
};

}  // namespace ResponseActions::Execute
