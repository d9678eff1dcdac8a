/*
 * Describes the allocation around one address of another process and writes the description into
 * an alert's map. The constructor runs Gather, which duplicates the handle, queries the address
 * and walks the allocation; its outcome in `status` gates the public writers. WriteRegionFields
 * reads the allocation once and hands those bytes to the string scan and then to
 * WritePeAndBytesFrom, which looks for a PE image in them and cuts out the bytes window.
 * WritePeAndBytes does that last step alone, on a read of its own. Signature and version lookups
 * take a path, so the image is first copied to a temporary file.
 */
#include "rules/alerts/memory/memory_region.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "fileinfo/pe/pe_info.h"
#include "fileinfo/signature/embedded_signature.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_modules.h"
#include "platform/process/process_texts.h"
#include "platform/process/region_strings.h"
#include "rules/alerts/memory/string_list_trim.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace {

// Windows calls report a missing handle as null or as INVALID_HANDLE_VALUE, depending on the call,
// so both are refused.
bool UsableHandle(winemu::HANDLE handle) {
  return handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE;
}

// The pointers in MEMORY_BASIC_INFORMATION belong to the target's address space. They are turned
// into integers for arithmetic and must not be dereferenced here.
uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The bits are tested in this order and the first one set decides. Gather compares the result with
// "FREE", so that word must stay the same in both places.
const char16_t* StateWord(uint32_t state) {
  if (state & winemu::MEM_COMMIT) return u"COMMIT";
  if (state & winemu::MEM_RESERVE) return u"RESERVE";
  if (state & winemu::MEM_FREE) return u"FREE";
  return u"UNKNOWN";
}

// The version-resource entries an image's "memory_pe" map carries, and
// those of its "Ext" map.
struct VersionKey {
  // The entry's name in the version resource; KeyOf compares it exactly, upper and lower case
  // included.
  const char16_t* entry;
  const char* key;
};
constexpr VersionKey kPeVersionKeys[] = {{u"CompanyName", "company"},
                                         {u"FileDescription", "description"},
                                         {u"FileVersion", "file_version"},
                                         {u"OriginalFilename", "original_file_name"},
                                         {u"ProductName", "product"}};
// No entry stands in both tables, so the order in which WriteSignaturePart searches them does not
// change the result.
constexpr VersionKey kExtVersionKeys[] = {{u"Comments", "comments"},
                                          {u"InternalName", "internal_name"},
                                          {u"LegalCopyright", "legal_copyright"},
                                          {u"LegalTrademarks", "legal_trademarks"},
                                          {u"PrivateBuild", "private_build"},
                                          {u"ProductVersion", "product_version"},
                                          {u"SpecialBuild", "special_build"}};

// Searches the table [begin, end) and returns nullptr for an entry it does not list, which the
// caller takes as "not here". "ProductVersion" gives nullptr with kPeVersionKeys and
// "product_version" with kExtVersionKeys.
const char* KeyOf(const WString& entry, const VersionKey* begin, const VersionKey* end) {
  for (const VersionKey* key = begin; key != end; ++key) {
    if (entry == key->entry) return key->key;
  }
  return nullptr;
}

// The number of bytes past the image's file content: after the raw data of
// the last section or, when the image names its certificate table (a file
// offset, so only in the file layout), after that table.
uint64_t TrailingBytes(const PeInfoWin32& pe, uint64_t size, bool mapped) {
  uint64_t end = pe.LastSectionEnd;
  // Index 4 of the PE data directories is the certificate table. Its address field is a file
  // offset, unlike the other directories' addresses, which are relative to the loaded image.
  constexpr size_t kSecurityDirectory = 4;
  if (!mapped && pe.DataDirectories.size() > kSecurityDirectory) {
    const PeDataDirectory& security = pe.DataDirectories[kSecurityDirectory];
    if (security.Size != 0) end = std::max(end, security.VirtualAddress + security.Size);
  }
  // With no known end, or one past the buffer, nothing is cut off and the subtraction cannot wrap.
  // In the file layout, a buffer of 10000 bytes with the last section ending at 8192 and a
  // certificate table of 1024 bytes at 8192 gives an end of 9216 and 784 trailing bytes.
  if (end == 0 || end > size) return 0;
  return size - end;
}

