// The "logging" feature: the diagnostic log's configuration (which sinks get
// which levels), its JSON-lines file handler with the "FileLogThread" writer,
// the size limit of the log directory kept by the "LoggingLimit" task of the
// shared timer (once a minute), and the plugin's start and stop.
//
// A logging configuration maps a handler name ("stdout", "stderr",
// "debugview", "file"; any case) to a level name ("emergency" .. "trace";
// any case); a handler at level L receives every call of level L or more
// severe. It comes from the built-in default (file at info), from the
// policy's "logging" section and from the command line's log options.
//
// The file sink never writes on the logging thread: it builds one document
// per call and queues it (at most 5000 pending; beyond that calls are
// dropped), and "FileLogThread" writes batches through the rotating writer
// into "<state>\log\endpoint-NNNNNN.log", one batch a second at most. The
// writer runs only while documents wait: the first document queued signals
// an eventfd of the process's descriptor reader, whose callback starts it, and it
// ends when a pause left nothing to write; a stop has it drain the queue. While the log directory
// holds 200 MiB or more (after deleting what it can), the file handler is left out of every
// configuration.
//
// Thread-safety: Configure may run on any thread (its application step is
// serialised); Start and Stop run on the plugin core's thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/logging/logging.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

namespace Logging {

// Handler name -> level name, ordered by UTF-16 code units.
using Configuration = std::map<WString, std::string>;

// The size limit of the log directory.
inline constexpr uint64_t kDirectoryLimit = 209715200;

// Applies `configuration`; `message` always receives the one-line result.
// 0; kStatusFeatureIsDisabled when the file handler had to be left out (directory over its
// limit; the rest is applied); kStatusInvalidParameter for a handler or level name that is not
// valid (no sink changes).
NimboStatus Configure(const Configuration& configuration, std::string& message);

// The sink of a handler name (any case). kStatusInvalidParameter when `sink` is null or already
// set, or the name is none of the four.
NimboStatus HandlerSink(const WString& name, LogSink* sink);

// The level of a level name (any case); kStatusInvalidParameter when it is none of the nine.
NimboStatus ParseLevel(const std::string& name, unsigned* level);

// The callback of the "logging" policy section: configures the sinks and
// records "configure_logging" in the policy response. Always 0.
NimboStatus OnLoggingConfig(std::shared_ptr<const PolicyConfig::ConfigSection> section,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The default configuration, then the "logging" section of the policy stored
// in the vault; the last status (kStatusRequestedFeatureIsNotConfigured when that section
// configures nothing).
NimboStatus ApplyInitialConfiguration();

// Measures the log directory and, at 200 MiB or more, deletes its files.
// True when it is still over the limit.
bool EnforceDirectoryLimit();

// The plugin's start and stop, and its name.
const char* PluginName();
NimboStatus Start();
void Stop();

// The log directory chosen by Start (empty before).
WString GetLogDirectory();

// The directory-limit flag: 1 while the log directory is over its limit.
// Seam only tests drive: the limit check keeps the flag itself.
uint8_t DirectoryLimitFlag();

// For tests: the log directory used by Start instead of the state
// directory's "log" (empty restores the default), and the policy manager
// the feature registers with (null restores the process-wide one).
void SetLogDirectoryOverrideForTest(const WString& directory);
void SetPolicyConfigForTest(PolicyConfig* config);
// For tests: the handlers of the last successful configuration.
Configuration AppliedConfigurationForTest();
// For tests: the number of documents waiting for the writer.
uint64_t PendingFileDocumentsForTest();
// For tests: whether a file writer runs now (it runs only while documents wait).
bool FileWriterRunningForTest();

}  // namespace Logging

namespace LoggingFileHandler {

// The "file" handler's sink: one document per call, queued for the writer.
void FileSink(unsigned level, const char* unit, unsigned line, const char* format, va_list args);

}  // namespace LoggingFileHandler
