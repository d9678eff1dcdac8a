// The call stacks the driver captured (the typed frames the driver link
// put on the record) turned into readable call-stack fields: the thread stack of an
// event (StackCapture, set by the file, registry, image-load and network
// roads) and, on a process creation, the stack of the creating thread
// (ParentStackCapture). One StackFrameNested per frame with its symbol text,
// page protection, private allocation size and call-site bytes, and a
// summary of the modules the stack passed through.
//
// A frame in an image is named by the image's path in the memory map of
// the process the stack belongs to (its VirtualQueryEx and mapped file name),
// in drive-letter form; the paths found are kept in the process-wide
// ModulePathCache (4096 paths) keyed by process and address, because one
// library sits at different addresses in different processes. One stack's
// decoding opens its process once for the frames the cache does not know,
// and a frame in a map region already asked about in that decoding takes
// the region's answer (found or not) without asking again. A frame
// whose image cannot be found (the process has ended, the address holds
// no image) is named "Unknown", a frame in private memory "Unbacked".
//
// DecodeEventCallStack and DecodeParentCallStack keep the last 256 stacks
// they decoded, by process (pid and stamp) and frames, when every frame
// outside private memory was named: the same stack of the same process
// again (a shell's or a build's creations come from the same call sites)
// takes the kept texts, until the earliest moment one of the export tables
// that named its frames is looked at again (LookupExportSymbol's lifetime
// of its answer), as a new decoding would read the same paths from
// ModulePathCache and the same exports.
//
// Callers: the file, registry and image-load enrichments and the process
// source on "EventsQueueThread". Thread-safety: each field goes through the
// record's own lock; the path cache has its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "eventlib/captured_call_stack.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"
#include "eventlib/stack_frame_nested.h"

namespace EventsUtils {

// The module name of a frame in memory that no image backs, and of a frame
// whose module path is not known.
inline constexpr char16_t kUnbackedModule[] = u"Unbacked";
inline constexpr char16_t kUnknownModule[] = u"Unknown";

// Turns StackCapture into CallStack, CallStackSummary,
// CallStackContainsUnbacked and HardwareBreakpointSet. StackCapture is
// marked absent whatever the outcome. kStatusNotFound without StackCapture;
// the capture's readStatus when the driver's record gave no frames, or the
// naming's failure (no stack field set then; HardwareBreakpointSet is set
// whatever the frames give).
[[nodiscard]] NimboStatus DecodeEventCallStack(Event& event);

// The same on ParentStackCapture into ParentCallStack,
// ParentCallStackSummary, ParentCallStackContainsUnbacked and
// ParentHardwareBreakpointSet; an absent ParentStackCapture is kStatusNotFound, silent.
[[nodiscard]] NimboStatus DecodeParentCallStack(ProcessEvent& event);

// Whether a device path is on a network share ("\\device\\mup\\", any case).
bool IsNetworkImagePath(const WString& device_path);
// advanced.events.callstacks.include_network_images (on until the events
// configuration says otherwise): off, a frame in an image on a network share
// is named by its offset, its exports are not read.
void SetNetworkImagesInCallStacks(bool include);
bool NetworkImagesInCallStacks();

// The process a stack belongs to: its pid and a stamp that tells it from
// an earlier process of the same pid (the driver's creation time, or the
// process start key).
struct StackProcess {
  uint32_t pid = 0;
  uint64_t stamp = 0;
};

// The process of a captured stack: the one the driver named in it, else the
// live process `pid` (stamped with its start key; stamp 0 when it has
// ended). Pid 0 without one in the capture: no process, frames in images
// are then "Unknown".
StackProcess StackProcessOf(const CapturedCallStack& stack, uint32_t pid);

// The frames of a captured stack, up to and including the
// first unbacked one, and the summary of their modules (runs of one module
// folded, joined by "|"); unbacked becomes true when an unbacked frame was
// met (it is false on entry). Frames in images are named from the memory
// map of `process`. kStatusUnexpectedFailure for a frame neither in a module nor
// unbacked; the capture's readStatus when the driver's record gave no frames.
// Seam only tests and benchmarks drive: the program decodes an event's
// stacks (DecodeEventCallStack), which keeps recent decodings.
[[nodiscard]] NimboStatus DecodeCapturedStack(const CapturedCallStack& stack,
                                              const StackProcess& process, WString& summary,
                                              std::vector<StackFrameNested>& frames,
                                              bool& unbacked);

// The drive-letter path of the image holding `address` in `process`, from
// ModulePathCache or else the process's memory map (the answer then
// entered in the cache). kStatusNotFound for address 0 or a process
// without one; the image query's failure otherwise.
// Seam only tests drive: the decoding names its frames through the same
// cache, a region of the process's map at a time.
[[nodiscard]] NimboStatus FrameModulePath(const StackProcess& process, uint64_t address,
                                          WString& path);
// Empties ModulePathCache and the kept decodings (tests).
void ClearModulePathCacheForTesting();

// The symbol text of an address at offset in the module at path: with
// `resolve` and an export of the module at or below the offset,
// path + "!" + the export (ntdll's Zw names read Nt) + "+0x" + the distance
// (nothing at distance 0) and 0; otherwise path + "+0x" + the offset in
// lower-case hexadecimal and kStatusWarningNotFound ("Warning not found").
// kStatusNotFound and no text when a symbol is required and none matches
// exactly.
[[nodiscard]] NimboStatus SymbolizeAddress(const WString& path, uint32_t offset, bool resolve,
                                           WString& text, bool symbol_required);

// Three letters of a page protection's access, chosen by the first of its
// access bits that is set ("---", "R--", "RW-", "RC-", "--X", "R-X", "RWX",
// "RCX" for 0x1 to 0x80); three blanks with none set.
std::string PageProtectionToLetters(uint32_t protection);

}  // namespace EventsUtils
