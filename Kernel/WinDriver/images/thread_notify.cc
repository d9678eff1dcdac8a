/*
 * Decides whether a newly created thread is worth a report and sends it. OnThreadNotify drops
 * system, agent and silenced creators and passes a committed start address to ThreadStartExamine,
 * which reports code outside images at once and code inside an image only when its page was
 * modified or the address looks suspicious. That last question goes to the process's Control Flow
 * Guard bitmap or, where this cannot be used, to the two bytes at the address. Where the bitmap
 * pointer lies is found through the system library's export table and cached in g_guard,
 * separately for native and 32-bit processes, until ResetControlFlowGuardFacts.
 */
#include "Kernel/WinDriver/images/thread_notify.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_threads.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t PAGE_NOACCESS = 0x01;
constexpr uint32_t kPeMachineX86 = 0x14C;
constexpr uint32_t kPeMachineArm64 = 0xAA64;
constexpr size_t kMaxExportNameChars = 64;
// Tried in this order; an offset is taken when the value eight bytes after it equals the expected
// bitmap size.
constexpr uint64_t kInitBlockOffsets[] = {184, 176, 96};
constexpr int kMaxBitmapRegions = 4096;

// Runs the enclosed reads in the memory of `process_id`: attached when it
// is not the calling thread's own process.
class ScopedProcessView {
 public:
  // Attaching is needed only for a foreign process. If it fails, ok() turns false, nothing is
  // detached later, and the caller must not read.
  explicit ScopedProcessView(uint64_t process_id) {
    if (process_id != PsGetCurrentProcessId()) {
      attached_ = NT_SUCCESS(KeStackAttachProcess(process_id));
      ok_ = attached_;
    }
  }
  ~ScopedProcessView() {
    if (attached_) KeUnstackDetachProcess();
  }
  ScopedProcessView(const ScopedProcessView&) = delete;
  ScopedProcessView& operator=(const ScopedProcessView&) = delete;
  bool ok() const { return ok_; }

 private:
  bool attached_ = false;
  bool ok_ = true;
};

NTSTATUS QueryRegionIn(uint64_t process_id, uint64_t address, MemoryRegion* region) {
  ScopedProcessView view(process_id);
  if (!view.ok()) return STATUS_INVALID_ADDRESS;
  return ZwQueryVirtualMemory(address, region);
}

bool ReadU64In(uint64_t process_id, uint64_t address, uint64_t* value) {
  ScopedProcessView view(process_id);
  return view.ok() && NT_SUCCESS(CopyUserMemory(address, value, sizeof *value));
}

// The Control Flow Guard facts of one kind of process (native, 32-bit).
struct GuardFacts {
  // Raised only after the two guarded fields are written, so a reader that sees it finds a
  // finished result under the lock.
  std::atomic<bool> attempted{false};
  std::mutex lock;
  bool known = false;             // guarded by lock
  uint64_t pointer_location = 0;  // guarded by lock
};
GuardFacts g_guard[2];

// The bitmap spends two bits on 16 bytes of address space, so one byte covers 64, hence the shift
// by 6.
uint64_t NativeBitmapSize() { return (kHighestUserAddress + 0x10001) >> 6; }

bool InSystemLibraryRange(uint64_t base) {
  return (base >= 0x7FF800000000ull && base <= 0x7FFFFFFEFFFFull) ||
         (base >= 0x50000000ull && base <= 0x77FFFFFFull);
}

