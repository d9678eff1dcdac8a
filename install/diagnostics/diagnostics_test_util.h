// Helpers for the diagnostics tests: a sandbox with the service's bundle
// host installed (the one installer) under a sandbox host whose metrics
// writer stands in for the running service's local metrics command, a sink that records what it
// is given, and Python's zipfile run on an archive. Header-only; confined to
// the test's thread except where a member says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/internal/zip_test_util.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "service/diagnostics_wiring.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {

// One entry a RecordingSink received.
struct RecordedEntry {
  std::string name;
  std::string type;
  std::string description;
  std::string content;
};

// Records every add; safe for adds from several threads.
class RecordingSink : public EndpointDiagnostics::DiagnosticsSink {
 public:
  NimboStatus AddText(std::string text, const WString& name, EndpointDiagnostics::ContentType type,
                      const std::string& description) override {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back({winemu::Utf16ToUtf8(name), EndpointDiagnostics::ContentTypeName(type),
                        description, std::move(text)});
    return kStatusSuccess;
  }
  NimboStatus AddFile(const WString& source, const WString& name,
                      EndpointDiagnostics::ContentType type,
                      const std::string& description) override {
    if (fail_files_) return kStatusIOError;
    if (!keep_file_content_) return AddText(std::string(), name, type, description);
    Buffer bytes;
    TK_RETURN_IF_ERROR(Vantrell::File::ReadWholeFile(source, bytes, false, 1ull << 30));
    return AddText(std::string(bytes.View()), name, type, description);
  }
  std::vector<RecordedEntry> entries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const RecordedEntry& entry : entries()) out.push_back(entry.name);
    return out;
  }
  // The entries under a name (there may be none).
  std::vector<RecordedEntry> Named(const std::string& name) const {
    std::vector<RecordedEntry> out;
    for (const RecordedEntry& entry : entries()) {
      if (entry.name == name) out.push_back(entry);
    }
    return out;
  }
  void FailFiles() { fail_files_ = true; }
  // Files are recorded by name only (for large ones).
  void DropFileContent() { keep_file_content_ = false; }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEntry> entries_;
  std::atomic<bool> fail_files_{false};
  std::atomic<bool> keep_file_content_{true};
};

// The bundle host of a sandbox: the sandbox's "logs" as the log directory,
// a small metrics document (one process whose overall time grows by 100 ms
// a request) written instead of asking a running service, and the
// service's own `top` fold and recorder launcher, whose runs it counts.
// Safe from several threads.
class SandboxBundleHost : public EndpointDiagnostics::BundleHost {
 public:
  explicit SandboxBundleHost(std::shared_ptr<EndpointDiagnostics::BundleHost> service)
      : service_(std::move(service)) {}

  WString LogDirectory() override { return WString(u"C:\\logs"); }
  NimboStatus RequestMetricsDocument() override {
    const int n = ++metrics_requests_;
    const std::string text =
        "{\"Vodazere\":{\"metrics\":{\"cpu\":{\"endpoint\":{\"latest\":1.5}},"
        "\"system_impact\":[{\"process\":{\"executable\":\"C:\\\\w\\\\busy.exe\"},"
        "\"overall\":{\"week_ms\":" +
        std::to_string(100 * n) + "},\"malware\":{\"week_ms\":" + std::to_string(10 * n) + "}}]}}}";
    const WString path = EndpointDiagnostics::MetricsDocumentPath();
    (void)winemu::DeleteFileW(path.c_str());
    return Vantrell::File::WriteWholeFile(path, text.data(), text.size());
  }
  std::unique_ptr<EndpointDiagnostics::TopStatistics> NewTopStatistics() override {
    return service_->NewTopStatistics();
  }
  NimboStatus RunRecorder(const WString& program, const WString& arguments, uint32_t limit_seconds,
                          EndpointDiagnostics::RecorderResult& result) override {
    ++recorder_runs_;
    const NimboStatus status = service_->RunRecorder(program, arguments, limit_seconds, result);
    --recorder_runs_;
    return status;
  }

  // The metrics documents written so far.
  int MetricsRequests() const { return metrics_requests_.load(); }
  // The recorder runs under way.
  std::atomic<int>& RecorderRuns() { return recorder_runs_; }

 private:
  const std::shared_ptr<EndpointDiagnostics::BundleHost> service_;
  std::atomic<int> metrics_requests_{0};
  std::atomic<int> recorder_runs_{0};
};

// A sandbox with the service's bundle host installed (the one installer)
// and a SandboxBundleHost over it, whose log directory is the sandbox's
// "logs".
class DiagnosticsFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    EndpointCore::InstallDiagnostics();
    host_ = std::make_shared<SandboxBundleHost>(EndpointDiagnostics::Host());
    (void)EndpointDiagnostics::UseHost(host_);
    std::filesystem::create_directories(root_ + "/logs");
  }
  void TearDown() override {
    EndpointCore::RemoveDiagnostics();
    SandboxFixture::TearDown();
  }

  // The Linux path of a path on C:.
  std::string Linux(const WString& dos) {
    std::string out;
    EXPECT_TRUE(winemu::DosPathToLinux(dos, &out));
    return out;
  }
  // Writes a file of `size` bytes (sparse) at a path relative to the sandbox.
  void WriteSizedFile(const std::string& relative, uint64_t size) {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary) << "x"; }
    std::filesystem::resize_file(path, size);
  }
  std::string CacheLinux() { return Linux(InstallLib::GetCacheDirectory()); }

  std::shared_ptr<SandboxBundleHost> host_;
};

// Python's zipfile on an archive: one line per entry, "name|method|size",
// then "ok" when every entry's checksum holds. method 0 stored, 8 deflated.
inline CommandResult PythonZipListing(const std::string& linux_path) {
  return RunShell(
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "[print('%s|%d|%d' % (i.filename, i.compress_type, i.file_size)) for i in z.infolist()]\n"
      "print('ok' if z.testzip() is None else 'bad')\" '" +
      linux_path + "'");
}

// The content of one entry, read with Python's zipfile.
inline std::string PythonZipEntry(const std::string& linux_path, const std::string& entry) {
  return RunShell(
             "python3 -c \"import sys; import zipfile; "
             "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\" '" +
             linux_path + "' '" + entry + "'")
      .output;
}

}  // namespace tktest