// A new file of the agent's protected cache directory holding `bytes`,
// created exclusively (never a name picked in a directory another account
// may write, which could take it between the pick and the write); removed
// by the destructor.
class ImageCopy {
 public:
  // Writes `length` bytes and closes the file before returning, so that the path can then be
  // opened by others. A length of 0 leaves an empty file and succeeds.
  NimboStatus Write(const uint8_t* bytes, size_t length) {
    const std::string name =
        winemu::Utf16ToUtf8(InstallLib::GetCacheDirectory()) + "\\memory-pe-XXXXXX.bin";
    Buffer name_template;
    // The terminating NUL is copied too, because the buffer is used as C text. The path is read
    // back from this buffer after the call, not from `name`.
    name_template.Assign(name.c_str(), name.size() + 1);
    winemu::HANDLE file = Vantrell::File::CreateTempFile(name_template);
    if (file == winemu::INVALID_HANDLE_VALUE) return TK_FAIL(kStatusIOError);
    // The path is stored before the first write, so the destructor also removes a file whose
    // writing failed halfway.
    path_ = winemu::Utf8ToUtf16(name_template.Text());
    size_t written = 0;
    bool ok = true;
    // WriteFile takes a 32-bit count and may write less than asked. Each round therefore offers at
    // most 1 GiB and goes on from what was really written.
    while (ok && written < length) {
      const winemu::DWORD chunk =
          static_cast<winemu::DWORD>(std::min<size_t>(length - written, 1u << 30));
      winemu::DWORD done = 0;
      // A write that succeeds with 0 bytes counts as a failure; otherwise the loop would never
      // end.
      ok = winemu::WriteFile(file, bytes + written, chunk, &done, nullptr) && done != 0;
      written += done;
    }
    (void)winemu::CloseHandle(file);
    return ok ? kStatusSuccess : TK_FAIL(kStatusIOError);
  }
  const WString& path() const { return path_; }
  // Runs when the copy in WritePeFacts goes out of scope, after WriteSignaturePart is done with
  // the path. A failed delete is only traced, since a destructor has no status to return.
  ~ImageCopy() {
    if (!path_.empty()) {
      const NimboStatus removed = Vantrell::File::DeleteFile(path_);
      if (removed != kStatusSuccess) TK_TRACE_CLEANUP(removed);
    }
  }

 private:
  // Empty until a file has been created; the destructor goes by this.
  WString path_;
};

// The code-signature list of the image copy at `path` (a "code_signature"
// list of the map `ext`) and its version-resource entries.
NimboStatus WriteSignaturePart(const WString& path, Quorvel::QuorvelMap& pe,
                               Quorvel::QuorvelMap& ext) {
  uint32_t first_status = 0;
  std::vector<SignatureEntry> signers;
  const NimboStatus verified = Authenticode::VerifyEmbeddedSignatures(path, first_status, signers);
  // A failed check and a file without signers both give a single entry with "exists" false. Only
  // the status text tells them apart: it comes from the failure in the first case and from
  // `first_status` in the second.
  if (verified != kStatusSuccess || signers.empty()) {
    Quorvel::QuorvelMap entry;
    const WString text = verified != kStatusSuccess ? SignatureInfo::FailureStatusText(verified)
                                                    : Authenticode::StatusName(first_status);
    TK_RETURN_IF_ERROR(entry.SetStringFromWide("status", text));
    TK_RETURN_IF_ERROR(entry.SetBool("exists", false));
    TK_RETURN_IF_ERROR(ext.AppendMap("code_signature", entry));
  } else {
    for (const SignatureEntry& signer : signers) {
      Quorvel::QuorvelMap entry;
      // A signer without a status name still gets its entry, with an empty "status", but neither a
      // subject name nor "trusted".
      const bool has_status = !signer.statusName.empty();
      TK_RETURN_IF_ERROR(entry.SetStringFromWide("status", signer.statusName));
      if (has_status && !signer.signer.subjectName.empty()) {
        TK_RETURN_IF_ERROR(entry.SetStringFromWide("subject_name", signer.signer.subjectName));
      }
      // "trusted" is written only when true, so a reader must take a missing key as not trusted.
      if (has_status && signer.statusName == kSignatureTrustedStatusName) {
        TK_RETURN_IF_ERROR(entry.SetBool("trusted", true));
      }
      TK_RETURN_IF_ERROR(ext.AppendMap("code_signature", entry));
    }
  }
  std::vector<PeVersionEntry> entries;
  // An image need not have a version resource, so failing to read one is no error; the signature
  // entries written above stay.
  if (PeInfoWin32::ReadVersionInfo(path, &entries) != kStatusSuccess) return kStatusSuccess;
  for (const PeVersionEntry& entry : entries) {
    // The first table fills `pe`, the second `ext`; an entry in neither is dropped.
    if (const char* key = KeyOf(entry.Key, std::begin(kPeVersionKeys), std::end(kPeVersionKeys))) {
      TK_RETURN_IF_ERROR(pe.SetStringFromWide(key, entry.Value));
    } else if (const char* ext_key =
                   KeyOf(entry.Key, std::begin(kExtVersionKeys), std::end(kExtVersionKeys))) {
      TK_RETURN_IF_ERROR(ext.SetStringFromWide(ext_key, entry.Value));
    }
  }
  return kStatusSuccess;
}

}  // namespace

