// The call stack the driver captured for an event's thread, as the driver
// link read it from the driver's record: one typed entry per frame (where
// the return address lies, the kind and protection of its memory, the
// private part of its allocation, the bytes around the call site) and the
// facts of the capture. The records carry it (CapturedStack on every event,
// CapturedParentStack on a process creation); the sources turn it into the
// readable call-stack fields of the documents.
//
// A plain value: copied and compared like any other field value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"

// A call-site sample: this many bytes before the call site, as many after.
inline constexpr size_t kCallSiteHalf = 64;

// One frame, as the driver captured it.
struct CapturedStackFrame {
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

  bool operator==(const CapturedStackFrame&) const = default;
};

struct CapturedCallStack {
  std::vector<CapturedStackFrame> frames;
  // A hardware breakpoint was set in the thread.
  bool hardwareBreakpoint = false;
  // The process the driver names, with its creation time (0: none named).
  uint32_t processId = 0;
  uint64_t processCreateTime = 0;
  // kStatusSuccess, or why the driver's record gave no frames (its frame or
  // call-site count beyond the record's slots); `frames` is then empty and
  // only the flags and the process were read.
  NimboStatus readStatus = kStatusSuccess;

  bool operator==(const CapturedCallStack&) const = default;
};
