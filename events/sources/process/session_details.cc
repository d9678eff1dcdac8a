/*
 * Fills in process facts that must be fetched from the live process or its session, and reads its
 * working directory. Both record-filling functions go through one opening step that matches the
 * pid's creation time against the record before anything is written. The session path then goes
 * from token to logon session to remote client, while the desktop path follows pointers from the
 * environment block to the parameters to the text, and re-reads those pointers afterwards. Handles
 * opened for record filling close on return; a handle passed in is only borrowed. The
 * working-directory functions work from a pid or a handle and write their output only on success.
 */
#include "events/sources/process/session_details.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "events/sources/process/logon_sessions.h"
#include "platform/process/process_modules.h"
#include "platform/system/os_utils.h"
#include "winemu/base/handles.h"
#include "winemu/ipc/ip_text.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/security/logon_sessions.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace EventsUtils {
namespace {

constexpr char kUnit[] = "EventsUtils";

// The environment block bytes read and where the parameters pointer is.
constexpr size_t kPebBytes = 736;
// Used twice: as an index into the block already copied, and added to the block's remote address
// when the pointer alone is read again.
constexpr uint64_t kPebParametersOffset = 0x20;
// The parameters bytes read and where the desktop's counted text is.
constexpr size_t kParametersBytes = 240;
// A counted text holds a 16-bit byte length first and its 64-bit buffer pointer 8 bytes later,
// hence 0xC0 and 0xC8. The pointer ends at byte 208, inside the 240 bytes read.
constexpr size_t kDesktopLengthOffset = 0xC0;
constexpr uint64_t kDesktopBufferOffset = 0xC8;
constexpr int kDesktopAttempts = 3;
// The longest working directory the parameters hold, in bytes.
constexpr size_t kMaxWorkingDirectoryBytes = 260;

constexpr double kFileTimeUnitsPerSecond = 10000000.0;

// The desktops every interactive process starts on; no event carries them.
constexpr std::u16string_view kDefaultDesktops[] = {u"WinSta0\\Default", u"WinSta0\\Screen-Saver"};

// Copies the value out, since a byte buffer promises no alignment for T. There is no bounds check:
// the caller must already hold offset + sizeof(T) bytes.
template <typename T>
T ReadAt(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// Folds A to Z alone; any other unit is returned unchanged, so accented letters differing in case
// stay different.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The subtraction is signed so that an `earlier` that is really later gives a negative result: a
// logon 122,500,000 units after the creation yields -12.25 seconds.
double SecondsBetween(uint64_t later, int64_t earlier) {
  return static_cast<double>(static_cast<int64_t>(later) - earlier) / kFileTimeUnitsPerSecond;
}

// The process of the event, `given` or opened here with `access` (kept in
// `owned`), checked against the event's creation time: 0, or the failure
// status (not traced) with nothing opened kept.
NimboStatus OpenSameProcess(const ProcessEvent& event, winemu::ACCESS_MASK access,
                            NimboStatus open_failure, winemu::HANDLE given,
                            winemu::ScopedHandle& owned, winemu::HANDLE& process) {
  // A given handle never enters `owned`, so the caller's handle is not closed here. One opened
  // below closes when the `owned` of the calling function goes out of scope, on failure too.
  process = given;
  if (process == nullptr) {
    *owned.out() = winemu::OpenProcess(access, false, event.GetPid());
    if (!owned) return open_failure;
    process = owned.get();
  }
  uint64_t creation = 0;
  uint64_t exit = 0;
  // The creation alone: the running times would cost a read of the stat line.
  if (!winemu::GetProcessTimes(process, &creation, &exit, nullptr, nullptr)) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // A pid can be given to a new process once the old one has ended, so the pair of pid and exact
  // creation time identifies the process. A difference of a single unit is a mismatch.
  if (creation != event.GetCreationTime()) return kStatusInvalidValue;
  return kStatusSuccess;
}

// The address text of a session's remote client; empty for none.
std::string ClientAddressOf(winemu::DWORD session) {
  char16_t* buffer = nullptr;
  winemu::DWORD bytes = 0;
  if (!winemu::WTSQuerySessionInformationW(winemu::WTS_CURRENT_SERVER_HANDLE, session,
                                           winemu::WTSClientAddress, &buffer, &bytes)) {
    return std::string();
  }
  std::string text;
  // The buffer is typed as text but holds a structure here, so its size is checked and the bytes
  // are copied into a properly aligned local.
  if (buffer != nullptr && bytes >= sizeof(winemu::WTS_CLIENT_ADDRESS)) {
    winemu::WTS_CLIENT_ADDRESS address;
    std::memcpy(&address, buffer, sizeof(address));
    char out[winemu::kIpv6AddressTextSize] = {};
    // The IPv4 bytes start at offset 2 of the address field, the IPv6 bytes at offset 0. Both
    // formatters return a pointer to the end of the text, which gives `assign` its range. Any
    // other family leaves the text empty.
    if (address.AddressFamily == winemu::kWtsFamilyInet) {
      text.assign(out, winemu::RtlIpv4AddressToStringA(address.Address + 2, out));
    } else if (address.AddressFamily == winemu::kWtsFamilyInet6) {
      text.assign(out, winemu::RtlIpv6AddressToStringA(address.Address, out));
    }
  }
  winemu::WTSFreeMemory(buffer);
  return text;
}

// Reads exactly `size` bytes at `address`.
bool ReadExactly(winemu::HANDLE process, uint64_t address, void* out, size_t size) {
  // A partial read counts as failure, so callers never compare or decode bytes that were not
  // filled.
  size_t got = 0;
  return winemu::ReadProcessMemory(process, address, out, size, &got) && got == size;
}

}  // namespace

NimboStatus FillProcessSessionDetails(ProcessEvent& event, winemu::HANDLE given) {
  if (!event.HasPid() || !event.HasCreationTime()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  winemu::ScopedHandle owned;
  winemu::HANDLE process = nullptr;
  const NimboStatus opened =
      OpenSameProcess(event, winemu::PROCESS_QUERY_LIMITED_INFORMATION,
                      kStatusFailureInAnExternalSoftwareComponent, given, owned, process);
  if (opened != kStatusSuccess) return TK_UNIT_FAIL(kUnit, opened);
  const uint64_t creation = event.GetCreationTime();

  // The token's logon and session alone: no token is built for them.
  winemu::LUID logon{};
  winemu::DWORD session = 0;
  if (!winemu::GetProcessTokenLogon(process, &logon, &session)) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  // Set before the logon session is looked up, so the record keeps its session id when that lookup
  // fails.
  event.SetWindowsSessionId(session);

  // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
  // undefined. High 1 and low 0x3E7 give 0x1000003E7.
  const uint64_t logon_id =
      (static_cast<uint64_t>(static_cast<uint32_t>(logon.HighPart)) << 32) | logon.LowPart;
  LogonSessionInfo info;
  if (LookupLogonSession(logon_id, info) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  // A fact the logon session lacks leaves its field unset rather than zero, so a reader can tell
  // unknown from a real zero.
  if (info.logonType) event.SetLogonType(*info.logonType);
  if (info.authenticationPackage) event.SetAuthenticationPackage(*info.authenticationPackage);
  if (info.logonTime) event.SetRelativeLogonTime(SecondsBetween(creation, *info.logonTime));
  if (info.passwordLastSet) {
    event.SetRelativePasswordAge(SecondsBetween(creation, *info.passwordLastSet));
  }
  if (info.userFlags) event.SetUserFlags(*info.userFlags);

  // Reached only after a successful logon lookup. A session without a client address is normal and
  // does not change the status.
  const std::string client = ClientAddressOf(session);
  if (!client.empty()) event.SetClientAddress(client);
  return kStatusSuccess;
}

NimboStatus FillDesktopName(ProcessEvent& event, const Events::PublishedSettings& settings,
                            winemu::HANDLE given) {
  // Tested first, so a disabled switch costs no open and no memory read. Relaxed order is enough
  // because no other data is read on the strength of this flag.
  if (!settings.processDesktopName.load(std::memory_order_relaxed)) {
    return TK_UNIT_FAIL(kUnit, kStatusTheMessageIsIgnored);
  }
  if (!event.HasPid() || !event.HasCreationTime() || !event.HasPebBaseAddress()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  winemu::ScopedHandle owned;
  winemu::HANDLE process = nullptr;
  const NimboStatus opened =
      OpenSameProcess(event, winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                      kStatusDenied, given, owned, process);
  if (opened == kStatusDenied) return kStatusDenied;  // silent: the process is not ours to read
  if (opened != kStatusSuccess) return TK_UNIT_FAIL(kUnit, opened);
  const uint64_t peb = event.GetPebBaseAddress();

  // Each attempt starts again from the environment block, so a pointer found to be outdated is not
  // reused.
  for (int attempt = 0; attempt < kDesktopAttempts; ++attempt) {
    uint8_t block[kPebBytes];
    if (!ReadExactly(process, peb, block, sizeof(block))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    const uint64_t parameters = ReadAt<uint64_t>(block, kPebParametersOffset);
    // Region by region: pages that cannot be read count as zeros.
    std::vector<uint8_t> header;
    if (PlatformProcesses::ReadRemoteMemory(process, parameters, header, kParametersBytes, true,
                                            false) != kStatusSuccess ||
        header.size() < kParametersBytes) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    // The length counts bytes, not characters, and being 16 bits wide it can reach 65535, above
    // the accepted limit.
    const uint16_t bytes = ReadAt<uint16_t>(header.data(), kDesktopLengthOffset);
    if (bytes > kDesktopNameMaxBytes) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
    if (bytes == 0) return kStatusTheMessageIsIgnored;
    const uint64_t buffer = ReadAt<uint64_t>(header.data(), kDesktopBufferOffset);

    // Names between the two limits are shortened, not refused: a length of 3000 reads 2048 bytes,
    // which is 1024 characters.
    const size_t wanted = std::min<size_t>(bytes, kDesktopNameReadBytes);
    std::vector<uint8_t> name;
    const NimboStatus read =
        PlatformProcesses::ReadRemoteMemory(process, buffer, name, wanted, true, false);
    if (read != kStatusSuccess) return TK_UNIT_FAIL(kUnit, read);
    if (name.size() != wanted) return TK_UNIT_FAIL(kUnit, kStatusDataSizeIsIncorrect);
    // The division drops an odd last byte, so a 5-byte name gives two characters and a 1-byte name
    // gives an empty text, caught below.
    WString text(name.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), name.data(), text.size() * sizeof(char16_t));
    // A leading zero unit counts as no name; this also covers a start that came back as zeros
    // because its page could not be read.
    if (text.empty() || text[0] == u'\0') return kStatusTheMessageIsIgnored;
    for (std::u16string_view ignored : kDefaultDesktops) {
      if (EqualsNoCase(text, ignored)) return kStatusTheMessageIsIgnored;
    }
    // Stored before the pointers are checked again, so the record holds the last name read even
    // when the attempts run out. A later attempt overwrites it.
    event.SetDesktopName(text);

    // The target may have moved its parameters while they were read.
    uint64_t parameters_again = 0;
    if (!ReadExactly(process, peb + kPebParametersOffset, &parameters_again, 8)) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (parameters_again != parameters) continue;
    uint64_t buffer_again = 0;
    if (!ReadExactly(process, parameters + kDesktopBufferOffset, &buffer_again, 8)) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    // Success needs both pointers unchanged: the one to the parameters and the one to the text. A
    // change in either leads to the next attempt.
    if (buffer_again == buffer) return kStatusSuccess;
  }
  return TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
}

NimboStatus OpenProcessForDetails(uint32_t pid, winemu::ScopedHandle& opened) {
  *opened.out() = winemu::OpenProcess(
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ | winemu::SYNCHRONIZE, false,
      pid);
  if (opened) return kStatusSuccess;
  // Taken straight after the failed open, before another call can replace the thread's last error.
  const winemu::DWORD error = winemu::GetLastError();
  // The open's answer for a pid that no process holds (any more).
  const NimboStatus status = error == winemu::ERROR_INVALID_PARAMETER
                                 ? kStatusRequestedProcessWasNotFound
                                 : kStatusFailureInAnExternalSoftwareComponent;
  TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, status, error);
  return status;
}

NimboStatus ReadWorkingDirectory(uint32_t pid, WString& out, winemu::ScopedHandle& opened) {
  const NimboStatus open = OpenProcessForDetails(pid, opened);  // traced there
  if (open != kStatusSuccess) return open;
  // The handle stays in `opened` even when this read fails, so the caller can go on using it.
  return ReadWorkingDirectory(opened.get(), out);
}

NimboStatus ReadHeldWorkingDirectory(uint32_t pid, WString& out) {
  WString directory;
  if (!winemu::QueryHeldProcessCurrentDirectory(pid, &directory)) {
    return winemu::GetLastError() == winemu::ERROR_INVALID_PARAMETER
               ? kStatusRequestedProcessWasNotFound
               : kStatusNotSupported;
  }
  // The size is in 16-bit units while the limit is in bytes: 130 characters make exactly 260 and
  // pass, 131 make 262 and are refused.
  if (directory.size() * sizeof(char16_t) > kMaxWorkingDirectoryBytes) return kStatusTooBig;
  out = std::move(directory);
  return kStatusSuccess;
}

NimboStatus ReadWorkingDirectory(winemu::HANDLE process, WString& out) {
  // The parameters exist for native and x86 programs alone; a directory over
  // 260 bytes is refused there.
  WString directory;
  // Read into a local first, so `out` keeps its earlier content on failure.
  const NimboStatus status = OsUtils::GetProcessCurrentDirectory(process, directory);
  if (status != kStatusSuccess) return status;
  out = std::move(directory);
  return kStatusSuccess;
}

}  // namespace EventsUtils
