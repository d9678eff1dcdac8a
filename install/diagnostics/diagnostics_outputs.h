// The two outputs of the diagnostics bundle and the requests that use them.
// ZipArchiveSink writes the bundle as "endpoint-diagnostics-XXXXXX.zip" in
// the cache directory for the command-line `diagnostics` command (local
// command 7): one archive build at a time process-wide, earlier archives
// removed first, the archive given the protected access rights. Its adds
// are serialised by a lock of its own, since the statistics thread adds
// "top.json" while the builder is still adding. UnitResultSink collects the
// entries in memory as units for the management agent's diagnostics action,
// without the log files and "top.json".
//
// Thread-safety: each sink lives for one request on the stack of its
// handler; its adds may come from two threads. Archive builds wait for each
// other; unit collections do not wait for archive builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "install/diagnostics/diagnostics_bundle.h"

namespace EndpointDiagnostics {

// Deletes every file of the cache directory whose name begins with
// "endpoint-diagnostics-" (case-sensitive); failures are ignored.
void RemoveOldArchives();
// Creates a new empty archive file in the cache directory (made with
// protected permissions when missing) with six random digits in its name,
// with the protected access rights. 0 and its path; kStatusInvalidState
// without a cache directory; kStatusIOError when no free name is found in
// 1000 tries; the status of the access grant (the file is deleted then).
NimboStatus CreateArchiveFile(WString& path);

class ZipArchiveSink : public DiagnosticsSink {
 public:
  // Takes the process-wide archive lock, removes old archives, builds a new
  // archive and puts its path into `archive_path`. 0, or the status of the
  // archive's creation or of its final access grant (no archive remains
  // then). Failures of single entries never fail the build.
  NimboStatus CollectArchive(WString& archive_path, uint8_t flags) override;

  NimboStatus AddText(std::string text, const WString& name, ContentType type,
                      const std::string& description) override;
  NimboStatus AddFile(const WString& source, const WString& name, ContentType type,
                      const std::string& description) override;

 private:
  NimboStatus AddFileLocked(const WString& source, const WString& name, ContentType type)
      TK_REQUIRES(add_lock_);

  Mutex::CriticalSectionLock add_lock_;
  WString archive_path_ TK_GUARDED_BY(add_lock_);
  bool archive_started_ TK_GUARDED_BY(add_lock_) = false;
};

class UnitResultSink : public DiagnosticsSink {
 public:
  // Collects the bundle without log files and "top.json" into `units`
  // (replacing what it held). Always 0.
  NimboStatus CollectUnits(std::vector<DiagnosticUnit>& units, uint8_t flags) override;

  NimboStatus AddText(std::string text, const WString& name, ContentType type,
                      const std::string& description) override;
  NimboStatus AddFile(const WString& source, const WString& name, ContentType type,
                      const std::string& description) override;

 private:
  Mutex::CriticalSectionLock units_lock_;
  std::vector<DiagnosticUnit> units_ TK_GUARDED_BY(units_lock_);
};

}  // namespace EndpointDiagnostics
