// Malware protection's host for tests: RecordingFileScoreHost keeps every
// alert sent and clears no driver's cache (until told to send the driver's
// command); everything else is malware protection on its own. A test that needs more
// derives from it. FileScoreHostScope installs a host for its scope.
// Thread-safety: the recorder may be called from any thread at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "protections/filescore/file_score_host.h"

namespace tktest {

class RecordingFileScoreHost : public FileScore::StandaloneHost {
 public:
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.push_back(alert);
  }
  NimboStatus ClearDriverWriteCache() override {
    return driverCommand_.load() ? StandaloneHost::ClearDriverWriteCache() : kStatusSuccess;
  }
  // Whether ClearDriverWriteCache sends the driver's command (a test with a
  // driver) or only answers success.
  void UseDriverCommand(bool on) { driverCommand_.store(on); }

  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_.size();
  }
  void ClearSent() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
  }

 private:
  std::atomic<bool> driverCommand_{false};
  std::mutex lock_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
};

// Installs `host` for the scope, then puts the previous host back.
class FileScoreHostScope {
 public:
  explicit FileScoreHostScope(std::shared_ptr<FileScore::FileScoreHost> host)
      : previous_(FileScore::UseHost(std::move(host))) {}
  ~FileScoreHostScope() { (void)FileScore::UseHost(previous_); }
  FileScoreHostScope(const FileScoreHostScope&) = delete;
  FileScoreHostScope& operator=(const FileScoreHostScope&) = delete;

 private:
  std::shared_ptr<FileScore::FileScoreHost> previous_;
};

}  // namespace tktest
