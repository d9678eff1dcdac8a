// The check-in stream of the agent link: the "/proto.TarnvikAgent/CheckinV2"
// call that "checkinAPIThread" holds open while the channel is READY. The
// agent sends CheckinExpected messages (the units it wants run, with their
// configuration), which go to the policy builder and, when they change the
// policy, to the policy intake; the endpoint answers with CheckinObserved
// messages (every unit's state, the applied policy, the current check-in
// error): every 20 seconds from "stateReportThread", at once after a
// change, on the agent's shutdown request and when the feature stops.
//
// Also the process-wide check-in error list other features raise and clear
// (the output pipeline adds kStatusUnableToConnectToOutputServer "Unable to connect to output
// server"): while an error is set every unit is reported DEGRADED.
//
// Callers: the connection manager (thread routine), AgentComms::Stop (the
// final report), features that raise check-in errors.
// Thread-safety: the write lock keeps reports of several threads from
// interleaving; the processing lock keeps a received message and a
// re-processing apart; the cached expected message has its own SRW lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/link_state.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"

namespace AgentComms {

// The routine of "checkinAPIThread": kStatusInvalidParameter without a context or stub, else 0
// once the connection is closed or the link stops.
NimboStatus CheckinThreadMain(WorkerContext* worker);

}  // namespace AgentComms

// The check-in stream object of one CheckinV2 call.
class AgentContext final : public AgentComms::StreamContext {
 public:
  // Unit states of the protocol.
  static constexpr int32_t kStateHealthy = 2;
  static constexpr int32_t kStateDegraded = 3;
  static constexpr int32_t kStateStopping = 5;
  static constexpr int32_t kStateStopped = 6;
  // The period of the state reports, in milliseconds.
  static constexpr uint32_t kReportPeriodMs = 20000;

  explicit AgentContext(std::string token);
  ~AgentContext() override;

  // Opens the CheckinV2 call on the worker's stub: 0, kStatusInvalidParameter without a worker,
  // kStatusInvalidState when no stream was returned.
  NimboStatus CreateReaderWriter(AgentComms::WorkerContext* worker);
  // Reads one CheckinExpected and processes it: kStatusObjectIsNotInitialized without a token,
  // kStatusCanceled while the link stops, kStatusContextIsClosed when the stream refused the read
  // (after a 50 ms pause), else the processing's status.
  NimboStatus ReadExpected();
  // Processes the cached expected message again (after an upgrade seal
  // ran out); 0 when nothing was cached.
  NimboStatus ReprocessExpected();
  // Builds and writes one CheckinObserved with the unit state and the
  // policy state it came from: kStatusObjectIsNotInitialized without a token, kStatusOutOfMemory
  // when a unit cannot be added, kStatusFailedToWrite when the stream refused the write.
  NimboStatus SendObserved(int32_t unit_state, int32_t policy_state, const std::string& message);
  // Reports the policy manager's state with the message: kStatusObjectIsNotInitialized,
  // kStatusCanceled, kStatusUnexpectedFailure for a state outside 0..5, else SendObserved's status.
  NimboStatus ReportState(const std::string& message);
  // The handling of one expected configuration: kStatusObjectIsNotInitialized, kStatusCanceled,
  // kStatusInvalidConfiguration without units, the builder's or the intake's failure,
  // kStatusFailedToWrite when the report after a change could not be written.
  NimboStatus ProcessExpected(const proto::CheckinExpected& expected);
  // Stores the verified policy document in the vault and has the policy
  // manager apply it: kStatusObjectIsNotInitialized, kStatusCanceled, the save's failure; 0
  // otherwise (also when the store is sealed or the application failed).
  NimboStatus ApplyPolicy(Quorvel::QuorvelMap& document, uint64_t agent_config_index);
  // Ends the call once no other thread uses the stream.
  void Finish();
  // The report of the feature's stop (every unit STOPPED, "Vodazere is
  // stopped"), then the writing side is closed.
  NimboStatus SendFinal();

  static std::string StateName(int32_t state);

  // ---- The check-in error list ------------------------------------------

  // 0 when added, kStatusAlreadyExists when already listed.
  static NimboStatus AddCheckinError(const NimboStatus& code);
  // Removes every entry of the code; kStatusNotFound (traced) when none was listed.
  static NimboStatus RemoveCheckinError(const NimboStatus& code);
  static void ClearCheckinErrors();
  // The first listed code, 0 when none.
  static NimboStatus GetCheckinError();

  // The build revision sent in every report: 40 lower-case hex digits.
  static std::string BuildHash();

 private:
  using Stream = grpc::ClientReaderWriter<proto::CheckinObserved, proto::CheckinExpected>;

  // The policy intake after a changed configuration that needs applying.
  NimboStatus VerifyAndApply(Quorvel::QuorvelMap& document, uint64_t agent_config_index);

  const std::string token_;
  std::unique_ptr<Stream> stream_;
  // Held around every write of a CheckinObserved.
  Mutex::CriticalSectionLock write_lock_;
  Mutex::SrwLock expected_lock_;
  proto::CheckinExpected cached_expected_ TK_GUARDED_BY(expected_lock_);
  // Held while an expected configuration is processed.
  Mutex::CriticalSectionLock processing_lock_;
  // Set once a read failed: the agent ended the call (or it was stopped).
  std::atomic<bool> read_closed_{false};
  // The signing key of the policy being applied (under the processing lock).
  std::vector<uint8_t> pending_key_;
};

namespace AgentComms {
// The routine of "stateReportThread".
NimboStatus StateReportThreadMain(AgentContext* context);
}  // namespace AgentComms
