// The top command and its CPU-usage sampler (see the header).
#include "service/commands/top_command.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "core/logging/logging.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "platform/files/file.h"
#include "service/commands/local_commands.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/system/console/console.h"
#include "winemu/system/info/system_info.h"

namespace Top {

const FeatureAbbreviation kFeatureAbbreviations[30] = {
    {"malware", "MLWR"},
    {"authentication_events", "AUTH"},
    {"registry_events", "REG"},
    {"network_events", "NET"},
    {"process_events", "PROC"},
    {"dns_events", "DNS"},
    {"library_load_events", "LIB"},
    {"file_events", "FILE"},
    {"cred_access_events", "CRED"},
    {"ransomware", "RANSOM"},
    {"threat_intelligence_events", "API"},
    {"win32k_events", "API"},
    {"volume_device_events", "DEVICE"},
    {"process_injection", "PROC INJ"},
    {"memory_scan", "MEM SCAN"},
    {"behavior_protection", "BHVR"},
    {"diagnostic_behavior_protection", "DIAG BHVR"},
    {"tcpip_events", "API"},
    {"wmi_events", "API"},
    {"attack_surface_events", "API"},
    {"amsi_events", "API"},
    {"ldap_client_events", "API"},
    {"kernel_api_events", "API"},
    {"winhttp_events", "API"},
    {"wininet_events", "API"},
    {"firewall_anti_tamper", "API"},
    {"event_tracing_events", "API"},
    {"threadpool_events", "API"},
    {"kernel_process_events", "API"},
    {"diagnostic_pipe_events", "DIAG PIPE"},
};

namespace {

constexpr char kMetricsPath[] = "Vodazere.metrics";
constexpr uint64_t kFileLimit = 1ull << 30;
constexpr size_t kMaxNameWidth = 50;
constexpr int32_t kReservedRows = 7;

const char* ColumnFor(const std::string& key) {
  for (const FeatureAbbreviation& row : kFeatureAbbreviations) {
    if (key == row.key) return row.column;
  }
  return "OTHER";
}

uint32_t LogicalProcessors() {
  winemu::SYSTEM_INFO info{};
  winemu::GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

size_t Digits(uint64_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof(buffer)) return std::string(buffer, length);
  std::string out(static_cast<size_t>(length) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(out.data(), out.size(), format, arguments);
  va_end(arguments);
  out.resize(static_cast<size_t>(length));
  return out;
}

// A row's milliseconds are the processing time of its executable's events,
// which overlap on the agent's threads: their sum can exceed what the
// service used. The percentages share the service's CPU out among the rows
// by that time, so that they add up to the service's line; `scale` is the
// factor (1 when the service's figure is not known).
double ServiceShare(const DisplayOptions& options, const UsageSample& sample, uint32_t processors) {
  uint64_t total = 0;
  for (const ProcessUsage& row : sample.rows) total += row.overallMs;
  if (options.raw || sample.endpointCpuPercent < 0 || total == 0) return 1.0;
  const double service_ms = sample.endpointCpuPercent / 100.0 * processors *
                            static_cast<double>(options.intervalSeconds * 1000);
  return service_ms / static_cast<double>(total);
}

std::string ValueText(const DisplayOptions& options, uint64_t ms, uint32_t processors,
                      double scale) {
  if (options.raw) return Format("%u", static_cast<uint32_t>(ms));
  double percent =
      static_cast<double>(ms) * scale / static_cast<double>(options.intervalSeconds * 1000) * 100.0;
  if (options.normalized) percent /= processors;
  return Format("%3.1f", percent);
}

// Cuts a line longer than width - 1 bytes and marks the cut with ">>".
std::string Cut(std::string line, int32_t width) {
  if (width <= 0) return line;
  const size_t limit = static_cast<size_t>(width - 1);
  if (line.size() > limit && limit >= 2) {
    line.resize(limit);
    line[limit - 2] = '>';
    line[limit - 1] = '>';
  }
  return line;
}

std::string Pad(const std::string& text, size_t width, bool left) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return left ? text + fill : fill + text;
}

std::set<std::string> FeatureColumns(const UsageSample& sample) {
  std::set<std::string> columns;
  for (const ProcessUsage& row : sample.rows) {
    for (const auto& [column, value] : row.featureMs) columns.insert(column);
  }
  return columns;
}

}  // namespace

WString FileNamePart(const WString& path) {
  size_t root = 0;
  if (path.size() >= 2 && path[1] == u':') {
    root = 2;
  } else if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    // "\\server\share\": the server and share are the root.
    const size_t server_end = path.find_first_of(u"\\/", 2);
    const size_t share_end =
        server_end == WString::npos ? WString::npos : path.find_first_of(u"\\/", server_end + 1);
    root = share_end == WString::npos ? path.size() : share_end;
  }
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == WString::npos || slash < root) return path.substr(root);
  return path.substr(slash + 1);
}

