// The call stacks the driver captures, read into a typed frame list. The
// driver writes one fixed record of 1682 bytes per stack (up to 64 frames,
// up to three call-site samples, the capture flags and the process the stack
// belongs to); the records travel on the event records as raw bytes
// (RawCallstack, RawParentCallstack) and are decoded here, the one reader
// of their layout, by the frame-flag bits the wire header defines for the
// driver and the service alike.
//
// Callers: the events feature's call-stack enrichment on
// "EventsQueueThread", and tests. No state: usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"

namespace Kernel {

// The size of the driver's call-stack record.
inline constexpr size_t kCallStackRecordSize = 1682;
// A call-site sample: this many bytes before the call site, as many after.
inline constexpr size_t kCallSiteHalf = 64;

// One frame, as the driver captured it.
struct CallStackFrame {
  uint64_t address = 0;  // the allocation base plus the offset
  uint32_t offset = 0;   // the return address minus the allocation base
  // The kind of memory the return address lies in: private memory (no
  // file backs it), a mapped file, or an image (whose exports name it).
  bool privateMemory = false;
  bool mapped = false;
  bool image = false;
  uint32_t protection = 0;  // the region's page protection (PAGE_* bits)
  // The modified pages of an image (the process's private copies), in bytes.
  uint64_t privateBytes = 0;
  // The bytes around the call site, where the driver sampled them.
  bool hasCallSite = false;
  std::array<uint8_t, kCallSiteHalf> leadingBytes{};
  std::array<uint8_t, kCallSiteHalf> trailingBytes{};
};

struct CallStack {
  std::vector<CallStackFrame> frames;
  // A hardware breakpoint was set in the thread.
  bool hardwareBreakpoint = false;
  // The process the driver names, with its creation time (0: none named).
  uint32_t processId = 0;
  uint64_t processCreateTime = 0;
};

// Reads a record: 0 with `out` filled; kStatusDataSizeIsIncorrect for a record that is not
// kCallStackRecordSize bytes (`out` untouched); kStatusInvalidValue for a frame or call-site
// count beyond the record's slots (`out` then holds the flags and the process, no frames).
[[nodiscard]] NimboStatus DecodeCallStack(const std::vector<uint8_t>& raw, CallStack& out);

}  // namespace Kernel