// Finds where the process's bitmap pointer lies in the system library's
// init block, and checks that the bitmap it points to has the expected
// size; false when anything is missing.
bool ResolveBitmapPointer(uint64_t process_id, bool wow64, uint64_t* location) {
  uint64_t library = 0;
  const char16_t* section = wow64 ? u"\\KnownDlls32\\ntdll.dll" : u"\\KnownDlls\\ntdll.dll";
  if (!NT_SUCCESS(ZwQueryKnownDllTransferAddress(section, &library))) return false;
  // A 32-bit process with characteristic 0x20 has 4 GiB of addresses, and 0x100000000 >> 6 is
  // 0x4000000; without it the 2 GiB give 0x2000000.
  const uint64_t expected =
      !wow64 ? NativeBitmapSize()
             : ((ProcessImageCharacteristics(process_id) & 0x20) != 0 ? 0x4000000 : 0x2000000);
  std::u16string library_file;
  {
    ScopedProcessView view(process_id);
    if (!view.ok() || !NT_SUCCESS(MmGetMappedFileName(library, &library_file))) return false;
    if (library_file.size() > 16384) return false;  // the 32 KiB name buffer
  }
  uint32_t rva = 0;
  if (!NT_SUCCESS(ResolveExport(library_file, "LdrSystemDllInitBlock", &rva))) return false;
  const uint64_t block = library + rva;
  uint64_t found = 0;
  for (uint64_t offset : kInitBlockOffsets) {
    uint64_t size = 0;
    if (ReadU64In(process_id, block + offset + 8, &size) && size == expected) {
      found = block + offset;
      break;
    }
  }
  uint64_t bitmap = 0;
  if (found == 0 || !ReadU64In(process_id, found, &bitmap) || bitmap == 0) return false;
  // The bitmap is one mapped allocation of the expected size.
  uint64_t total = 0;
  uint64_t address = bitmap;
  // Goes region by region because differing protection or state splits one allocation. A foreign
  // allocation, a failed query or an empty region ends the walk, and the exact comparison
  // afterwards rejects both a short and an overlong total.
  for (int i = 0; i < kMaxBitmapRegions && total < expected; ++i) {
    MemoryRegion region;
    if (!NT_SUCCESS(QueryRegionIn(process_id, address, &region)) ||
        region.allocation_base != bitmap || (i == 0 && region.type != MEM_MAPPED) ||
        region.size == 0) {
      break;
    }
    total += region.size;
    address = region.base + region.size;
  }
  if (total != expected) return false;
  *location = found;
  return true;
}

// The pointer location of the process's kind, resolved at the first
// thread of a guarded process of that kind.
bool BitmapPointerLocation(uint64_t process_id, bool wow64, uint64_t* location) {
  GuardFacts& facts = g_guard[wow64 ? 1 : 0];
  // Threads that arrive before the first result is stored resolve it too. Later ones reuse it even
  // for another process, since only the location is kept and the pointer itself is read anew from
  // the process in question.
  if (!facts.attempted.load()) {
    uint64_t resolved = 0;
    const bool known = ResolveBitmapPointer(process_id, wow64, &resolved);
    {
      std::lock_guard guard(facts.lock);
      facts.known = known;
      facts.pointer_location = resolved;
    }
    facts.attempted = true;  // a failed resolution is not retried
  }
  std::lock_guard guard(facts.lock);
  *location = facts.pointer_location;
  return facts.known;
}

// Looks for an indirect call or jump through the cx register (FF D1, FF E1) or, in 32-bit
// processes only, a pop followed by ret, such as 58 C3. Unreadable bytes count as no match.
bool GadgetAt(uint64_t process_id, uint64_t start, bool wow64) {
  uint8_t code[2];
  {
    ScopedProcessView view(process_id);
    if (!view.ok() || !NT_SUCCESS(CopyUserMemory(start, code, sizeof code))) return false;
  }
  if (code[0] == 0xFF && (code[1] == 0xD1 || code[1] == 0xE1)) return true;
  return wow64 && code[0] >= 0x58 && code[0] <= 0x5F && code[1] == 0xC3;
}