NimboStatus ParseMetricsDocument(Buffer& file, Quorvel::QuorvelMap& metrics) {
  Quorvel::QuorvelMap document;
  const std::string text(file.View());
  file.Release();
  NimboStatus status = document.FromJson(text, 1);
  if (status == kStatusSuccess) status = document.GetMapByPath(kMetricsPath, metrics);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus ComputeUsage(SamplerState& state, const Quorvel::QuorvelMap& metrics,
                         UsageSample& sample) {
  sample.rows.clear();
  std::unordered_map<std::u16string, const ProcessUsage*> previous;
  for (const ProcessUsage& row : state.previous) previous[row.executable] = &row;
  uint64_t count = 0;
  NimboStatus status = metrics.GetVectorSize("system_impact", count);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<ProcessUsage> current;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap element;
    ProcessUsage row;
    std::vector<std::string> keys;
    status = metrics.GetMapAt("system_impact", i, element);
    if (status == kStatusSuccess)
      status = element.GetWideStringByPath("process.executable", row.executable);
    if (status == kStatusSuccess) status = element.GetU64ByPath("overall.week_ms", row.overallMs);
    if (status == kStatusSuccess) status = element.GetKeys(keys);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    row.name = FileNamePart(row.executable);
    for (const std::string& key : keys) {
      if (key == "overall") continue;
      uint64_t value = 0;
      if (element.GetU64ByPath(key + ".week_ms", value) != kStatusSuccess) {
        TK_LOG(kLogInfo, "Not Found: %s.week_ms", key.c_str());
        continue;
      }
      row.featureMs[state.abbreviate ? ColumnFor(key) : key] += value;
    }
    current.push_back(std::move(row));
  }
  for (const ProcessUsage& row : current) {
    auto found = previous.find(row.executable);
    if (found == previous.end()) continue;
    ProcessUsage difference = row;
    difference.overallMs -= found->second->overallMs;
    for (auto& [column, value] : difference.featureMs) {
      auto old = found->second->featureMs.find(column);
      if (old != found->second->featureMs.end()) value -= old->second;
    }
    sample.rows.push_back(std::move(difference));
  }
  std::sort(sample.rows.begin(), sample.rows.end(),
            [](const ProcessUsage& a, const ProcessUsage& b) { return a.overallMs > b.overallMs; });
  double cpu = 0;
  sample.endpointCpuPercent =
      metrics.GetDoubleByPath("cpu.endpoint.latest", cpu) == kStatusSuccess ? cpu : -1.0;
  state.previous = std::move(current);
  return kStatusSuccess;
}

NimboStatus TakeSample(SamplerState& state, Buffer& file, UsageSample& sample) {
  Quorvel::QuorvelMap metrics;
  NimboStatus status = ParseMetricsDocument(file, metrics);
  if (status == kStatusSuccess) status = ComputeUsage(state, metrics, sample);
  return status;
}

