// Stands in for the PDH performance-counter interface over the "Process"
// object: PdhOpenQueryW, PdhAddCounterW / PdhAddEnglishCounterW,
// PdhCollectQueryData, PdhGetFormattedCounterValue, PdhGetRawCounterArrayW,
// PdhRemoveCounter and PdhCloseQuery, with counter paths
// "\Process(<instance>)\<counter>" ("\\<machine>\..." for the local
// machine also accepted; the instance "*" stands for every process).
//
// The values come from /proc/<pid>: CPU times from stat, memory from
// status (Working Set = VmRSS, Working Set - Private = RssAnon, Working Set
// Peak = VmHWM, Private Bytes = VmData + VmStk, Virtual Bytes = VmSize,
// Virtual Bytes Peak = VmPeak, Pool NonPaged Bytes = VmPTE; Linux has no
// paged pool, so Pool Paged Bytes is 0), Handle Count = the number of open
// descriptors, the IO counters from io (rchar/wchar and syscr/syscw), ID
// Process the pid. Rate counters ("% Processor Time", "% User Time", "% Privileged
// Time", "IO ... /sec") are the change between the last two collections over
// the time between them on winemu's performance counter, so tests that
// advance a manual clock get exact rates; a counter with fewer than two
// samples, or no time between them, has no valid value yet. "% Processor
// Time" counts the whole of one processor as 100, so a busy process on
// several processors exceeds 100 (read it with PDH_FMT_NOCAP100).
//
// An instance is named as Windows names processes: the executable's file
// name without a ".exe" ending, and "name#1", "name#2", ... for the second
// and later processes of one name in pid order. Tests can replace the
// source of the values.
//
// Thread-safety: any thread may call; a query is guarded by its own lock.
#pragma once

#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

using PDH_STATUS = DWORD;
using PDH_HQUERY = HANDLE;
using PDH_HCOUNTER = HANDLE;

// Status values (the system's).
inline constexpr PDH_STATUS PDH_CSTATUS_VALID_DATA = 0x00000000;
inline constexpr PDH_STATUS PDH_CSTATUS_NEW_DATA = 0x00000001;
inline constexpr PDH_STATUS PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
inline constexpr PDH_STATUS PDH_MORE_DATA = 0x800007D2;
inline constexpr PDH_STATUS PDH_NO_DATA = 0x800007D5;
inline constexpr PDH_STATUS PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
inline constexpr PDH_STATUS PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
inline constexpr PDH_STATUS PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
inline constexpr PDH_STATUS PDH_INVALID_HANDLE = 0xC0000BBC;
inline constexpr PDH_STATUS PDH_INVALID_ARGUMENT = 0xC0000BBD;
inline constexpr PDH_STATUS PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
inline constexpr PDH_STATUS PDH_INVALID_DATA = 0xC0000BC6;

// Formats.
inline constexpr DWORD PDH_FMT_LONG = 0x00000100;
inline constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;
inline constexpr DWORD PDH_FMT_LARGE = 0x00000400;
inline constexpr DWORD PDH_FMT_NOSCALE = 0x00001000;
inline constexpr DWORD PDH_FMT_NOCAP100 = 0x00008000;

struct PDH_FMT_COUNTERVALUE {
  DWORD CStatus;
  DWORD Padding;
  union {
    int32_t longValue;
    double doubleValue;
    int64_t largeValue;
  };
};
static_assert(sizeof(PDH_FMT_COUNTERVALUE) == 16);

struct PDH_RAW_COUNTER {
  DWORD CStatus;
  uint64_t TimeStamp;  // file time of the collection
  int64_t FirstValue;
  int64_t SecondValue;
  DWORD MultiCount;
};
static_assert(sizeof(PDH_RAW_COUNTER) == 40);

// One instance of a wildcard counter; the name points into the same buffer.
struct PDH_RAW_COUNTER_ITEM_W {
  char16_t* szName;
  PDH_RAW_COUNTER RawValue;
};
static_assert(sizeof(PDH_RAW_COUNTER_ITEM_W) == 48);

// A query; only live data (a null data source) is supported.
PDH_STATUS PdhOpenQueryW(const char16_t* data_source, uintptr_t user_data, PDH_HQUERY* query);
// Adds a counter. PDH_CSTATUS_BAD_COUNTERNAME for a malformed path,
// PDH_CSTATUS_NO_OBJECT for an object other than Process,
// PDH_CSTATUS_NO_COUNTER for an unknown counter. An instance that does not
// exist is accepted; its values carry PDH_CSTATUS_NO_INSTANCE.
PDH_STATUS PdhAddCounterW(PDH_HQUERY query, const char16_t* path, uintptr_t user_data,
                          PDH_HCOUNTER* counter);
PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY query, const char16_t* path, uintptr_t user_data,
                                 PDH_HCOUNTER* counter);
PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER counter);
// Takes one sample of every counter of the query. PDH_NO_DATA for a query
// without counters.
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);
// The counter's value in one of the formats (PDH_FMT_LONG, _DOUBLE or
// _LARGE, optionally with PDH_FMT_NOCAP100 and PDH_FMT_NOSCALE).
// Percentages are capped at 100 unless PDH_FMT_NOCAP100. A value that
// cannot be formed yet gives PDH_INVALID_DATA with the reason in
// value->CStatus (PDH_CSTATUS_INVALID_DATA, PDH_CSTATUS_NO_INSTANCE).
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, DWORD* type,
                                       PDH_FMT_COUNTERVALUE* value);
// The raw values of every instance of the last collection. `buffer_size`
// is in bytes: PDH_MORE_DATA with the sizes needed when `items` is null or
// the buffer is short. PDH_CSTATUS_INVALID_DATA before the first
// collection.
PDH_STATUS PdhGetRawCounterArrayW(PDH_HCOUNTER counter, DWORD* buffer_size, DWORD* item_count,
                                  PDH_RAW_COUNTER_ITEM_W* items);
// Closes the query and its counters.
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);

// ---- Test seam ------------------------------------------------------------------

// The figures of one process at one moment. CPU times in 100-ns units.
struct ProcessCounterSample {
  uint64_t user_time = 0;
  uint64_t kernel_time = 0;
  uint64_t working_set = 0;
  uint64_t working_set_private = 0;
  uint64_t working_set_peak = 0;
  uint64_t private_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t virtual_bytes_peak = 0;
  uint64_t pool_paged_bytes = 0;
  uint64_t pool_nonpaged_bytes = 0;
  uint64_t handle_count = 0;
  uint64_t io_read_bytes = 0;
  uint64_t io_write_bytes = 0;
  uint64_t io_read_operations = 0;
  uint64_t io_write_operations = 0;
};

// Reads a process's figures from /proc; false when the process is gone.
bool ReadProcessCounterSample(DWORD pid, ProcessCounterSample* sample);
// Replaces the source of the figures (null: /proc again).
using ProcessCounterSource = std::function<bool(DWORD pid, ProcessCounterSample* sample)>;
void SetProcessCounterSourceForTesting(ProcessCounterSource source);
// The instance name the layer gives a process ("name" or "name#n").
WString ProcessInstanceName(DWORD pid);

}  // namespace winemu
