// The diagnostics bundle: what a support engineer needs to understand an
// agent (its log files, crash facts, a fresh metrics document and a short
// `top` run, the last policy response, the stored configuration with every
// secret replaced, a system summary, the version, the user artifacts and,
// on request, a CPU profile of the machine), gathered by CollectDiagnostics
// and handed piece by piece to a DiagnosticsSink. The two sinks (a zip
// archive for the command-line client, in-memory units for the management
// agent) are in diagnostics_outputs.h, the CPU trace in cpu_trace.h.
//
// What only the service knows (the log directory, the local metrics
// request, the `top` sampler, its child-process launcher) reaches the bundle
// through one BundleHost, which the service installs at start.
//
// Thread-safety: CollectDiagnostics keeps no state between calls and may run
// on several threads at once with different sinks; it adds to its sink from
// its own thread and from the statistics thread, so a sink's adds must be
// safe from two threads (both sinks serialise them). UseHost may be called
// at any time; a build uses the host it took when it started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "winemu/base/wstring.h"

namespace EndpointDiagnostics {

enum class ContentType : uint32_t {
  TextPlain = 0,
  TextXml = 1,
  TextCsv = 2,
  ApplicationJson = 3,
  ApplicationZip = 4,
  OctetStream = 5,
};
// The MIME text of a content type; "application/octet-stream" (with
// kStatusUnexpectedFailure traced) for a value outside the enumeration.
const char* ContentTypeName(ContentType type);

// Bit 0 of a request's flags byte asks for a CPU trace; other bits are
// ignored.
inline constexpr uint8_t kFlagCpuTrace = 1;

// One collected entry of the in-memory output.
struct DiagnosticUnit {
  std::string name;  // the entry name, platform separators kept
  std::string description;
  std::string contentType;  // ContentTypeName of the entry's type
  std::string content;
};

// The output interface of the bundle. Each add hands over one entry: its
// bytes (AddText takes the text over), its name (relative, '\' separated),
// its content type and a short description. An add returns 0 or the status
// of its failure; the bundle records failures and goes on.
class DiagnosticsSink {
 public:
  DiagnosticsSink() = default;
  virtual ~DiagnosticsSink() = default;
  DiagnosticsSink(const DiagnosticsSink&) = delete;
  DiagnosticsSink& operator=(const DiagnosticsSink&) = delete;

  // The two collections; an output supports one of them, the other gives
  // kStatusNotSupported.
  virtual NimboStatus CollectUnits(std::vector<DiagnosticUnit>& units, uint8_t flags);
  virtual NimboStatus CollectArchive(WString& archive_path, uint8_t flags);

  virtual NimboStatus AddText(std::string text, const WString& name, ContentType type,
                              const std::string& description) = 0;
  // The bytes copied into a text and passed to AddText.
  virtual NimboStatus AddBytes(const void* data, size_t length, const WString& name,
                               ContentType type, const std::string& description);
  virtual NimboStatus AddFile(const WString& source, const WString& name, ContentType type,
                              const std::string& description) = 0;

 protected:
  // Held for a whole collection by the output that needs it.
  Mutex::SemaphoreLock collection_lock_;
};

// The `top` statistics of a bundle: successive metrics files folded into
// one document. Confined to the statistics thread.
class TopStatistics {
 public:
  virtual ~TopStatistics() = default;
  // One metrics file (released); `fold` is false for the first sample,
  // which only sets the starting counters.
  virtual NimboStatus AddSample(Buffer& metrics_file, bool fold) = 0;
  virtual NimboStatus ToJson(std::string& out) = 0;
};

// What a recorder run gave.
struct RecorderResult {
  uint32_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
};

// What the bundle asks of the program it runs in and does not own. The
// service installs its host when its diagnostics plugin starts
// (service/diagnostics_wiring.h); a test installs its own for its scope.
// With no host installed the bundle goes without those pieces (no log
// entries, no "top.json", a recorder that cannot be started).
// Thread-safety: a build calls its host from its own thread and from the
// statistics thread, and several builds may run at once, so an
// implementation's calls must be safe from several threads.
class BundleHost {
 public:
  virtual ~BundleHost() = default;

  // The directory of the diagnostic log's rotating files; empty when there
  // is none.
  virtual WString LogDirectory() = 0;
  // Has the running service write "TarnvikEndpointMetrics.json".
  [[nodiscard]] virtual NimboStatus RequestMetricsDocument() = 0;
  // A fresh `top` fold for one build; null leaves "top.json" out.
  virtual std::unique_ptr<TopStatistics> NewTopStatistics() = 0;
  // Runs `program` with `arguments` (standard output and error captured)
  // for at most `limit_seconds`, after which the child is ended with exit
  // code 0. 0 when it ran (its exit code in the result), else the status of
  // the launch.
  [[nodiscard]] virtual NimboStatus RunRecorder(const WString& program, const WString& arguments,
                                                uint32_t limit_seconds, RecorderResult& result) = 0;
};

// The host in use: the one installed last, or the empty host (none of the
// pieces above) until one is installed. Never null.
std::shared_ptr<BundleHost> Host();
// Replaces the host in use (null: the empty host); returns the previous
// one, so a test can put it back or forward to it.
std::shared_ptr<BundleHost> UseHost(std::shared_ptr<BundleHost> host);

// "TarnvikEndpointMetrics.json" in the cache directory.
WString MetricsDocumentPath();

// The `top` statistics run: six samples five seconds of the installed
// clock apart.
inline constexpr int kTopSamples = 6;
inline constexpr uint32_t kTopIntervalMs = 5000;
// User artifacts are added until their total would pass 100 MiB.
inline constexpr uint64_t kUserArtifactLimit = 104857600;
// A CPU trace is stopped once 20 s have passed since the build began.
inline constexpr uint64_t kCpuTraceMinimumMs = 20000;

// Builds the bundle into `sink`. Bit 0 of `omit_logs_and_top` leaves out the
// log files and the `top` statistics; bit 0 of `flags` adds a CPU trace.
// Never fails: a piece that cannot be made is left out or replaced by a
// "Failed to append, error: %s" entry, and the failure is traced or logged.
// The caller holds whatever lock its sink needs.
void CollectDiagnostics(DiagnosticsSink& sink, uint8_t omit_logs_and_top, uint8_t flags);

// The entry steps, run by CollectDiagnostics (public for tests).
void ArchiveLogFiles(DiagnosticsSink& sink, BundleHost& host);
void ArchiveCrashInfo(DiagnosticsSink& sink);
void ArchivePolicyResponse(DiagnosticsSink& sink);
void ArchiveSystemInfo(DiagnosticsSink& sink);
void ArchiveUserArtifacts(DiagnosticsSink& sink);
void CollectTopStatistics(DiagnosticsSink& sink, BundleHost& host);
// Appends the crash line of one file: its quoted path, size and last-write
// time; nothing when the path does not exist.
void AppendCrashFileLine(std::ostringstream& out, const WString& path);

// The further crash-report directory the bundle reads, as written (a root
// directory of the current drive).
inline constexpr char16_t kCrashReportDirectory[] = u"/Library/Logs/DiagnosticReports";

// A new empty directory "<prefix>XXXXXX" under `parent` for one piece of
// work, so that concurrent requests and a directory left behind by an
// earlier one never meet. kStatusExternalFailure when none can be made.
NimboStatus MakeWorkDirectory(const WString& parent, const WString& prefix, WString& out);

}  // namespace EndpointDiagnostics