std::string FormatReport(const DisplayOptions& options, const UsageSample& sample, int32_t width,
                         int32_t height, uint32_t processors) {
  if (processors == 0) processors = 1;
  const double scale = ServiceShare(options, sample, processors);
  const std::set<std::string> columns = FeatureColumns(sample);
  size_t name_width = 7;
  size_t overall_width = 7;
  for (const ProcessUsage& row : sample.rows) {
    name_width = std::min(std::max(name_width, row.name.size()), kMaxNameWidth);
  }
  std::map<std::string, size_t> widths;
  for (const std::string& column : columns) widths[column] = 0;
  const int64_t budget = static_cast<int64_t>(height) - kReservedRows;
  const bool limited = height > 0;
  int64_t shown = 0;
  for (const ProcessUsage& row : sample.rows) {
    if (limited && shown >= budget) break;
    ++shown;
    overall_width = std::max(overall_width, Digits(row.overallMs));
    for (const std::string& column : columns) {
      auto value = row.featureMs.find(column);
      const size_t digits =
          value == row.featureMs.end() || value->second == 0 ? 1 : Digits(value->second);
      widths[column] = std::max(widths[column], digits);
    }
  }
  std::string header =
      "| " + Pad("PROCESS", name_width, true) + " | " + Pad("OVERALL", overall_width, true) + " |";
  for (const std::string& column : columns) {
    widths[column] = std::max(widths[column], column.size());
    header += " " + Pad(column, widths[column], true) + " |";
  }
  std::string out = Cut(header, width) + "\n";
  out += Cut(std::string(header.size(), '='), width) + "\n";
  shown = 0;
  for (const ProcessUsage& row : sample.rows) {
    if (limited && shown >= budget) break;
    ++shown;
    WString name = row.name;
    if (name.size() > name_width) name = name.substr(0, name_width - 3) + u"...";
    std::string line =
        "| " + Pad(winemu::Utf16ToUtf8(name), name_width, true) + " | " +
        Pad(ValueText(options, row.overallMs, processors, scale), overall_width, false) + " |";
    for (const std::string& column : columns) {
      auto value = row.featureMs.find(column);
      const std::string cell = value != row.featureMs.end() && value->second != 0
                                   ? ValueText(options, value->second, processors, scale)
                                   : (options.raw ? "-" : "0.0");
      line += " " + Pad(cell, widths[column], false) + " |";
    }
    out += Cut(line, width) + "\n";
  }
  if (sample.rows.empty()) out += "No new events recorded this period.\n\n";
  out += "\n";
  if (sample.endpointCpuPercent > -1.0) {
    if (options.raw) {
      out += Format("Interval %llu s. ", static_cast<unsigned long long>(options.intervalSeconds));
    }
    out += Format("Vodazere service (%u CPU): ", processors);
    if (options.normalized) {
      out += Format("%.2f%% out of 100%%", sample.endpointCpuPercent);
    } else {
      out += Format("%.2f%% out of %u%%", sample.endpointCpuPercent * processors, processors * 100);
    }
    out += options.raw          ? "; rows: milliseconds of each executable's event processing"
           : options.normalized ? "; rows: each executable's share of it (% of all CPUs), by its "
                                  "events' processing time"
                                : "; rows: each executable's share of it (% of one CPU), by its "
                                  "events' processing time";
    out += "\n\n";
  }
  return out;
}

NimboStatus RenderConsoleReport(const DisplayOptions& options, const UsageSample& sample) {
  int32_t width = 0;
  int32_t height = 0;
  if (options.live) ClearConsole(width, height);
  const std::string text = FormatReport(options, sample, width, height, LogicalProcessors());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return kStatusSuccess;
}