// Example with an allocation from 100 to 120 MiB. In a small region, address 110 gives the window
// 108 to 112, address 101 starts it at 100, and address 119 would give 117 to 121, which is moved
// back to 116 to 120. In a region from 104 to 120, address 110 gives 110 to 114, while address 118
// has only 2 MiB after it and gives 116 to 120.
MemoryRegionInfo::BytesWindow MemoryRegionInfo::ComputeBytesWindow(uint64_t allocation_base,
                                                                   uint64_t allocation_size,
                                                                   uint64_t address,
                                                                   uint64_t region_base,
                                                                   uint64_t region_size) {
  constexpr uint64_t kWindow = kBytesWindowLimit;
  constexpr uint64_t kHalf = kWindow / 2;
  // This also covers a size of 0, from a free region or a failed walk: the window is then empty
  // and WritePeAndBytesFrom fails on it.
  if (allocation_size <= kWindow) return {allocation_base, allocation_size};
  uint64_t start = 0;
  if (region_size >= kWindow) {
    const uint64_t region_end = region_base + region_size;
    // An address at or past the region's end counts as having nothing after it, instead of
    // wrapping to a huge unsigned number.
    const uint64_t after = region_end > address ? region_end - address : 0;
    start = after < kWindow ? region_end - kWindow : address;
  } else {
    // The first comparison keeps the subtraction from wrapping when the address is not above the
    // base.
    start = address > allocation_base && address - allocation_base > kHalf ? address - kHalf
                                                                           : allocation_base;
  }
  const uint64_t allocation_end = allocation_base + allocation_size;
  // One correction is enough: the allocation is larger than the window here, so a window raised to
  // the base ends inside it, and one moved back from the end starts above the base.
  if (start < allocation_base) {
    start = allocation_base;
  } else if (start + kWindow > allocation_end) {
    start = allocation_end - kWindow;
  }
  return {start, kWindow};
}