// True means the target is not allowed. Failed reads count as a refusal, but a null or too high
// bitmap pointer does not.
bool BitmapRefuses(uint64_t process_id, uint64_t start, uint64_t location) {
  uint64_t bitmap = 0;
  if (!ReadU64In(process_id, location, &bitmap)) return true;
  if (bitmap == 0 || bitmap > NativeBitmapSize() * 63) return false;
  // One 64-bit word covers 512 bytes. For start 0x77001230 the word lies 0x3B8009 * 8 = 0x1DC0048
  // bytes into the bitmap, and the bit pair begins at bit 6, since 0x30 / 16 = 3 pairs precede it.
  const uint64_t word_address = bitmap + (start >> 9) * 8;
  uint64_t word = 0;
  if (!ReadU64In(process_id, word_address, &word)) return true;
  MemoryRegion region;
  // The word counts only if it comes from the mapped bitmap itself: a page that was replaced, made
  // inaccessible or modified is treated as a refusal whatever its bits say.
  if (!NT_SUCCESS(QueryRegionIn(process_id, word_address, &region)) || region.state != MEM_COMMIT ||
      region.type != MEM_MAPPED || region.protection == PAGE_NOACCESS ||
      region.allocation_base != bitmap || IsPageModified(process_id, word_address)) {
    return true;
  }
  const uint32_t bit = static_cast<uint32_t>((start >> 3) & 0x3E);
  // Either bit of the pair is enough to accept the target; only 00 refuses.
  return ((word >> bit) & 0x3) == 0;
}