NimboStatus AppendReportDocument(const DisplayOptions& options, Quorvel::QuorvelMap& document,
                                 const UsageSample& sample) {
  const uint32_t processors = LogicalProcessors();
  const double scale = ServiceShare(options, sample, processors);
  const std::set<std::string> columns = FeatureColumns(sample);
  Quorvel::QuorvelMap report;
  NimboStatus status = report.EnsureVector("metrics");
  for (const ProcessUsage& row : sample.rows) {
    if (status != kStatusSuccess) break;
    Quorvel::QuorvelMap entry;
    status = entry.SetString("PROCESS", winemu::Utf16ToUtf8(row.name));
    if (status == kStatusSuccess) {
      status = entry.SetString("OVERALL", ValueText(options, row.overallMs, processors, scale));
    }
    for (const std::string& column : columns) {
      auto value = row.featureMs.find(column);
      if (status != kStatusSuccess || value == row.featureMs.end() || value->second == 0) continue;
      status = entry.SetString(column, ValueText(options, value->second, processors, scale));
    }
    if (status == kStatusSuccess) status = report.AppendMap("metrics", entry);
  }
  if (status == kStatusSuccess && sample.endpointCpuPercent > -1.0) {
    if (options.raw)
      status = report.SetS64("interval", static_cast<int64_t>(options.intervalSeconds));
    if (status == kStatusSuccess) status = report.SetU32("logical_processor_count", processors);
    if (status == kStatusSuccess)
      status = report.SetBool("cpu_percent_normalized", options.normalized);
    double cpu = std::round(sample.endpointCpuPercent * 100.0) / 100.0;
    if (!options.normalized) cpu *= processors;
    if (status == kStatusSuccess) status = report.SetDouble("cpu_percent", cpu);
  }
  if (status != kStatusSuccess) return status;
  if (options.live) (void)document.Remove("reports");
  return document.AppendMap("reports", report);
}

void ClearConsole(int32_t& width, int32_t& height) {
  width = 9999;
  height = 9999;
  const winemu::HANDLE console = winemu::GetStdHandle(winemu::STD_OUTPUT_HANDLE);
  winemu::CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!winemu::GetConsoleScreenBufferInfo(console, &info)) return;  // no console
  // What was printed so far reaches the screen before it is cleared.
  std::fflush(stdout);
  const winemu::COORD origin{0, 0};
  const winemu::DWORD cells =
      static_cast<winemu::DWORD>(info.dwSize.X) * static_cast<winemu::DWORD>(info.dwSize.Y);
  winemu::DWORD written = 0;
  (void)winemu::SetConsoleTextAttribute(console, winemu::kDefaultConsoleAttributes);
  (void)winemu::FillConsoleOutputCharacterW(console, u' ', cells, origin, &written);
  (void)winemu::SetConsoleCursorPosition(console, origin);
  width = info.dwSize.X;
  height = info.dwSize.Y;
}

NimboStatus RunTopCommand(uint64_t update_limit, uint64_t interval_seconds, bool raw,
                          bool raw_headers, bool normalized) {
  const WString path = EndpointDiagnostics::MetricsDocumentPath();
  const DisplayOptions options{true, raw, normalized, interval_seconds};
  SamplerState state;
  state.abbreviate = !raw_headers;
  winemu::DWORD mode = 0;
  const bool console =
      winemu::GetConsoleMode(winemu::GetStdHandle(winemu::STD_OUTPUT_HANDLE), &mode);
  for (uint64_t pass = 0;; ++pass) {
    if (update_limit != 0 && pass == update_limit + 1) return kStatusSuccess;
    (void)EndpointDiagnostics::RequestMetricsDocument();  // logged there; never fatal
    Buffer file;
    NimboStatus status = Vantrell::File::ReadWholeFile(path, file, false, kFileLimit);
    UsageSample sample;
    if (status == kStatusSuccess) status = TakeSample(state, file, sample);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    if (pass > 0) (void)RenderConsoleReport(options, sample);
    if (console) {
      std::printf("Collecting data.  Press Ctrl-C to cancel\n");
      std::fflush(stdout);
    }
    winemu::Sleep(static_cast<uint32_t>(interval_seconds * 1000));
  }
}

}  // namespace Top
