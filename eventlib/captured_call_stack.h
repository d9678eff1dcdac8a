// The call stack the driver captured for an event's thread, as the driver
// link read it from the driver's record: one typed entry per frame (where
// the return address lies, the kind and protection of its memory, the
// private part of its allocation, which call-site sample is its own) and
// the facts of the capture. The call-site bytes, which the driver samples
// for a few frames only, lie once in the stack's own short list; a frame
// names its sample by index. The records carry it (CapturedStack on every
// event, CapturedParentStack on a process creation) until the queue thread
// reads it, so a frame stays small: 24 bytes.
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

// The bytes around one call site, where the driver sampled them.
struct CapturedCallSite {
  std::array<uint8_t, kCallSiteHalf> leadingBytes{};
  std::array<uint8_t, kCallSiteHalf> trailingBytes{};

  bool operator==(const CapturedCallSite&) const = default;
};

// A frame's callSite when the driver sampled no bytes for it.
inline constexpr uint8_t kNoCallSite = 0xFF;

// One frame, as the driver captured it.
struct CapturedStackFrame {
  uint64_t address = 0;  // the allocation base plus the offset
  uint32_t offset = 0;   // the return address minus the allocation base
  // The modified pages of an image (the process's private copies), in
  // bytes: at most 2^18 - 1 pages of 4 KB, well within 32 bits.
  uint32_t privateBytes = 0;
  uint16_t protection = 0;  // the region's page protection (PAGE_* bits, 9 of them)
  // The kind of memory the return address lies in: private memory (no
  // file backs it), a mapped file, or an image (whose exports name it).
  bool privateMemory : 1 = false;
  bool mapped : 1 = false;
  bool image : 1 = false;
  // The index of the frame's sample in CapturedCallStack::callSites, or
  // kNoCallSite.
  uint8_t callSite = kNoCallSite;

  bool hasCallSite() const { return callSite != kNoCallSite; }

  bool operator==(const CapturedStackFrame&) const = default;
};
static_assert(sizeof(CapturedStackFrame) == 24);

struct CapturedCallStack {
  std::vector<CapturedStackFrame> frames;
  // The call-site samples the frames name, each once (the driver keeps at
  // most three).
  std::vector<CapturedCallSite> callSites;
  // A hardware breakpoint was set in the thread.
  bool hardwareBreakpoint = false;
  // The process the driver names, with its creation time (0: none named).
  uint32_t processId = 0;
  uint64_t processCreateTime = 0;
  // kStatusSuccess, or why the driver's record gave no frames (its frame or
  // call-site count beyond the record's slots); `frames` and `callSites`
  // are then empty and only the flags and the process were read.
  NimboStatus readStatus = kStatusSuccess;

  // The sample of `frame` (one of `frames`), or null when it has none.
  const CapturedCallSite* CallSiteOf(const CapturedStackFrame& frame) const {
    return frame.callSite < callSites.size() ? &callSites[frame.callSite] : nullptr;
  }

  bool operator==(const CapturedCallStack&) const = default;
};
