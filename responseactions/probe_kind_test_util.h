// A test-only action kind, "test-probe", registered the way the real
// transactional kinds are: a record with the state-file convention (its own
// key "payload"), a single-list work group installed in the scan slot, and
// a parse and start pair in the intake's handler table. What its worker does
// with a transaction is the test's to say (ProbeKind::SetProcess). Also the
// capture of the documents sent to the output intake.
//
// Confined to test programs; the capture and the process step may be used
// from the feature's threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/action_handlers.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "responseactions/feature_state.h"
#include "responseactions/transaction.h"

namespace tkprobe {

inline const std::string kProbeCommand = "test-probe";

class ProbeTransaction : public ResponseActions::Transaction {
 public:
  using Transaction::Transaction;
  const std::string& Command() const override { return kProbeCommand; }
  uint32_t CurrentVersion() const override { return 1; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override {
    return document.SetString("payload", payload);
  }
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override {
    NimboStatus status = document.GetString("payload", payload);
    if (status != kStatusSuccess) return status;
    return payload.empty() ? kStatusFailureInAnExternalSoftwareComponent : kStatusSuccess;
  }
  std::string StateName(int32_t number) const override {
    static constexpr const char* kNames[] = {"", "queued", "queued", "processing", "finalizing"};
    return ResponseActions::StateNameOf(kNames, number);
  }

  std::string payload;
};

// The kind: stored state 3 is answered as interrupted at a start, 2 and 4
// are carried on.
class ProbeKind {
 public:
  using Process = std::function<NimboStatus(ResponseActions::Transaction&)>;

  ProbeKind() : kind_(std::make_shared<List>(*this)) {}

  // Installs the kind and its handler.
  void Install() {
    ResponseActions::InstallKind(ResponseActions::Kind::kScan, kind_);
    AgentComms::RegisterActionHandler(kProbeCommand, std::make_shared<Handler>(*this));
  }
  void Uninstall() {
    AgentComms::UnregisterActionHandler(kProbeCommand);
    ResponseActions::InstallKind(ResponseActions::Kind::kScan, nullptr);
  }

  // The kind's handler: the payload parameter, then the start operation.
  class Handler final : public ResponseActions::TypedActionHandler<std::string> {
   public:
    explicit Handler(ProbeKind& owner) : owner_(owner) {}
    bool Queues() const override { return true; }

   protected:
    NimboStatus ParseInto(const ResponseActions::ActionRequest& request,
                          std::string& payload) override {
      return request.document.GetStringByPath("parameters.payload", payload);
    }
    void StartWith(const ResponseActions::ActionRequest& request,
                   const std::string& payload) override {
      owner_.Start(request, payload);
    }

   private:
    ProbeKind& owner_;
  };

  // The start operation.
  void Start(const ResponseActions::ActionRequest& request, const std::string& payload) {
    auto record = std::make_shared<ProbeTransaction>(
        ResponseActions::TransactionDirectory(kProbeCommand, request.actionId));
    record->actionId = request.actionId;
    record->comment = request.comment;
    record->startedAt = ResponseActions::StartTimeText(request.receivedAt);
    record->payload = payload;
    kind_->Accept(record);
  }

  void SetProcess(Process process) {
    std::lock_guard<std::mutex> hold(lock_);
    process_ = std::move(process);
  }
  ResponseActions::SingleListKind& kind() { return *kind_; }

 private:
  // The work group, which takes each step from the probe.
  class List final : public ResponseActions::SingleListKind {
   public:
    explicit List(ProbeKind& probe)
        : SingleListKind(ResponseActions::Kind::kScan, kProbeCommand), probe_(probe) {}
    ResponseActions::TransactionPtr MakeRecord(const WString& directory) const override {
      return std::make_shared<ProbeTransaction>(directory);
    }
    bool CarriesOn(const ResponseActions::Transaction& t) const override { return t.state != 3; }

   protected:
    NimboStatus Process(ResponseActions::Transaction& t) override {
      ProbeKind::Process step;
      {
        std::lock_guard<std::mutex> hold(probe_.lock_);
        step = probe_.process_;
      }
      return step ? step(t) : kStatusSuccess;
    }
    uint32_t MaxPending() const override { return ResponseActions::CopySettings().maxPendingScan; }

   private:
    ProbeKind& probe_;
  };

  std::mutex lock_;
  Process process_;
  std::shared_ptr<List> kind_;
};

// Keeps every document sent to the output intake while alive.
class SentDocuments {
 public:
  SentDocuments() { host_->send = &Capture; }
  ~SentDocuments() {
    std::lock_guard<std::mutex> hold(Lock());
    Documents().clear();
  }
  // Copies of the action responses sent for `action_id`.
  std::vector<Quorvel::QuorvelMap> For(const std::string& action_id) {
    std::lock_guard<std::mutex> hold(Lock());
    std::vector<Quorvel::QuorvelMap> found;
    for (const Quorvel::QuorvelMap& document : Documents()) {
      std::string id;
      if (document.GetStringByPath("EndpointActions.action_id", id) == kStatusSuccess &&
          id == action_id) {
        Quorvel::QuorvelMap copy;
        (void)copy.CopyFrom(document);
        found.push_back(std::move(copy));
      }
    }
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(Lock());
    return Documents().size();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<Quorvel::QuorvelMap>& Documents() {
    static std::vector<Quorvel::QuorvelMap> documents;
    return documents;
  }
  static NimboStatus Capture(const Quorvel::QuorvelMap& document, uint32_t) {
    Quorvel::QuorvelMap copy;
    (void)copy.CopyFrom(document);
    std::lock_guard<std::mutex> hold(Lock());
    Documents().push_back(std::move(copy));
    return kStatusSuccess;
  }
  tktest::ScopedPolicyHost host_;
};

// The "code" of a response document.
inline std::string CodeOf(const Quorvel::QuorvelMap& document) {
  std::string code;
  (void)document.GetStringByPath("EndpointActions.data.output.content.code", code);
  return code;
}

}  // namespace tkprobe
