// Test helpers of the alert builders: a test's own host for the builders
// (its private process cache, image facts from a table) and the scope
// that installs it; the check of an alert against its golden
// document; zlib's own inflate, to read back compressed alert bytes without
// the agent's wrapper. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "platform/files/whole_file_test_util.h"
#include "rules/alerts/internal/alert_host.h"

namespace tktest {

// A test's host for the alert builders: a private process cache (the
// program's when none is given), image facts from a table, the frames of a
// stack the test hands over (a Frames list of module names, innermost
// first), the services of a table and the service-process answer the test
// sets; every question is recorded. With Others::kSystem, an image not in
// the table and the service questions are the program's host's answers
// (a benchmark of the live road); with kNone such an image is not found.
class TestAlertHost final : public Alerts::AlertHost {
 public:
  using Frames = std::vector<std::string>;
  enum class Others { kNone, kSystem };

  explicit TestAlertHost(Events::Cache::ProcessCache* cache = nullptr,
                         Others others = Others::kNone)
      : cache_(cache), others_(others) {}

  void AddImage(const WString& path, Events::ImageInformation facts) {
    std::lock_guard<std::mutex> hold(lock_);
    images_[path] = std::move(facts);
  }
  // The facts of `path` in the table, added empty when missing; to be
  // changed only while no builder runs.
  Events::ImageInformation& Image(const WString& path) {
    std::lock_guard<std::mutex> hold(lock_);
    return images_[path];
  }
  void ClearImages() {
    std::lock_guard<std::mutex> hold(lock_);
    images_.clear();
  }
  // The first kLogLimit image lookups asked for: {path, kinds}, in order
  // (a benchmark's loop does not grow the log without end).
  static constexpr size_t kLogLimit = 10000;
  std::vector<std::pair<WString, uint32_t>> ImageRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    return imageRequests_;
  }
  void ClearImageRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    imageRequests_.clear();
  }
  void SetServices(uint32_t pid, std::vector<WString> names) {
    std::lock_guard<std::mutex> hold(lock_);
    services_[pid] = std::move(names);
  }
  // Whether the service list fails (kStatusExternalFailure) from now on.
  void FailServiceList(bool fails) {
    std::lock_guard<std::mutex> hold(lock_);
    servicesFail_ = fails;
  }
  int ServiceListCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    return serviceListCalls_;
  }
  void ResetServiceListCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    serviceListCalls_ = 0;
  }
  void SetServiceProcess(bool is_service) {
    std::lock_guard<std::mutex> hold(lock_);
    isService_ = is_service;
  }
  // The first kLogLimit service-process questions asked: {pid, ppid}.
  std::vector<std::pair<uint32_t, uint32_t>> ServiceChecks() {
    std::lock_guard<std::mutex> hold(lock_);
    return serviceChecks_;
  }

  Events::Cache::ProcessCache& Cache() override {
    return cache_ != nullptr ? *cache_ : Events::Cache::ProcessCache::Instance();
  }
  NimboStatus ImageFacts(const WString& path, uint32_t kinds,
                         Events::ImageInformation& out) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (imageRequests_.size() < kLogLimit) imageRequests_.emplace_back(path, kinds);
      const auto found = images_.find(path);
      if (found != images_.end()) {
        out = found->second;
        return kStatusSuccess;
      }
    }
    if (others_ == Others::kSystem) return Alerts::SystemAlertHost().ImageFacts(path, kinds, out);
    return kStatusNotFound;
  }
  void WriteThreadStack(uint32_t, uint32_t, Quorvel::QuorvelMap& ext,
                        const std::shared_ptr<const void>& stack) override {
    if (!stack) return;
    for (const std::string& module : *static_cast<const Frames*>(stack.get())) {
      Quorvel::QuorvelMap frame;
      (void)frame.SetString("module_name", module);
      (void)ext.AppendMap("call_stack", frame);
    }
  }
  NimboStatus ServicesOfProcess(uint32_t pid, std::vector<WString>& names) override {
    if (others_ == Others::kSystem) return Alerts::SystemAlertHost().ServicesOfProcess(pid, names);
    std::lock_guard<std::mutex> hold(lock_);
    ++serviceListCalls_;
    names.clear();
    if (servicesFail_) return kStatusExternalFailure;
    const auto found = services_.find(pid);
    if (found != services_.end()) names = found->second;
    return kStatusSuccess;
  }
  bool IsServiceProcess(uint32_t pid, uint32_t ppid) override {
    if (others_ == Others::kSystem) return Alerts::SystemAlertHost().IsServiceProcess(pid, ppid);
    std::lock_guard<std::mutex> hold(lock_);
    if (serviceChecks_.size() < kLogLimit) serviceChecks_.emplace_back(pid, ppid);
    return isService_;
  }

 private:
  Events::Cache::ProcessCache* const cache_;
  const Others others_;
  std::mutex lock_;
  std::map<WString, Events::ImageInformation> images_;
  std::vector<std::pair<WString, uint32_t>> imageRequests_;
  std::map<uint32_t, std::vector<WString>> services_;
  bool servicesFail_ = false;
  int serviceListCalls_ = 0;
  bool isService_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> serviceChecks_;
};

// Installs a host for the alert builders for its scope and puts the
// previous one back.
class AlertHostScope {
 public:
  explicit AlertHostScope(std::shared_ptr<Alerts::AlertHost> host)
      : previous_(Alerts::UseHost(std::move(host))) {}
  ~AlertHostScope() { (void)Alerts::UseHost(previous_); }
  AlertHostScope(const AlertHostScope&) = delete;
  AlertHostScope& operator=(const AlertHostScope&) = delete;

 private:
  std::shared_ptr<Alerts::AlertHost> previous_;
};

// Compares `document` with the golden JSON at `path`, both read back from
// JSON so that number kinds the text does not carry play no part. With
// TK_UPDATE_GOLDEN set the golden file is written instead.
inline void ExpectGoldenDocument(const Quorvel::QuorvelMap& document,
                                 const std::filesystem::path& path) {
  Quorvel::QuorvelMap built;
  ASSERT_EQ(built.FromJson(document.ToJsonString(), 0), kStatusSuccess);
  if (std::getenv("TK_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << built.ToJsonString() << "\n";
    return;
  }
  Quorvel::QuorvelMap golden;
  ASSERT_EQ(golden.FromJson(ReadWholeLinuxFile(path.string()), 0), kStatusSuccess) << path;
  EXPECT_EQ(built.Compare(golden), 0)
      << path << "\n  built: " << built.ToJsonString() << "\n golden: " << golden.ToJsonString();
}

// Inflates a zlib stream of at most `expected` bytes with the library
// itself; empty (and a failed expectation) when it does not inflate.
inline std::string ZlibInflate(const std::string& compressed, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf length = static_cast<uLongf>(out.size());
  const int result = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                  reinterpret_cast<const Bytef*>(compressed.data()),
                                  static_cast<uLong>(compressed.size()));
  EXPECT_EQ(result, Z_OK);
  out.resize(result == Z_OK ? length : 0);
  return out;
}

}  // namespace tktest
