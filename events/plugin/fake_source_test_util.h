// A small event source for tests of the source switching: one per kind,
// whose running state lives in a record the test owns (as a real source
// keeps it in its unit), whose start can be made to fail, and which writes
// every operation into a shared journal.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "events/plugin/event_source.h"
#include "events/plugin/source_table.h"

namespace tktest {

struct FakeSourceRecord {
  bool running = false;
  NimboStatus startResult = kStatusSuccess;
  int starts = 0;
  int stops = 0;
  // Run inside Stop, before the source counts as stopped: what a real
  // source hands on while it stops (the process source's kernel-message
  // thread builds every entry it took).
  std::function<void()> onStop;
};

struct FakeSources {
  std::array<FakeSourceRecord, Events::kSourceKindCount> records;
  // "<kind>.<operation>" for every Start and Stop, in call order.
  std::vector<std::string> journal;

  FakeSourceRecord& operator[](Events::SourceKind kind) {
    return records[static_cast<size_t>(kind)];
  }
  // Installs a factory for each kind listed into `table`.
  void InstallInto(Events::SourceTable& table, const std::vector<Events::SourceKind>& kinds);
};

// Every source kind, in the configuration order.
inline const std::vector<Events::SourceKind>& AllSourceKinds() {
  using Events::SourceKind;
  static const std::vector<SourceKind> kinds = {SourceKind::kProcess,
                                                SourceKind::kEtwController,
                                                SourceKind::kNetwork,
                                                SourceKind::kFile,
                                                SourceKind::kRegistry,
                                                SourceKind::kImageLoad,
                                                SourceKind::kCredentialAccess,
                                                SourceKind::kVolumeDevice,
                                                SourceKind::kPipe,
                                                SourceKind::kFirewallAntiTamper};
  return kinds;
}

inline const char* FakeKindName(Events::SourceKind kind) {
  static const char* const names[] = {"process", "etw",        "network", "file", "registry",
                                      "image",   "credential", "volume",  "pipe", "firewall"};
  return names[static_cast<size_t>(kind)];
}

class FakeSource final : public Events::EventSource {
 public:
  FakeSource(FakeSources& all, Events::SourceKind kind) : all_(all), kind_(kind) {}

  bool IsStopped() override { return !record().running; }
  NimboStatus Start() override {
    ++record().starts;
    all_.journal.push_back(std::string(FakeKindName(kind_)) + ".start");
    if (record().startResult != kStatusSuccess) return record().startResult;
    record().running = true;
    return kStatusSuccess;
  }
  NimboStatus Stop() override {
    ++record().stops;
    all_.journal.push_back(std::string(FakeKindName(kind_)) + ".stop");
    if (record().onStop) record().onStop();
    record().running = false;
    return kStatusSuccess;
  }
  NimboStatus Configure(const Events::SourceSettings& settings,
                        Events::SourceStateReport& state) override {
    const uint64_t owned = Events::SourceTable::OwnedBits(kind_);
    // The process source runs whenever any source is requested.
    const bool requested = kind_ == Events::SourceKind::kProcess
                               ? settings.requestedWord != 0
                               : (settings.requestedWord & owned) != 0;
    const std::string text = std::string("Failed to start ") + FakeKindName(kind_) + " events. ";
    return ConfigureOwnBits(owned, requested, text.c_str(), state);
  }

 private:
  FakeSourceRecord& record() { return all_[kind_]; }
  FakeSources& all_;
  const Events::SourceKind kind_;
};

inline void FakeSources::InstallInto(Events::SourceTable& table,
                                     const std::vector<Events::SourceKind>& kinds) {
  for (Events::SourceKind kind : kinds) {
    table.Install(kind, [this, kind] { return std::make_unique<FakeSource>(*this, kind); });
  }
}

}  // namespace tktest
