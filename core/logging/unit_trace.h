// Trace lines under a named unit. The strings unit reports its failures
// under the unit names its readers know ("StringLib", "String", "Encoding",
// "Socket") rather than under the source file's name, so these variants of
// core/logging/logging.h's macros take the unit explicitly. Thread-safe as the
// logging call is.
#pragma once

#include <cstdint>

#include "core/logging/logging.h"
#include "core/status.h"

// Logs "unit:line <message>" at a level under the given unit name.
#define TK_UNIT_LOG(unit, level, fmt, ...)                                               \
  do {                                                                                   \
    if (::Logging::IsLevelEnabled(level)) {                                              \
      ::Logging::LogMessage((level), (unit), __LINE__, "%s:%u " fmt, (unit),             \
                            static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                    \
  } while (0)

#define TK_UNIT_TRACE_CLEANUP(unit, status) \
  TK_UNIT_LOG(unit, kLogTrace, "Cleanup status (%s)", NimboStatusToString(status))

#define TK_UNIT_TRACE_SET(unit, status) \
  TK_UNIT_LOG(unit, kLogTrace, "Set status (%s)", NimboStatusToString(status))

#define TK_UNIT_TRACE_SYSTEM_ERROR(unit, status, code)                                  \
  do {                                                                                  \
    const uint32_t tk_unit_code_ = static_cast<uint32_t>(code);                         \
    (void)::Logging::SetThreadSystemStatus(tk_unit_code_);                              \
    TK_UNIT_LOG(unit, kLogTrace,                                                        \
                "Function returned error status (%s) because of system status (%d/%s)", \
                NimboStatusToString(status), static_cast<int>(tk_unit_code_),           \
                ::Logging::SystemStatusText(tk_unit_code_));                            \
  } while (0)
