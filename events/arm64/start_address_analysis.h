// Two checks on a code address of another process, typically a new
// thread's start address: StealthDetection::IsRuntimeThunk recognises the
// small trampolines that language runtimes and foreign-function libraries
// generate (so threads starting in them are not taken for injected code),
// and StealthPEInfo reads the headers of the image file mapped at an address
// from disk, takes the file's bytes at the address's offset, marks the
// bytes relocations may change, and compares them with memory (so code
// patched in memory is told from the code on disk).
//
// Callers: thread monitoring and the API-event builders.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

// The header facts of an image file (from its first 4096 bytes).
struct PeHeaderFacts {
  uint32_t ntHeaderOffset = 0;
  uint16_t machine = 0;
  uint16_t sectionCount = 0;
  uint32_t timeDateStamp = 0;
  uint32_t symbolTablePointer = 0;
  uint32_t symbolCount = 0;
  uint16_t characteristics = 0;
  uint32_t codeSize = 0;
  uint32_t codeBase = 0;
  uint32_t imageSize = 0;
  uint32_t headersSize = 0;
  uint16_t subsystem = 0;
  uint8_t parsed = 0;
  uint8_t suspicious = 0;
  uint8_t hasRichHeader = 0;
  uint8_t isDotNet = 0;
  uint8_t is64 = 0;
  uint32_t codeSectionRva = 0;
  uint32_t codeSectionSize = 0;
  uint32_t relocationRva = 0;
  uint32_t relocationSize = 0;
  uint32_t iatRva = 0;
  uint32_t iatSize = 0;
  uint32_t exportRva = 0;
  uint32_t exportSize = 0;
  uint32_t startRva = 0;   // the entry point, or the caller's address of interest
  std::string startBytes;  // up to 32 bytes of the file at start_rva
  std::string startMask;   // length(startBytes) + 8; '*' where a relocation applies
  std::string sections;    // the section headers, 40 bytes each, as in the file
};

namespace StealthDetection {

// is_thunk tells whether the 32 bytes at address are a runtime trampoline.
// kStatusExternalFailure when they cannot be read.
[[nodiscard]] NimboStatus IsRuntimeThunk(winemu::HANDLE process, uint64_t address, bool& is_thunk);
// Whether the address lies in code a language runtime generated (its
// trampolines, see IsRuntimeThunk); the same failures.
[[nodiscard]] NimboStatus IsJitAddress(winemu::HANDLE process, uint64_t address, bool* is_jit);

}  // namespace StealthDetection

namespace StealthPEInfo {

// Fills facts from the file; start_rva 0 keeps the entry point. Failures
// leave facts partly filled: kStatusExternalFailure (short read),
// kStatusInvalidValue (headers), kStatusInvalidParameter (no sections),
// kStatusInvalidOrUnpermittedStateEncountered (no section holds start_rva),
// kStatusIOError (seek), or the open's status.
[[nodiscard]] NimboStatus ReadFromFile(PeHeaderFacts& facts, const WString& path,
                                       uint32_t start_rva);
// kStatusInvalidParameter for fewer than 64 bytes, kStatusInvalidValue for
// anything that is not a whole PE header of a known machine.
[[nodiscard]] NimboStatus ParseHeaders(PeHeaderFacts& facts, const std::string& head);
// Sizes startBytes (up to 32, to the end of the section) and startMask
// (8 more) for facts.start_rva; nothing when no section holds it.
void SizeStartBuffers(PeHeaderFacts& facts);
// Marks with '*' the bytes of mask (counted from start_rva) that the
// relocation blocks change.
[[nodiscard]] NimboStatus MaskRelocations(const PeHeaderFacts& facts, const uint8_t* relocations,
                                          size_t length, uint32_t start_rva, size_t start_length,
                                          std::string& mask);
// True when some byte outside the mask differs; differences counts them.
bool CompareMasked(const uint8_t* file_bytes, const uint8_t* memory_bytes, const char* mask,
                   size_t length, int& differences);
// The bytes the module file holds at `offset` from its allocation base
// (startBytes) and an equal-length mask ('*' where relocations apply): the
// failures of ReadFromFile. `unused` is not read.
[[nodiscard]] NimboStatus LoadForOffset(PeHeaderFacts& facts, const WString& path,
                                        const void* unused, uint32_t offset);
// CompareMasked over null-checked arguments: false (kStatusInvalidParameter traced)
// when any is null.
bool CountMaskedDifferences(const uint8_t* expected, const uint8_t* read, const char* mask,
                            size_t length, int* count);

}  // namespace StealthPEInfo