MemoryRegionInfo::MemoryRegionInfo(winemu::HANDLE caller_process, uint64_t region_address)
    : address(region_address) {
  if (!UsableHandle(caller_process) || address == 0) {
    status = TK_FAIL(kStatusInvalidParameter);
    return;
  }
  // Exceptions become a status, so construction completes and the destructor runs. It then closes
  // the duplicate even if Gather threw after storing it.
  try {
    status = Gather(caller_process);
  } catch (const std::bad_alloc&) {
    status = TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    status = TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

MemoryRegionInfo::~MemoryRegionInfo() {
  if (UsableHandle(process)) (void)winemu::CloseHandle(process);
}

uint64_t MemoryRegionInfo::AllocationBase() const { return AddressOf(basicInfo.AllocationBase); }

// Only the handle and the first query decide the result. What follows is optional and leaves its
// defaults behind when it fails.
NimboStatus MemoryRegionInfo::Gather(winemu::HANDLE caller_process) {
  winemu::HANDLE duplicate = nullptr;
  // DUPLICATE_SAME_ACCESS makes the call ignore the access argument of 0. The duplicate stays
  // valid after the caller closes its own handle.
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), caller_process,
                               winemu::GetCurrentProcess(), &duplicate, 0, false,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  // Checked before it is stored, so `process` holds either null or a usable handle.
  if (!UsableHandle(duplicate)) return TK_FAIL(kStatusInvalidHandle);
  process = duplicate;
  if (winemu::VirtualQueryEx(process, address, &basicInfo, sizeof(basicInfo)) == 0) {
    return TK_FAIL(kStatusExternalFailure);
  }
  PlatformProcesses::PageProtectionToText(basicInfo.AllocationProtect, allocationProtectionText);
  stateText = StateWord(basicInfo.State);
  PlatformProcesses::PageProtectionToText(basicInfo.Protect, regionProtectionText);
  PlatformProcesses::MemoryTypeToString(basicInfo.Type, typeText);
  // A free region belongs to no allocation: the size stays 0 and the region list and the mapped
  // path stay empty.
  if (stateText != u"FREE") {
    WalkAllocation();
    if (basicInfo.Type == winemu::MEM_MAPPED || basicInfo.Type == winemu::MEM_IMAGE) {
      if (PlatformProcesses::GetMappedFileName(process, address, mappedPath) != kStatusSuccess) {
        mappedPath = basicInfo.Type == winemu::MEM_MAPPED ? u"Unbacked" : u"Unknown";
      }
    } else if (basicInfo.Type == winemu::MEM_PRIVATE) {
      mappedPath = u"Unbacked";
    }
  }
  return kStatusSuccess;
}

// Starts at the allocation's base, not at the queried address, and steps by each region's size.
// Regions of 4, 8 and 52 KiB are found at offsets 0, 4096 and 12288; the query at 65536 meets
// another allocation base and ends the walk with a size of 65536.
void MemoryRegionInfo::WalkAllocation() {
  const uint64_t base = AllocationBase();
  uint64_t offset = 0;
  NimboStatus walk = kStatusSuccess;
  for (;;) {
    winemu::MEMORY_BASIC_INFORMATION region{};
    if (winemu::VirtualQueryEx(process, base + offset, &region, sizeof(region)) == 0) {
      walk = kStatusExternalFailure;
      break;
    }
    // The normal end: the next region is free or belongs to another allocation. It is tested
    // before the limit, so an allocation of exactly kMaxAllocationRegions regions is still
    // described.
    if (region.AllocationBase != basicInfo.AllocationBase) break;
    // A region past the limit: the allocation is not described at all
    // rather than by a part of it. The limit also ends a walk that a
    // region of size 0 would never end.
    if (allocationRegions.size() >= kMaxAllocationRegions) {
      walk = kStatusTooManyResultsFound;
      break;
    }
    offset += region.RegionSize;
    allocationRegions.push_back(AddressOf(region.BaseAddress));
  }
  if (walk != kStatusSuccess) {
    TK_TRACE_CLEANUP(walk);
    // List and size are reset together, so that they never describe different parts of the
    // allocation.
    allocationRegions.clear();
    offset = 0;
  }
  allocationSize = offset;
}

// Filling unreadable pages with zeros keeps the positions true: byte i of `out` stands for the
// address base + i, which the window offset and the PE parsing rely on.
NimboStatus MemoryRegionInfo::ReadAllocation(std::vector<uint8_t>& out) const {
  const size_t length = static_cast<size_t>(std::min(allocationSize, kAllocationReadLimit));
  const NimboStatus read = PlatformProcesses::ReadRemoteMemory(process, AllocationBase(), out,
                                                               length, /*zero_fill=*/true,
                                                               /*strict=*/false);
  if (read != kStatusSuccess) return TK_FAIL(read);
  return kStatusSuccess;
}

NimboStatus MemoryRegionInfo::WriteRegionFields(Quorvel::QuorvelMap& target, bool with_signature) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  try {
    (void)target.SetU64("region_base", AddressOf(basicInfo.BaseAddress));
    (void)target.SetU64("allocation_base", AllocationBase());
    TK_RETURN_IF_ERROR(target.SetString("allocation_protection", allocationProtectionText));
    (void)target.SetU64("region_size", basicInfo.RegionSize);
    TK_RETURN_IF_ERROR(target.SetStringFromWide("region_state", stateText));
    TK_RETURN_IF_ERROR(target.SetString("region_protection", regionProtectionText));
    TK_RETURN_IF_ERROR(target.SetString("allocation_type", typeText));
    // A size of 0 means a free region or a failed walk; the key is then left out rather than
    // stored as 0.
    if (allocationSize != 0) (void)target.SetU64("allocation_size", allocationSize);
    if (basicInfo.Type != winemu::MEM_PRIVATE) {
      TK_RETURN_IF_ERROR(target.SetStringFromWide("mapped_path", mappedPath));
    }
    if (basicInfo.Type == winemu::MEM_IMAGE) return kStatusSuccess;

    // The allocation is read once, before the strings, so that its first
    // region is scanned from these bytes instead of a second read; the image
    // check and the bytes window use them afterwards.
    std::vector<uint8_t> allocation;
    const NimboStatus read = ReadAllocation(allocation);
    // This is given a pointer into `allocation`, so the vector must stay unchanged until the
    // string scan has ended.
    const PlatformProcesses::KnownRegionBytes known{AllocationBase(), allocation.data(),
                                                    allocation.size()};
    // The strings are held until the scan ends and only those that stay
    // after the cut to 4 MiB go into the list: the same list as appending
    // them all and trimming it, without building and rewriting the larger
    // one.
    PlatformProcesses::RegionStringCollector collector(target, "strings", /*defer=*/true);
    // After a failed read no known bytes are passed, and the scan works from the process alone.
    NimboStatus strings = PlatformProcesses::ExtractRegionStrings(
        process, allocationRegions, collector, read == kStatusSuccess ? &known : nullptr);
    if (strings != kStatusSuccess) TK_TRACE_CLEANUP(strings);
    Alerts::StringListCut cut;
    if (collector.AppendedBytes() > Alerts::kStringListLimit) {
      // The lengths are in the order of the collected strings, because the cut is given back as
      // positions in that list.
      std::vector<size_t> lengths;
      lengths.reserve(collector.Strings().size());
      for (const std::string_view text : collector.Strings()) lengths.push_back(text.size());
      cut = Alerts::CutStringList(lengths, collector.AppendedBytes());
    }
    // Failures of the scan or of this store are traced only, so the PE facts and the bytes are
    // still written after them.
    strings = collector.AppendKept(cut.from, cut.to);
    if (strings != kStatusSuccess) TK_TRACE_CLEANUP(strings);
    // A failed allocation read is returned from here, after the strings have had their chance.
    TK_RETURN_IF_ERROR(WritePeAndBytesFrom(target, read, allocation, with_signature));
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    return TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

// Unlike WriteRegionFields, this does not stop at image memory, so it also gives the PE facts and
// bytes of a mapped image.
NimboStatus MemoryRegionInfo::WritePeAndBytes(Quorvel::QuorvelMap& target, bool with_signature) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  try {
    std::vector<uint8_t> allocation;
    const NimboStatus read = ReadAllocation(allocation);
    return WritePeAndBytesFrom(target, read, allocation, with_signature);
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    return TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

void MemoryRegionInfo::WritePeFacts(Quorvel::QuorvelMap& target,
                                    const std::vector<uint8_t>& allocation, bool with_signature) {
  const uint8_t* data = allocation.data();
  const uint64_t size = allocation.size();
  // The headers and the import list, first as a file is laid out, then as
  // an image is mapped when that finds nothing to import.
  PeInfoWin32 file_layout;
  const NimboStatus as_file = file_layout.ParseBuffer(data, size, ParseImports, false);
  PeInfoWin32 mapped_layout;
  // This start value stands for "the mapped layout was not tried"; the choice of `last` below
  // reads it that way.
  NimboStatus as_mapped = kStatusNotFound;
  if (as_file != kStatusSuccess || file_layout.ImportHashEntries.empty()) {
    as_mapped = mapped_layout.ParseBuffer(data, size, ParseImports, true);
  }
  const bool mapped = as_mapped == kStatusSuccess;
  const bool detected = as_file == kStatusSuccess || mapped;
  (void)target.SetBool("memory_pe_detected", detected);
  if (!detected) return;
  // The last parse that ran supplies the import hash. If the file layout parses without imports
  // and the mapped one fails, the image still counts as detected but gets no "imphash", and the
  // signature part uses the file layout.
  const PeInfoWin32& last = as_mapped == kStatusNotFound ? file_layout : mapped_layout;
  const NimboStatus last_status = as_mapped == kStatusNotFound ? as_file : as_mapped;

  Quorvel::QuorvelMap pe;
  if (last_status == kStatusSuccess && !last.ImportHashEntries.empty()) {
    std::string imphash;
    if (PeInfoWin32::ComputeImportHash(last.ImportHashEntries, imphash) == kStatusSuccess &&
        !imphash.empty()) {
      const NimboStatus stored = pe.SetString("imphash", imphash);
      if (stored != kStatusSuccess) TK_TRACE_CLEANUP(stored);
    }
  }
  if (with_signature) {
    // A separate parse with the directory flags: TrailingBytes needs the sections' end and the
    // data directories, while the parses above asked for imports.
    PeInfoWin32 signature_layout;
    ImageCopy copy;
    NimboStatus prepared = signature_layout.ParseBuffer(data, size, kPeParseDirectoryFlags, mapped);
    if (prepared == kStatusSuccess) {
      const uint64_t trailing = TrailingBytes(signature_layout, size, mapped);
      // Memory comes in whole pages, so an image is often followed by bytes that are not its own.
      // An image of 9216 bytes in an allocation of 12288 has 3072 trailing bytes, and only the
      // first 9216 are copied.
      prepared = copy.Write(data, static_cast<size_t>(size - trailing));
    }
    if (prepared == kStatusSuccess) {
      Quorvel::QuorvelMap ext;
      const NimboStatus written = WriteSignaturePart(copy.path(), pe, ext);
      if (written != kStatusSuccess) TK_TRACE_CLEANUP(written);
      // Stored even when WriteSignaturePart failed midway, with whatever it had written by then.
      const NimboStatus stored = pe.SetMapMoved("Ext", std::move(ext));
      if (stored != kStatusSuccess) TK_TRACE_CLEANUP(stored);
    } else {
      TK_TRACE_CLEANUP(prepared);
    }
  }
  // A detected image gets this map even if it is empty, for example without imports and without
  // the signature part.
  const NimboStatus stored = target.SetMapMoved("memory_pe", std::move(pe));
  if (stored != kStatusSuccess) TK_TRACE_CLEANUP(stored);
}

NimboStatus MemoryRegionInfo::WritePeAndBytesFrom(Quorvel::QuorvelMap& target, NimboStatus read,
                                                  const std::vector<uint8_t>& allocation,
                                                  bool with_signature) {
  if (read != kStatusSuccess) return TK_FAIL(read);

  WritePeFacts(target, allocation, with_signature);

  const uint64_t base = AllocationBase();
  const BytesWindow window = ComputeBytesWindow(
      base, allocationSize, address, AddressOf(basicInfo.BaseAddress), basicInfo.RegionSize);
  // ComputeBytesWindow returns no start below the base, so this does not wrap; the same offset is
  // stored at the end as "bytes_allocation_offset".
  const uint64_t offset = window.start - base;
  // The tests run in this order so that `allocation.size() - offset` cannot wrap. A window at 10
  // MiB of a 20 MiB allocation comes from the buffer; one at 35 MiB of a 40 MiB allocation lies
  // past the 32 MiB read and is read anew. So is a window as long as the buffer, as for any fully
  // read allocation of at most 4 MiB.
  const bool inside = window.start >= base && offset <= allocation.size() &&
                      window.length <= allocation.size() - offset &&
                      window.length < allocation.size();
  if (inside) {
    TK_RETURN_IF_ERROR(
        target.SetBinary("bytes", allocation.data() + offset, static_cast<size_t>(window.length)));
  } else {
    std::vector<uint8_t> bytes;
    const NimboStatus again = PlatformProcesses::ReadRemoteMemory(
        process, window.start, bytes, static_cast<size_t>(window.length),
        /*zero_fill=*/true, /*strict=*/true);
    if (again != kStatusSuccess) return TK_FAIL(again);
    // An empty result is an error, so "bytes" is not stored empty and the two address fields after
    // it are not written.
    if (bytes.empty()) return TK_FAIL(kStatusExternalFailure);
    TK_RETURN_IF_ERROR(target.SetBinary("bytes", bytes.data(), bytes.size()));
  }
  (void)target.SetU64("bytes_address", window.start);
  (void)target.SetU64("bytes_allocation_offset", offset);
  return kStatusSuccess;
}

// The flag changes only the key names; the values come from the same gathered address either way.
// An address 0x1234 bytes above the allocation's base gives the offset 0x1234. The target's memory
// is not read again.
NimboStatus MemoryRegionInfo::WriteStartAddressFields(Quorvel::QuorvelMap& target,
                                                      bool is_start_address) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  try {
    (void)target.SetU64(is_start_address ? "start_address" : "original_start_address", address);
    (void)target.SetU64(is_start_address ? "start_address_allocation_offset"
                                         : "original_start_address_allocation_offset",
                        address - AllocationBase());
    TK_RETURN_IF_ERROR(target.SetStringFromWide(
        is_start_address ? "start_address_module" : "original_start_address_module", mappedPath));
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  }
}
