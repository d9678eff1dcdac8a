// The bundle's builder and its entry steps (see the header).
#include "install/diagnostics/diagnostics_bundle.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "document/values/quorvel_map.h"
#include "foundation/storage/vault_config.h"
#include "host/metadata/host_facts.h"
#include "host/metrics/metrics_document.h"
#include "install/diagnostics/config_redaction.h"
#include "install/diagnostics/cpu_trace.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/system/system_information.h"
#include "policy/apply/policy_apply.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_config.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/find_files.h"

namespace EndpointDiagnostics {
namespace {

constexpr char kLogDescription[] = "Tarnvik Kovagard log file";
constexpr char kArtifactDescription[] = "Tarnvik Kovagard user artifact";
constexpr char16_t kWorkPrefix[] = u"diagnostics-";
constexpr char16_t kCrashDumpFile[] = u"tarnvikendpoint.dmp";
constexpr char16_t kCrashDumpDirectory[] = u"CrashDumps";
constexpr char16_t kUserArtifacts[] = u"user-artifacts";
constexpr uint64_t kMetricsFileLimit = 1073741824;

// The host of a program that installed none: no log directory, no metrics
// document, no `top` fold, no recorder.
class EmptyHost final : public BundleHost {
 public:
  WString LogDirectory() override { return WString(); }
  NimboStatus RequestMetricsDocument() override { return kStatusNotImplemented; }
  std::unique_ptr<TopStatistics> NewTopStatistics() override { return nullptr; }
  NimboStatus RunRecorder(const WString& /*program*/, const WString& /*arguments*/,
                          uint32_t /*limit_seconds*/, RecorderResult& /*result*/) override {
    return kStatusNotImplemented;
  }
};

// The empty host, shared without ownership (it lives until exit).
std::shared_ptr<BundleHost> EmptyShared() {
  static EmptyHost* const host = new EmptyHost();
  return std::shared_ptr<BundleHost>(std::shared_ptr<BundleHost>(), host);
}

// The empty host is in use until another is installed.
Mutex::Installed<BundleHost>& Current() {
  static auto* const installed = new Mutex::Installed<BundleHost>(EmptyShared());
  return *installed;
}

WString FileNameOf(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

// The names of the entries of a directory (files and directories, "." and
// ".." left out); empty when it cannot be listed.
std::vector<WString> DirectoryEntries(const WString& directory) {
  std::vector<WString> names;
  winemu::WIN32_FIND_DATAW data;
  const WString pattern = PlatformDir::JoinPath(directory, u"*");
  winemu::HANDLE find = winemu::FindFirstFileW(pattern.c_str(), &data);
  if (!winemu::IsValidHandleValue(find)) return names;
  do {
    const WString name(data.cFileName);
    if (name != u"." && name != u"..") names.push_back(name);
  } while (winemu::FindNextFileW(find, &data));
  winemu::FindClose(find);
  return names;
}

// Copies a file that its writer may still hold open (the current log file
// is): read with every sharing mode, so that the writer's open does not
// refuse the read. kStatusFailedToCopyAFile when either side fails.
NimboStatus CopyOpenFile(const WString& from, const WString& to) {
  constexpr winemu::DWORD kShareAll =
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;
  winemu::HANDLE in =
      winemu::CreateFileW(from.c_str(), winemu::GENERIC_READ, kShareAll, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!winemu::IsValidHandleValue(in)) return kStatusFailedToCopyAFile;
  winemu::HANDLE out =
      winemu::CreateFileW(to.c_str(), winemu::GENERIC_WRITE, 0, nullptr, winemu::CREATE_ALWAYS,
                          winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  NimboStatus status = winemu::IsValidHandleValue(out) ? kStatusSuccess : kStatusFailedToCopyAFile;
  std::vector<char> chunk(1 << 20);
  while (status == kStatusSuccess) {
    winemu::DWORD got = 0;
    if (!winemu::ReadFile(in, chunk.data(), static_cast<winemu::DWORD>(chunk.size()), &got,
                          nullptr)) {
      status = kStatusFailedToCopyAFile;
      break;
    }
    if (got == 0) break;
    winemu::DWORD put = 0;
    if (!winemu::WriteFile(out, chunk.data(), got, &put, nullptr) || put != got) {
      status = kStatusFailedToCopyAFile;
    }
  }
  if (winemu::IsValidHandleValue(out)) (void)winemu::CloseHandle(out);
  (void)winemu::CloseHandle(in);
  return status;
}

// Lists the plain files of a directory for a log or artifact step; traces
// and gives false for a failure or an empty list.
bool ListFiles(const WString& directory, std::vector<WString>& files) {
  const NimboStatus listed = PlatformDir::ListDirectory(directory, files);
  if (listed != kStatusSuccess) {
    TK_TRACE_CLEANUP(listed);
    return false;
  }
  if (files.empty()) {
    TK_TRACE_CLEANUP(kStatusNoLogsAvailable);
    return false;
  }
  return true;
}

// Adds a file; on failure adds the failure text in its place. False when
// even that could not be added, which ends the caller's loop.
bool AddFileOrFailure(DiagnosticsSink& sink, const WString& file, const WString& name,
                      ContentType type, const char* description) {
  const NimboStatus added = sink.AddFile(file, name, type, description);
  if (added == kStatusSuccess) return true;
  char text[256];
  std::snprintf(text, sizeof(text), "Failed to append, error: %s", NimboStatusToString(added));
  const NimboStatus fallback = sink.AddText(text, name, ContentType::TextPlain, description);
  if (fallback == kStatusSuccess) return true;
  TK_TRACE_CLEANUP(fallback);
  return false;
}

void AddJsonEntry(DiagnosticsSink& sink, const Quorvel::QuorvelMap& document, const WString& name,
                  const char* description) {
  std::string json;
  const NimboStatus written = document.ToJson(json);
  if (written != kStatusSuccess) {
    TK_TRACE_CLEANUP(written);
    json.clear();
  }
  const NimboStatus added =
      sink.AddText(std::move(json), name, ContentType::ApplicationJson, description);
  if (added != kStatusSuccess) TK_TRACE_CLEANUP(added);
}

}  // namespace

const char* ContentTypeName(ContentType type) {
  switch (type) {
    case ContentType::TextPlain:
      return "text/plain";
    case ContentType::TextXml:
      return "text/xml";
    case ContentType::TextCsv:
      return "text/csv";
    case ContentType::ApplicationJson:
      return "application/json";
    case ContentType::ApplicationZip:
      return "application/zip";
    case ContentType::OctetStream:
      return "application/octet-stream";
  }
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return "application/octet-stream";
}

NimboStatus DiagnosticsSink::CollectUnits(std::vector<DiagnosticUnit>& /*units*/,
                                          uint8_t /*flags*/) {
  return kStatusNotSupported;
}

NimboStatus DiagnosticsSink::CollectArchive(WString& /*archive_path*/, uint8_t /*flags*/) {
  return kStatusNotSupported;
}

NimboStatus DiagnosticsSink::AddBytes(const void* data, size_t length, const WString& name,
                                      ContentType type, const std::string& description) {
  std::string text;
  if (length != 0) text.assign(static_cast<const char*>(data), length);
  return AddText(std::move(text), name, type, description);
}

std::shared_ptr<BundleHost> Host() { return Current().Get(); }

std::shared_ptr<BundleHost> UseHost(std::shared_ptr<BundleHost> host) {
  return Current().Use(std::move(host));
}

WString MetricsDocumentPath() {
  return PlatformDir::JoinPath(InstallLib::GetCacheDirectory(), u"TarnvikEndpointMetrics.json");
}

NimboStatus MakeWorkDirectory(const WString& parent, const WString& prefix, WString& out) {
  out.clear();
  if (parent.empty()) return kStatusInvalidParameter;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t random = 0;
    for (int i = 0; i < 4; ++i) random = (random << 8) ^ static_cast<uint32_t>(std::rand() & 0xff);
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%06u", random % 1000000u);
    const WString candidate = PlatformDir::JoinPath(parent, prefix + winemu::Utf8ToUtf16(digits));
    if (winemu::CreateDirectoryW(candidate.c_str(), nullptr)) {
      out = candidate;
      return kStatusSuccess;
    }
    if (winemu::GetLastError() != winemu::ERROR_ALREADY_EXISTS) break;
  }
  TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
  return kStatusExternalFailure;
}

void ArchiveLogFiles(DiagnosticsSink& sink, BundleHost& host) {
  const WString log_directory = host.LogDirectory();
  // A directory of this request's own: a left-over one of an earlier
  // request, or the archive output's own work directory, is never in the way.
  WString work;
  const NimboStatus made = MakeWorkDirectory(InstallLib::GetCacheDirectory(), kWorkPrefix, work);
  if (made != kStatusSuccess) {
    TK_TRACE_CLEANUP(made);
    return;
  }
  std::vector<WString> files;
  if (log_directory.empty() ||
      winemu::GetFileAttributesW(log_directory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    TK_TRACE_CLEANUP(kStatusNoLogsAvailable);
  } else if (ListFiles(log_directory, files)) {
    std::vector<WString> copies;
    for (const WString& file : files) {
      const WString name = FileNameOf(file);
      if (name.empty()) continue;
      const WString copy = PlatformDir::JoinPath(work, name);
      if (CopyOpenFile(file, copy) == kStatusSuccess) copies.push_back(copy);
    }
    for (const WString& copy : copies) {
      TK_LOG(kLogInfo, "Archiving log file %S for diagnostic command", copy.c_str());
      if (!AddFileOrFailure(sink, copy, PlatformDir::JoinPath(u"logs", FileNameOf(copy)),
                            ContentType::TextPlain, kLogDescription)) {
        break;
      }
    }
  }
  const NimboStatus removed = PlatformFile::RemovePath(work);
  if (removed != kStatusSuccess) TK_TRACE_CLEANUP(removed);
}

void AppendCrashFileLine(std::ostringstream& out, const WString& path) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) return;
  std::string quoted = "\"";
  for (char c : winemu::Utf16ToUtf8(path)) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  out << quoted;
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  out << ", " << size << " bytes";
  const uint64_t written = data.ftLastWriteTime.Value();
  if (written >= winemu::kFileTimeUnixEpoch) {
    const std::time_t seconds =
        static_cast<std::time_t>((written - winemu::kFileTimeUnixEpoch) / 10000000u);
    char text[64];
    std::tm local{};
    if (localtime_r(&seconds, &local) != nullptr && asctime_r(&local, text) != nullptr) {
      out << ", written: " << text;
    } else {
      out << ", written: (unknown)";
    }
  } else {
    out << ", written: (unknown)";
  }
  out << "\n";
}

void ArchiveCrashInfo(DiagnosticsSink& sink) {
  const WString cache = InstallLib::GetCacheDirectory();
  std::ostringstream text;
  AppendCrashFileLine(text, PlatformDir::JoinPath(cache, kCrashDumpFile));
  const WString dumps = PlatformDir::JoinPath(cache, kCrashDumpDirectory);
  for (const WString& name : DirectoryEntries(dumps)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, u".dmp") == 0) {
      AppendCrashFileLine(text, PlatformDir::JoinPath(dumps, name));
    }
  }
  for (const WString& name : DirectoryEntries(kCrashReportDirectory)) {
    if (name == u"tarnvik") {
      AppendCrashFileLine(text, WString(kCrashReportDirectory) + u"/" + name);
    }
  }
  std::string lines = text.str();
  if (lines.empty()) return;
  (void)sink.AddText(std::move(lines), u"crash_info.txt", ContentType::TextPlain,
                     "Crash information summary");
}

