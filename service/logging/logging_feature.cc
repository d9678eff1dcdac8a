#include "service/logging/logging_feature.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/time/shared_timer.h"
#include "document/text/string_lib.h"
#include "document/utf/unicode.h"
#include "foundation/storage/vault_config.h"
#include "platform/files/platform_dir.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/sections/config_sections.h"
#include "rules/common_schema/common_schema_fields.h"
#include "service/logging/console_sinks.h"
#include "service/logging/logging_writer.h"
#include "winemu/base/fd_reader.h"
#include "winemu/processes/processes.h"

namespace {

constexpr uint64_t kQueueCapacity = 5000;
constexpr uint64_t kPacedBatch = 1000;
constexpr uint64_t kDrainBatch = 5000;
constexpr uint64_t kPauseSeconds = 1;
constexpr uint32_t kLimitCheckMilliseconds = 60000;
constexpr const char* kSchemaVersion = "8.10.0";

using DocumentQueue = Vantrell::MaxQueue<Quorvel::QuorvelMap>;

// The feature's state, built on first use and kept for the whole process.
struct FeatureState {
  Mutex::WakeableWait writerWake;
  Logging::Configuration applied;
  Mutex::CriticalSectionLock configLock;
  std::atomic<uint32_t> writerThreadId{0};
  // The writer runs only while documents wait: the sink's first document
  // signals `queued`, whose source on the process's descriptor reader
  // starts it, and it ends once a pause leaves nothing to write.
  Thread writerThread{"FileLogThread", kThreadPriorityNormal};
  int queued = -1;                            // an eventfd, made on the first start and kept
  winemu::FdReader::SourceId queuedWait = 0;  // guarded by writerLock; 0 while stopped
  std::mutex writerLock;                      // the writer's start, end and join
  bool writerBusy = false;                    // guarded by writerLock
  // A document waits that no writer has seen: the sink signals `queued`
  // only when it sets this, so a burst costs one signal.
  std::atomic<bool> wanted{false};
  DocumentQueue queue{kQueueCapacity};
  LoggingWriter writer;
  std::mutex directoryLock;
  WString logDirectory;
  WString directoryOverride;
  SharedTimer::TaskId limitTask = 0;  // guarded by directoryLock; 0 while stopped
  std::atomic<uint8_t> directoryLimitFlag{0};
  std::atomic<PolicyConfig*> policyConfig{nullptr};
};

FeatureState& State() {
  static FeatureState* state = new FeatureState();  // lives until the process ends
  return *state;
}

PolicyConfig& FeaturePolicy() {
  PolicyConfig* config = State().policyConfig.load();
  return config != nullptr ? *config : PolicyConfig::GetInstance();
}

WString LogDirectory() {
  std::lock_guard<std::mutex> hold(State().directoryLock);
  return State().logDirectory;
}

// Handler names are matched without regard to ASCII case.
WString LowerWide(const WString& text) {
  WString lower;
  (void)GenericUtils::ToLowerWide(text, lower);
  return lower;
}

struct HandlerRow {
  const char16_t* name;
  LogSink sink;
};

const HandlerRow kHandlerRows[] = {
    {u"stdout", Logging::StdoutSink},
    {u"stderr", Logging::StderrSink},
    {u"debugview", Logging::DebuggerSink},
    {u"file", LoggingFileHandler::FileSink},
};

uint32_t WriterThreadMain(void*) {
  FeatureState& state = State();
  state.writerThreadId.store(winemu::GetCurrentThreadId());
  (void)state.writer.Open(LogDirectory(), u"endpoint");

  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> batch;
  // Paced phase: one batch, then a pause, until a stop or a wake, or until
  // a pause left nothing to write: then the writer ends, and the next
  // document starts another, which writes it at once as this one would
  // have.
  for (;;) {
    state.wanted.store(false);
    if (state.queue.TryPopMany(batch, kPacedBatch)) {
      (void)state.writer.WriteBatch(batch);
      batch.clear();
      if (kPauseSeconds == 0 ||
          state.writerWake.WaitSeconds(kPauseSeconds) != Mutex::kWaitTimedOut) {
        break;
      }
      continue;
    }
    if (state.queue.IsStopped()) break;
    std::lock_guard<std::mutex> hold(state.writerLock);
    // A document queued since the look above: its signal found this writer
    // busy, so this writer takes it.
    if (state.queue.Size() > 0) continue;
    state.writer.Reset();
    state.writerThreadId.store(0);
    state.writerBusy = false;
    return 0;
  }
  // Draining phase (a stop): whatever remains, in larger batches, until the
  // queue is stopped and empty.
  while (state.queue.WaitPopMany(batch, kDrainBatch)) {
    (void)state.writer.WriteBatch(batch);
    batch.clear();
  }
  state.writer.Reset();
  state.writerThreadId.store(0);
  std::lock_guard<std::mutex> hold(state.writerLock);
  state.writerBusy = false;
  return 0;
}

// Starts the writer unless one runs (joining one that ended). REQUIRES:
// writerLock held.
NimboStatus StartWriterLocked(FeatureState& state) {
  if (state.writerBusy) return kStatusSuccess;
  // A writer that ended has only its return left: the join is short.
  if (state.writerThread.IsStarted()) (void)state.writerThread.Join();
  if (state.writerThread.GetState() == ThreadState::kJoined) (void)state.writerThread.Rearm();
  const NimboStatus status = state.writerThread.Start(&WriterThreadMain, nullptr);
  if (status == kStatusSuccess) state.writerBusy = true;
  return status;
}

// The reader's callback: a document waits and no writer saw it.
int OnQueued() {
  FeatureState& state = State();
  uint64_t signals = 0;
  (void)!::read(state.queued, &signals, sizeof signals);
  std::lock_guard<std::mutex> hold(state.writerLock);
  if (state.queuedWait == 0) return -1;  // stopping: the stop starts the drain
  // A writer that cannot start now is started by the next signal; the
  // documents wait in the queue meanwhile.
  if (StartWriterLocked(state) != kStatusSuccess) state.wanted.store(false);
  return -1;
}

// Has a writer take what is queued (the sink's signal).
void SignalQueued(FeatureState& state) {
  if (!state.wanted.exchange(true) && state.queued >= 0) {
    const uint64_t one = 1;
    (void)!::write(state.queued, &one, sizeof one);
  }
}

// The shared timer's task ("LoggingLimit"), every minute: enforces the
// directory's limit and re-applies the policy when the directory crossed it.
void CheckDirectoryLimit() {
  FeatureState& state = State();
  const bool over = Logging::EnforceDirectoryLimit();
  const bool flagged = state.directoryLimitFlag.load() != 0;
  if (over == flagged) return;
  TK_LOG(kLogWarning, "Log directory transitioned to %s limit from %s limit",
         over ? "over" : "not over", flagged ? "over" : "not over");
  // A renewed application reaches OnLoggingConfig, whose Configure updates
  // the flag and drops or restores the file handler.
  Quorvel::QuorvelMap document;
  const NimboStatus status = FeaturePolicy().stored().ReapplyPolicy(&document, 0);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

}  // namespace

namespace Logging {

NimboStatus HandlerSink(const WString& name, LogSink* sink) {
  if (sink == nullptr || *sink != nullptr) return kStatusInvalidParameter;
  const WString lower = LowerWide(name);
  for (const HandlerRow& row : kHandlerRows) {
    if (lower == row.name) {
      *sink = row.sink;
      return kStatusSuccess;
    }
  }
  return kStatusInvalidParameter;
}

NimboStatus ParseLevel(const std::string& name, unsigned* level) {
  if (level == nullptr) return kStatusInvalidParameter;
  std::string lower = name;
  StringLib::ToLowerInPlace(lower);
  for (unsigned i = 0; i < kLogLevelCount; ++i) {
    if (lower == Logging::LevelName(i)) {
      *level = i;
      return kStatusSuccess;
    }
  }
  return kStatusInvalidParameter;
}

NimboStatus Configure(const Configuration& configuration, std::string& message) {
  FeatureState& state = State();
  message.clear();
  NimboStatus result = kStatusSuccess;

  // Later entries of names that differ only in case win.
  Configuration normalized;
  for (const auto& [name, level] : configuration) {
    std::string lower_level = level;
    StringLib::ToLowerInPlace(lower_level);
    normalized[LowerWide(name)] = std::move(lower_level);
  }

  const bool over = EnforceDirectoryLimit();
  if (over && normalized.erase(u"file") != 0) {
    message = "Disabled file logging because maximum limit was reached";
    result = kStatusFeatureIsDisabled;
    TK_TRACE_SET(result);
  }
  state.directoryLimitFlag.store(over ? 1 : 0);

  std::vector<std::pair<LogSink, unsigned>> translated;
  for (const auto& [name, level_name] : normalized) {
    LogSink sink = nullptr;
    unsigned level = 0;
    if (HandlerSink(name, &sink) != kStatusSuccess) {
      TK_LOG(kLogDebug, "%S is not a valid log handler.", name.c_str());
      result = kStatusInvalidParameter;
      break;
    }
    if (ParseLevel(level_name, &level) != kStatusSuccess) {
      TK_LOG(kLogDebug, "%s is not a valid log level.", level_name.c_str());
      result = kStatusInvalidParameter;
      break;
    }
    translated.emplace_back(sink, level);
  }

  if (result != kStatusInvalidParameter) {
    Mutex::LockGuard hold(state.configLock);
    for (const auto& [sink, level] : translated) {
      for (unsigned l = 0; l <= level; ++l) AddSink(l, sink);
      (void)RemoveSink(sink, level + 1);
    }
    for (const auto& [name, level_name] : state.applied) {
      if (normalized.count(name) != 0) continue;
      LogSink sink = nullptr;
      if (HandlerSink(name, &sink) == kStatusSuccess) (void)RemoveSink(sink, 0);
    }
    state.applied = normalized;
  }

  if (message.empty()) {
    message = result == kStatusSuccess ? "Successfully configured logging"
                                       : "Failed to configure logging";
  }
  return result;
}

NimboStatus OnLoggingConfig(std::shared_ptr<const PolicyConfig::ConfigSection> section,
                            PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap& response) {
  const auto* logging = dynamic_cast<const PolicyConfig::LoggingSection*>(section.get());
  NimboStatus status = kStatusUnexpectedFailure;
  std::string message;
  if (logging == nullptr) {
    TK_TRACE_SET(status);
    message = "No logging configuration was given";
  } else {
    status = Configure(logging->handlerLevels, message);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
    if (message.empty()) status = kStatusUnexpectedFailure;
  }
  Response::SetActionResult(response, Response::kConfigureLogging, message,
                            Response::ActionStatusFromNimbo(status));
  return kStatusSuccess;
}

NimboStatus ApplyInitialConfiguration() {
  std::string message;
  NimboStatus status = Configure({{u"file", "info"}}, message);
  Agent::State().processId.Set(static_cast<int32_t>(winemu::GetCurrentProcessId()));

  std::string text;
  std::string timestamp;
  status = VaultConfig::ReadConfigFromVault(text, timestamp);
  Quorvel::QuorvelMap document;
  if (status == kStatusSuccess) {
    status = document.FromJson(text, 0);
    if (status != kStatusSuccess) TK_LOG(kLogError, "Failed to load Vodazere config");
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  PolicyConfig::LoggingSection section;
  Quorvel::QuorvelMap response;
  PolicyConfig::PolicyState parsed;
  PolicyConfig::ArtifactMap artifacts;
  (void)section.Read(document, response, parsed, artifacts);
  if (section.handlerLevels.empty()) return kStatusRequestedFeatureIsNotConfigured;
  return Configure(section.handlerLevels, message);
}

bool EnforceDirectoryLimit() {
  const WString directory = LogDirectory();
  uint64_t total = 0;
  if (directory.empty() || PlatformDir::GetDirectorySize(directory, total) != kStatusSuccess) {
    total = 0;
  }
  if (total >= kDirectoryLimit) {
    TK_LOG(kLogWarning, "Too many logs are already saved (%zu >= %zu), attempting cleanup",
           static_cast<size_t>(total), static_cast<size_t>(kDirectoryLimit));
    std::vector<WString> entries;
    if (PlatformDir::ListDirectory(directory, entries) == kStatusSuccess) {
      for (const WString& entry : entries) (void)Vantrell::File::DeleteFile(entry);
    }
    total = 0;
    if (PlatformDir::GetDirectorySize(directory, total) != kStatusSuccess) total = 0;
    if (total >= kDirectoryLimit) {
      TK_LOG(kLogWarning, "Too many logs are still on disk (%zu >= %zu)",
             static_cast<size_t>(total), static_cast<size_t>(kDirectoryLimit));
      return true;
    }
  }
  TK_LOG(kLogDebug, "Logging directory cleaned up, current size: %zu", static_cast<size_t>(total));
  return false;
}

const char* PluginName() { return "logging"; }

NimboStatus Start() {
  FeatureState& state = State();
  state.writerWake.Reset();

  WString directory;
  {
    std::lock_guard<std::mutex> hold(state.directoryLock);
    directory = state.directoryOverride;
  }
  if (directory.empty()) {
    const WString state_directory = InstallLib::GetStateDirectory();
    directory =
        state_directory.empty() ? WString(u"log") : PlatformDir::JoinPath(state_directory, u"log");
  }
  {
    std::lock_guard<std::mutex> hold(state.directoryLock);
    state.logDirectory = directory;
  }

  NimboStatus status = kStatusSuccess;
  {
    std::lock_guard<std::mutex> hold(state.writerLock);
    if (state.queuedWait != 0) {
      status = kStatusInvalidOrUnpermittedStateEncountered;  // started already
    } else {
      if (state.queued < 0) state.queued = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (state.queued < 0 || !winemu::FdReader::Process().Add(
                                  "FileLogQueued", state.queued, EPOLLIN, -1,
                                  [](uint32_t) { return OnQueued(); }, &state.queuedWait)) {
        state.queuedWait = 0;
        status = kStatusFailedToCreateAThread;
      }
    }
  }
  if (status == kStatusSuccess) {
    // What was logged while stopped is written now.
    state.wanted.store(false);
    if (state.queue.Size() > 0) SignalQueued(state);
    SharedTimer::TaskId task = 0;
    status = SharedTimer::Process().Add("LoggingLimit", kLimitCheckMilliseconds,
                                        &CheckDirectoryLimit, &task);
    std::lock_guard<std::mutex> hold(state.directoryLock);
    state.limitTask = task;
  }
  if (status == kStatusSuccess) {
    (void)ApplyInitialConfiguration();
    TK_LOG(kLogInfo, "Vodazere info: %s", Environment::GetVersionDescription());
    status = FeaturePolicy().RegisterConfigCallback("logging", &OnLoggingConfig);
    if (status == kStatusSuccess) {
      TK_LOG(kLogInfo, "Registered configuration callback for %s", "logging");
    } else {
      TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", "logging",
             static_cast<int>(status));
    }
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Stop();
  }
  return status;
}

void Stop() {
  FeatureState& state = State();
  state.writerWake.RequestStop();
  SharedTimer::TaskId task = 0;
  {
    std::lock_guard<std::mutex> hold(state.directoryLock);
    task = std::exchange(state.limitTask, 0);
  }
  if (task != 0) SharedTimer::Process().Remove(task);  // waits for a check in progress
  state.queue.Stop(false);
  winemu::FdReader::SourceId wait = 0;
  {
    std::lock_guard<std::mutex> hold(state.writerLock);
    wait = std::exchange(state.queuedWait, 0);
  }
  // Waits for a start in progress; no other starts after it.
  if (wait != 0) winemu::FdReader::Process().Remove(wait);
  {
    // The writer drains what is left; one is started for that when none
    // runs.
    std::lock_guard<std::mutex> hold(state.writerLock);
    if (wait != 0 && state.queue.Size() > 0) (void)StartWriterLocked(state);
  }
  if (state.writerThread.IsStarted()) (void)state.writerThread.Join();
  if (state.writerThread.GetState() == ThreadState::kJoined) (void)state.writerThread.Rearm();
  {
    std::lock_guard<std::mutex> hold(state.writerLock);
    state.writerBusy = false;
  }
  // The queue accepts documents again; they wait for a later start.
  state.queue.Reset();
  state.writerThreadId.store(0);
}

WString GetLogDirectory() { return LogDirectory(); }

uint8_t DirectoryLimitFlag() { return State().directoryLimitFlag.load(); }

// Seams only tests need: the program logs to the state directory's "log"
// and registers with the process-wide policy manager.
void SetLogDirectoryOverrideForTest(const WString& directory) {
  std::lock_guard<std::mutex> hold(State().directoryLock);
  State().directoryOverride = directory;
}

void SetPolicyConfigForTest(PolicyConfig* config) { State().policyConfig.store(config); }

Configuration AppliedConfigurationForTest() {
  Mutex::LockGuard hold(State().configLock);
  return State().applied;
}

uint64_t PendingFileDocumentsForTest() { return State().queue.Size(); }

bool FileWriterRunningForTest() {
  std::lock_guard<std::mutex> hold(State().writerLock);
  return State().writerBusy;
}

}  // namespace Logging

void LoggingFileHandler::FileSink(unsigned level, const char* unit, unsigned line,
                                  const char* format, va_list args) {
  FeatureState& state = State();
  // The writer's own lines never feed its queue; nothing is kept while the
  // directory is over its limit.
  const uint32_t writer = state.writerThreadId.load();
  if ((writer != 0 && writer == winemu::GetCurrentThreadId()) ||
      state.directoryLimitFlag.load() == 1) {
    return;
  }
  if (level >= kLogLevelCount || format == nullptr || unit == nullptr) return;

  auto document = std::make_shared<Quorvel::QuorvelMap>();
  (void)document->SetStringByPath("log.level", true, Logging::LevelName(level));
  (void)Log::AddLogOrigin(*document, unit, line);
  (void)Timestamp::SetTimestampNow(*document);
  (void)document->SetStringByPath("orx.version", true, kSchemaVersion);
  (void)Agent::AddAgentId(*document);
  (void)document->SetStringByPath("agent.type", true, "endpoint");
  (void)document->SetS64ByPath("process.pid", true, Agent::State().processId.Get());
  (void)Process::AddThreadId(*document);
  StringLib::Unicode message;
  va_list copy;
  va_copy(copy, args);
  if (message.FormatVa(format, copy) == kStatusSuccess) {
    (void)document->SetUnicode("message", message);
  }
  va_end(copy);
  if (!state.queue.TryPush(std::move(document))) {
    TK_TRACE_SET(kStatusQueueIsFullEventWasDropped);
    return;
  }
  SignalQueued(state);
}