// Bounded reads of a data view; every offset is checked against the file.
class View {
 public:
  // Keeps a reference, so the bytes must outlive the View.
  explicit View(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // Subtracting instead of adding avoids overflow: with 100 bytes, offset 96 and length 8 fail
  // because 8 is more than the 4 left.
  bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  template <typename T>
  bool Read(uint64_t offset, T* out) const {
    if (!Fits(offset, sizeof(T))) return false;
    std::memcpy(out, bytes_.data() + offset, sizeof(T));
    return true;
  }
  // Makes no check of its own: the caller has to establish first that the offset is inside.
  const uint8_t* at(uint64_t offset) const { return bytes_.data() + offset; }
  uint64_t size() const { return bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

NTSTATUS SendThreadReport(const ThreadReport& r, uint8_t* reply, uint32_t* reply_length) {
  if (!ClientConnected()) return STATUS_PORT_NOT_SET;
  // The two reply arguments alone choose the form. synchronous_mark in the report is merely copied
  // into the body and does not make the call wait.
  const bool synchronous = reply != nullptr && reply_length != nullptr;
  auto* body = reinterpret_cast<wire::ThreadBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  body->head.type = synchronous ? wire::SYNC_THREAD : wire::ASYNC_THREAD;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->thread_id = static_cast<uint32_t>(r.thread_id);
  body->process_id = static_cast<uint32_t>(r.process_id);
  body->parent_process_id = static_cast<uint32_t>(r.parent_process_id);
  body->session_id = r.session_id;
  body->creating_thread_id = static_cast<uint32_t>(r.creating_thread_id);
  body->creating_process_id = static_cast<uint32_t>(r.creating_process_id);
  body->creating_parent_id = static_cast<uint32_t>(r.creating_parent_id);
  body->creating_session_id = r.creating_session_id;
  body->synchronous = r.synchronous_mark ? 1 : 0;
  body->first_thread = r.first_thread ? 1 : 0;
  body->report_kind = r.kind;
  body->start_address = r.start_address;
  body->phase = wire::kThreadReportPhase;
  body->tick_ms = KeTickCountMs();
  if (synchronous) {
    const NTSTATUS status = SendSyncMessage(body, reply, reply_length);
    FreeBody(body);
    return status;
  }
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

void OnThreadNotify(uint64_t process_id, uint64_t thread_id, bool create) {
  // 1
  if (!create || PsIsSystemThread()) return;
  // The notification runs in the context of the creating thread, so the current process is the
  // creator, while process_id owns the new thread.
  const uint64_t creator = PsGetCurrentProcessId();
  if (creator == g_port.agent_process_id.load() || g_settings.ThreadEventsMode == 0) return;
  if (g_process_table.TestFlags(creator, kProcessNoThreadReports) != 0) return;
  // 2
  uint64_t start = 0;
  if (!NT_SUCCESS(ZwQueryThreadStartAddress(thread_id, &start)) || start == 0) return;
  MemoryRegion region;
  if (!NT_SUCCESS(QueryRegionIn(process_id, start, &region))) return;
  if (region.state == MEM_COMMIT && g_settings.ThreadEventsMode != 0) {
    (void)ThreadStartExamine(process_id, start, thread_id, region);
  }
}

bool ThreadStartExamine(uint64_t process_id, uint64_t start_address, uint64_t thread_id,
                        const MemoryRegion& region) {
  // 1-2
  uint32_t kind = kThreadOutsideImage;
  // Memory that is not an image is reported without the tests below. For image memory, tracking
  // switched off, an unresolved system call number or a failed capture ends the examination
  // without a report.
  if (region.type == MEM_IMAGE) {
    uint32_t number = 0;
    if (g_settings.NtCreateThreadExTracking == 0 ||
        !ResolvedSyscallNumber(kThreadCreationSlot, &number)) {
      return false;
    }
    SyscallCapture capture{};
    if (!NT_SUCCESS(CaptureSyscall(&capture))) return false;
    if (capture.number == number && capture.x[6] == 1) return false;  // created suspended
    if (IsPageModified(process_id, start_address)) {
      kind = kThreadInModifiedImage;
    } else if (IsStartAddressSuspicious(process_id, start_address, region)) {
      kind = kThreadSuspiciousTarget;
    } else {
      return false;
    }
  }
  // 3
  const uint64_t creator = PsGetCurrentProcessId();
  bool first_thread = true;
  if (creator == process_id) {
    uint32_t previous = 0;
    // Sets the flag and gets the flags from before, so the first report of a process on itself
    // sees it clear and later ones see it set. This happens before the send, so a failed send uses
    // it up as well.
    if (NT_SUCCESS(g_process_table.SetFlags(process_id, kProcessSelfThreadReported, &previous))) {
      first_thread = (previous & kProcessSelfThreadReported) == 0;
    }
  }
  // 4
  wire::CallStackRecord stack{};
  (void)ProbeThreadContext(&stack, nullptr);  // only its effect on the thread matters
  // 5
  ThreadReport report;
  report.thread_id = thread_id;
  report.process_id = process_id;
  report.creating_thread_id = PsGetCurrentThreadId();
  report.creating_process_id = creator;
  ProcessTable::Snapshot entry;
  if (g_process_table.Lookup(process_id, &entry)) {
    report.parent_process_id = entry.parent_process_id;
    report.session_id = entry.session_id;
  }
  if (g_process_table.Lookup(creator, &entry)) {
    report.creating_parent_id = entry.parent_process_id;
    report.creating_session_id = entry.session_id;
  }
  // Only a mark for the receiver: in every mode the call below passes a reply buffer and so takes
  // the waiting form.
  report.synchronous_mark = g_settings.ThreadEventsMode == 2;
  report.first_thread = first_thread;
  report.kind = kind;
  report.start_address = start_address;
  wire::ThreadVerdictReply reply{};
  uint32_t reply_length = sizeof reply;
  // The driver does not act on the reply.
  return NT_SUCCESS(SendThreadReport(report, &reply.verdict, &reply_length));
}

// Bit 0 of the policy is the enabled flag; a failed query counts as not guarded, which leads
// IsStartAddressSuspicious to the byte check.
bool IsControlFlowGuardEnabled(uint64_t process_id) {
  uint32_t flags = 0;
  return NT_SUCCESS(ZwQueryControlFlowGuardPolicy(process_id, &flags)) && (flags & 1) != 0;
}

bool IsPageModified(uint64_t process_id, uint64_t address) {
  ScopedProcessView view(process_id);
  return view.ok() && PageIsModified(address);  // a failed query says unmodified
}

bool IsStartAddressSuspicious(uint64_t process_id, uint64_t start_address,
                              const MemoryRegion& region) {
  const bool wow64 = PsGetProcessWow64Process(process_id);
  const bool guarded = IsControlFlowGuardEnabled(process_id);
  uint64_t location = 0;
  // Resolving is skipped for an unguarded process, which must not spend the single attempt of its
  // kind.
  const bool location_known = guarded && BitmapPointerLocation(process_id, wow64, &location);
  // The bitmap is asked only for 16-byte aligned addresses in a system library range and outside
  // the main image: 0x77001230 passes the alignment test, 0x77001234 falls back to GadgetAt.
  const bool use_bitmap =
      guarded && (start_address & 0xF) == 0 && InSystemLibraryRange(region.allocation_base) &&
      region.allocation_base != PsGetProcessSectionBaseAddress(process_id) && location_known;
  if (!use_bitmap) return GadgetAt(process_id, start_address, wow64);
  return BitmapRefuses(process_id, start_address, location);
}

NTSTATUS ResolveExport(std::u16string_view file_path, std::string_view export_name, uint32_t* rva) {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  if (const NTSTATUS status = MapFileAsData(file_path, &bytes); !NT_SUCCESS(status)) {
    return status;
  }
  return ResolveExportInView(*bytes, export_name, rva);
}

// Checks the headers, then goes through the export directory from name index to ordinal and from
// ordinal to function address. The result is relative to the image base, not a file offset, and is
// written only on success.
NTSTATUS ResolveExportInView(const std::vector<uint8_t>& bytes, std::string_view export_name,
                             uint32_t* rva) {
  const View file(bytes);
  uint16_t mz = 0;
  uint32_t pe_offset = 0, signature = 0;
  if (!file.Read(0, &mz) || mz != 0x5A4D || !file.Read(0x3C, &pe_offset) ||
      !file.Read(pe_offset, &signature) || signature != 0x00004550) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  uint16_t machine = 0, section_count = 0, optional_size = 0, magic = 0;
  if (!file.Read(uint64_t{pe_offset} + 4, &machine) ||
      !file.Read(uint64_t{pe_offset} + 6, &section_count) ||
      !file.Read(uint64_t{pe_offset} + 20, &optional_size)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  if (machine != kPeMachineX86 && machine != kPeMachineArm64) return STATUS_NOT_SUPPORTED;
  const uint64_t optional = uint64_t{pe_offset} + 24;
  if (!file.Read(optional, &magic) || (magic != 0x10B && magic != 0x20B)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  // The directories begin 96 bytes into a 32-bit optional header and 112 into a 64-bit one, with
  // their count in the four bytes before. The first entry is the export directory, and its eight
  // bytes must lie inside the declared header size.
  const uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
  uint32_t directory_count = 0, export_rva = 0, export_size = 0;
  if (!file.Read(directories - 4, &directory_count) || directory_count < 1 ||
      directories + 8 > optional + optional_size || !file.Read(directories, &export_rva) ||
      !file.Read(directories + 4, &export_size) || export_rva == 0) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  // The file is mapped as data: addresses go through the section table.
  const uint64_t sections = optional + optional_size;
  // A section at address 0x1000 with raw pointer 0x400 turns address 0x1234 into offset 0x634. On
  // success the offset is below the file size, which the name loop relies on.
  auto to_offset = [&](uint32_t address, uint64_t* offset) -> NTSTATUS {
    for (uint16_t i = 0; i < section_count; ++i) {
      uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_pointer = 0;
      const uint64_t header = sections + uint64_t{i} * 40;
      if (!file.Read(header + 8, &virtual_size) || !file.Read(header + 12, &virtual_address) ||
          !file.Read(header + 16, &raw_size) || !file.Read(header + 20, &raw_pointer)) {
        return STATUS_INVALID_IMAGE_FORMAT;
      }
      const uint32_t extent = std::max(virtual_size, raw_size);
      if (address >= virtual_address && address - virtual_address < extent) {
        const uint64_t at = uint64_t{raw_pointer} + (address - virtual_address);
        if (at >= file.size()) return STATUS_EXPORT_OUTSIDE_IMAGE;
        *offset = at;
        return STATUS_SUCCESS;
      }
    }
    return STATUS_EXPORT_OUTSIDE_IMAGE;
  };
  uint64_t directory = 0;
  if (const NTSTATUS s = to_offset(export_rva, &directory); !NT_SUCCESS(s)) return s;
  uint32_t function_count = 0, name_count = 0, functions = 0, names = 0, ordinals = 0;
  if (!file.Read(directory + 20, &function_count) || !file.Read(directory + 24, &name_count) ||
      !file.Read(directory + 28, &functions) || !file.Read(directory + 32, &names) ||
      !file.Read(directory + 36, &ordinals)) {
    return STATUS_EXPORT_OUTSIDE_IMAGE;
  }
  // Caps both counts at 1048576, so that a damaged file cannot keep the name loop running for
  // long.
  if (name_count > (1u << 20) || function_count > (1u << 20)) return STATUS_INTEGER_OVERFLOW;
  uint64_t names_at = 0, ordinals_at = 0, functions_at = 0;
  if (name_count == 0) return STATUS_PROCEDURE_NOT_FOUND;
  for (auto [address, out] : {std::pair{names, &names_at}, std::pair{ordinals, &ordinals_at},
                              std::pair{functions, &functions_at}}) {
    if (const NTSTATUS s = to_offset(address, out); !NT_SUCCESS(s)) return s;
  }
  if (!file.Fits(names_at, uint64_t{name_count} * 4) ||
      !file.Fits(ordinals_at, uint64_t{name_count} * 2) ||
      !file.Fits(functions_at, uint64_t{function_count} * 4)) {
    return STATUS_EXPORT_OUTSIDE_IMAGE;
  }
  const std::string_view wanted = export_name.substr(0, kMaxExportNameChars);
  for (uint32_t i = 0; i < name_count; ++i) {
    uint32_t name_rva = 0;
    (void)file.Read(names_at + uint64_t{i} * 4, &name_rva);  // inside, checked above
    uint64_t name_at = 0;
    if (const NTSTATUS s = to_offset(name_rva, &name_at); !NT_SUCCESS(s)) return s;
    // name_at is below the file size, so room is at least 1, and a name without a terminator stops
    // at the end of the file.
    const uint64_t room = std::min<uint64_t>(file.size() - name_at, kMaxExportNameChars + 1);
    const char* text = reinterpret_cast<const char*>(file.at(name_at));
    const std::string_view name(text, strnlen(text, room));
    // Both sides are cut to 64 characters, so longer names that agree up to there count as equal
    // and the first one wins.
    if (name.substr(0, kMaxExportNameChars) != wanted) continue;
    uint16_t ordinal = 0;
    (void)file.Read(ordinals_at + uint64_t{i} * 2, &ordinal);
    // The ordinal is a zero-based index into the function table, so a value equal to the count is
    // already outside.
    if (ordinal >= function_count) return STATUS_EXPORT_OUTSIDE_IMAGE;
    (void)file.Read(functions_at + uint64_t{ordinal} * 4, rva);
    return STATUS_SUCCESS;
  }
  return STATUS_PROCEDURE_NOT_FOUND;
}

// Clears the attempt mark together with the facts under the lock, so the next query for either
// kind of process resolves afresh.
void ResetControlFlowGuardFacts() {
  for (GuardFacts& facts : g_guard) {
    std::lock_guard guard(facts.lock);
    facts.known = false;
    facts.pointer_location = 0;
    facts.attempted = false;
  }
}

}  // namespace windriver