void ArchivePolicyResponse(DiagnosticsSink& sink) {
  Quorvel::QuorvelMap copy;
  PolicyConfig::GetInstance().apply().GetLastPolicyDocument(copy);
  AddJsonEntry(sink, copy, u"policy_response.json", "Last Tarnvik Kovagard policy response");
}

void ArchiveSystemInfo(DiagnosticsSink& sink) {
  const Agent::HostFacts facts = MetadataThread::CachedHostFacts();
  std::ostringstream text;
  text << "=== Operating System ===\n";
  if (!facts.osFull.empty()) text << facts.osFull << "\n";
  if (!facts.osKernel.empty()) text << "kernel: " << facts.osKernel << "\n";
  text << "uptime: " << winemu::GetTickCount64() / 1000 << " seconds\n\n";
  System::WriteSystemInformation(text);
  std::string summary = text.str();
  const NimboStatus added = sink.AddText(std::move(summary), u"system_info.txt",
                                         ContentType::TextPlain, "System information");
  if (added != kStatusSuccess) TK_TRACE_CLEANUP(added);
}

void ArchiveUserArtifacts(DiagnosticsSink& sink) {
  const WString artifacts = InstallLib::GetCacheArtifactsDirectory();
  if (artifacts.empty()) return;
  const WString directory = PlatformDir::JoinPath(artifacts, kUserArtifacts);
  std::vector<WString> files;
  if (!ListFiles(directory, files)) return;
  uint64_t total = 0;
  for (const WString& file : files) {
    winemu::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!winemu::GetFileAttributesExW(file.c_str(), winemu::GetFileExInfoStandard, &data)) {
      TK_LOG(kLogInfo, "Failed to collect file size for %S", file.c_str());
      continue;
    }
    total += (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (total > kUserArtifactLimit) {
      TK_LOG(kLogInfo, "User artifacts total size exceeds 100MB, skipping the rest");
      return;
    }
    TK_LOG(kLogInfo, "Archiving user artifact %S for diagnostic command", file.c_str());
    if (!AddFileOrFailure(sink, file, PlatformDir::JoinPath(kUserArtifacts, FileNameOf(file)),
                          ContentType::OctetStream, kArtifactDescription)) {
      return;
    }
  }
}

