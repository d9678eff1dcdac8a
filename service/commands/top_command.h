// Top: the activity monitor of the command-line tool ("top") and the
// CPU-usage sampler it shares with the diagnostics bundle. Every interval
// the command asks the running service to write its metrics document
// (EndpointDiagnostics::RequestMetricsDocument), reads it from the cache
// directory, turns two successive documents into per-interval figures
// (TakeSample) and prints one table (RenderConsoleReport); a second writer
// (AppendReportDocument) puts the same figures into a document.
//
// Thread-safety: everything runs on the calling thread; a SamplerState
// belongs to one caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace Top {

struct DisplayOptions {
  bool live = false;        // the console is cleared and measured before each report
  bool raw = false;         // milliseconds instead of percentages
  bool normalized = false;  // percentages divided by the logical processors
  uint64_t intervalSeconds = 5;
};

struct ProcessUsage {
  WString executable;
  WString name;  // the file-name part of executable
  uint64_t overallMs = 0;
  std::map<std::string, uint64_t> featureMs;  // column name -> milliseconds
};

struct UsageSample {
  double endpointCpuPercent = -1.0;  // -1.0 when the document has none
  std::vector<ProcessUsage> rows;    // largest overallMs first
};

struct SamplerState {
  std::vector<ProcessUsage> previous;  // absolute counters of the last document
  bool abbreviate = true;              // feature keys shown as their columns
};

struct FeatureAbbreviation {
  const char* key;
  const char* column;
};
// The 30 rows, searched in order; a key not listed becomes "OTHER".
extern const FeatureAbbreviation kFeatureAbbreviations[30];

// Runs the monitor: `update_limit` reports (0: no limit), one every
// `interval_seconds`. 0 after the last report; the status of the first read
// or parse that fails.
NimboStatus RunTopCommand(uint64_t update_limit, uint64_t interval_seconds, bool raw,
                          bool raw_headers, bool normalized);

// Parses one metrics file and computes the differences against the state's
// previous document; on success the state holds the new absolute rows.
NimboStatus TakeSample(SamplerState& state, Buffer& file, UsageSample& sample);
// The map at "Vodazere.metrics" of the JSON text in `file` (released).
NimboStatus ParseMetricsDocument(Buffer& file, Quorvel::QuorvelMap& metrics);
NimboStatus ComputeUsage(SamplerState& state, const Quorvel::QuorvelMap& metrics,
                         UsageSample& sample);

// Prints one report to standard output; always 0.
NimboStatus RenderConsoleReport(const DisplayOptions& options, const UsageSample& sample);
// The text of one report for a console of `width` x `height` cells (0 x 0:
// no line cut, no row budget) and `processors` logical processors.
std::string FormatReport(const DisplayOptions& options, const UsageSample& sample, int32_t width,
                         int32_t height, uint32_t processors);
// Adds one report to the document's "reports" array.
NimboStatus AppendReportDocument(const DisplayOptions& options, Quorvel::QuorvelMap& document,
                                 const UsageSample& sample);
// Clears the console and gives its size; 9999 x 9999 when standard output
// is not a console.
void ClearConsole(int32_t& width, int32_t& height);

// The file-name part of a path (after the last '\' or '/', past a drive or
// UNC server prefix).
WString FileNamePart(const WString& path);

}  // namespace Top