void CollectTopStatistics(DiagnosticsSink& sink, BundleHost& host) {
  std::unique_ptr<TopStatistics> statistics = host.NewTopStatistics();
  if (!statistics) return;
  const WString path = MetricsDocumentPath();
  for (int sample = 0; sample < kTopSamples; ++sample) {
    NimboStatus status = host.RequestMetricsDocument();
    Buffer file;
    if (status == kStatusSuccess)
      status = Vantrell::File::ReadWholeFile(path, file, false, kMetricsFileLimit);
    if (status == kStatusSuccess) status = statistics->AddSample(file, sample > 0);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return;
    }
    winemu::Sleep(kTopIntervalMs);
  }
  std::string json;
  NimboStatus status = statistics->ToJson(json);
  if (status == kStatusSuccess) {
    status = sink.AddText(std::move(json), u"top.json", ContentType::ApplicationJson, "top");
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

void CollectDiagnostics(DiagnosticsSink& sink, uint8_t omit_logs_and_top, uint8_t flags) {
  const uint64_t started = winemu::GetTickCount64();
  // The host this build took: one installed meanwhile serves later builds.
  const std::shared_ptr<BundleHost> held = Host();
  BundleHost& host = *held;
  NimboStatus trace = kStatusVodazereIsNotYetFullyStarted;  // marks "no trace runs"
  if ((flags & kFlagCpuTrace) != 0) trace = StartCpuTrace(sink, host);

  std::thread statistics;
  if ((omit_logs_and_top & 1) == 0) {
    try {
      statistics = std::thread([&sink, &host] { CollectTopStatistics(sink, host); });
    } catch (const std::system_error&) {
      // No thread: the bundle goes without its "top.json".
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    }
    ArchiveLogFiles(sink, host);
  }
  ArchiveCrashInfo(sink);

  TK_LOG(kLogInfo, "Sending off-schedule metadata message");
  Metadata::SendOffSchedule(false);

  Quorvel::QuorvelMap metrics;
  MetadataThread::BuildMetricsDocument(metrics);
  AddJsonEntry(sink, metrics, u"metrics.json", "Tarnvik Kovagard metrics");

  ArchivePolicyResponse(sink);

  std::string config;
  std::string timestamp;
  const NimboStatus read = VaultConfig::ReadConfigFromVault(config, timestamp);
  if (read != kStatusSuccess) {
    TK_TRACE_CLEANUP(read);
  } else {
    std::string yaml;
    RedactConfigYaml(yaml, config);
    PolicySecrets::Wipe(config);
    const NimboStatus added = sink.AddText(std::move(yaml), u"tarnvik-endpoint.yaml",
                                           ContentType::TextPlain, "Tarnvik Kovagard config");
    if (added != kStatusSuccess) TK_TRACE_CLEANUP(added);
  }

  ArchiveSystemInfo(sink);
  (void)sink.AddText(Environment::GetVersionDescription(), u"version.txt", ContentType::TextPlain,
                     "Version");
  ArchiveUserArtifacts(sink);

  if (trace == kStatusSuccess) {
    while (winemu::GetTickCount64() - started < kCpuTraceMinimumMs) winemu::Sleep(20);
    StopCpuTrace(sink, host);
  }
  if (statistics.joinable()) statistics.join();
}

}  // namespace EndpointDiagnostics
