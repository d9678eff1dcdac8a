/*
 * Turns a message id, or a string the caller supplies, into UTF-16 text. FormatMessageW checks the
 * language, obtains the text, then delivers it either into the caller's buffer or into a block it
 * allocates. LookUp chooses the table by the flags and the module's name. The NTSTATUS texts are
 * kept here, while SystemMessageText and SecurityAuditMessageText supply the others. Table texts
 * are UTF-8 and are widened just before delivery.
 */
#include "winemu/base/message_table.h"

#include <cstring>
#include <unordered_map>

#include "winemu/etw/msobjs_messages.h"
#include "winemu/security/security.h"

namespace winemu {
namespace {

// The map is built on the first call and not freed, so its text pointers stay valid even while
// static destructors run. Keys are the unsigned bit patterns of the status values.
const std::unordered_map<uint32_t, const char*>& NtStatusTable() {
  static const auto* table = new std::unordered_map<uint32_t, const char*>{
      {0x00000000, "STATUS_SUCCESS\r\n"},
      {0x00000102, "STATUS_TIMEOUT\r\n"},
      {0x00000103, "The operation that was requested is pending completion.\r\n"},
      {0x80000005,
       "{Buffer Overflow}\r\nThe data was too large to fit into the specified buffer.\r\n"},
      {0x80000006,
       "{No More Files}\r\nNo more files were found which match the file name pattern.\r\n"},
      {0xC0000001, "{Operation Failed}\r\nThe requested operation was unsuccessful.\r\n"},
      {0xC0000002, "{Not Implemented}\r\nThe requested operation is not implemented.\r\n"},
      {0xC0000003,
       "{Invalid Parameter}\r\nThe specified information class is not a valid information class "
       "for the specified object.\r\n"},
      {0xC0000004,
       "The specified information record length does not match the length required for the "
       "specified information class.\r\n"},
      {0xC0000005,
       "The instruction at 0x%08lx referenced memory at 0x%08lx. The memory could not be %s.\r\n"},
      {0xC0000008, "An invalid HANDLE was specified.\r\n"},
      {0xC000000D, "An invalid parameter was passed to a service or function.\r\n"},
      {0xC000000F, "{File Not Found}\r\nThe file %hs does not exist.\r\n"},
      {0xC0000010, "The specified request is not a valid operation for the target device.\r\n"},
      {0xC0000011,
       "The end-of-file marker has been reached. There is no valid data in the file beyond this "
       "marker.\r\n"},
      {0xC0000017,
       "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to "
       "complete the specified operation.\r\n"},
      {0xC0000022,
       "{Access Denied}\r\nA process has requested access to an object, but has not been granted "
       "those access rights.\r\n"},
      {0xC0000023,
       "{Buffer Too Small}\r\nThe buffer is too small to contain the entry. No information has "
       "been written to the buffer.\r\n"},
      {0xC0000024,
       "{Wrong Type}\r\nThere is a mismatch between the type of object that is required by the "
       "requested operation and the type of object that is specified in the request.\r\n"},
      {0xC0000033, "Object Name invalid.\r\n"},
      {0xC0000034, "Object Name not found.\r\n"},
      {0xC0000035, "Object Name already exists.\r\n"},
      {0xC000003A, "{Path Not Found}\r\nThe path %hs does not exist.\r\n"},
      {0xC0000043, "A file cannot be opened because the share access flags are incompatible.\r\n"},
      {0xC0000056,
       "A non close operation has been requested of a file object with a delete pending.\r\n"},
      {0xC0000061, "A required privilege is not held by the client.\r\n"},
      {0xC000007F, "{Disk Full}\r\nThere is not enough space on the disk.\r\n"},
      {0xC000009A, "Insufficient system resources exist to complete the API.\r\n"},
      {0xC00000BA,
       "The file that was specified as a target is a directory and the caller specified that it "
       "could be anything but a directory.\r\n"},
      {0xC00000BB, "The request is not supported.\r\n"},
      {0xC0000103, "A requested opened file is not a directory.\r\n"},
      {0xC000010A, "An attempt was made to access an exiting process.\r\n"},
      {0xC0000120, "The I/O request was canceled.\r\n"},
      {0xC0000225, "The object was not found.\r\n"},
      {0xC0000906,
       "Operation did not complete successfully because the file contains a virus or potentially "
       "unwanted software.\r\n"},
  };
  return *table;
}

// Finds the text for an id and returns false when no selected table has it. A miss in the module's
// table is not final: control falls through to the system table if FORMAT_MESSAGE_FROM_SYSTEM is
// set as well.
bool LookUp(DWORD flags, const void* source, DWORD message_id, std::string* text) {
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    const WString module = ModuleNameOf(const_cast<void*>(source));
    // The names are compared exactly, so a further module needs its own branch here, spelled as
    // ModuleNameOf returns it.
    if (module == u"ntdll.dll") {
      if (NtStatusMessageText(static_cast<NTSTATUS>(message_id), text)) return true;
    } else if (module == u"kernel32.dll" || module == u"kernelbase.dll") {
      if (SystemMessageText(message_id, text)) return true;
    } else if (module == u"msobjs.dll") {
      if (SecurityAuditMessageText(message_id, text)) return true;
    }
  }
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) return SystemMessageText(message_id, text);
  return false;
}

}  // namespace

// A null `text` turns the call into a plain test of whether the status is known. On a miss `*text`
// keeps its old content.
bool NtStatusMessageText(NTSTATUS status, std::string* text) {
  const auto& table = NtStatusTable();
  // The cast matches the key type, so an error status with its top bit set, such as 0xC0000005, is
  // found by its bit pattern.
  auto it = table.find(static_cast<uint32_t>(status));
  if (it == table.end()) return false;
  if (text != nullptr) *text = it->second;
  return true;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char16_t* buffer, DWORD size, void* /*arguments*/) {
  // This check comes before the source is examined, so it also applies to caller-supplied strings,
  // and a refused language is reported ahead of a null source.
  if (language_id != 0 && language_id != 0x409 && language_id != 0x809 && language_id != 0x400) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  WString text;
  // A string source takes precedence over the table flags, and the message id then plays no part.
  // The string is read up to its terminator, so it must have one.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = static_cast<const char16_t*>(source);
  } else {
    std::string narrow;
    // With neither table flag set LookUp finds nothing, so that case ends in the same error as an
    // unknown id.
    if (!LookUp(flags, source, message_id, &narrow)) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    text = Utf8ToUtf16(narrow);
  }
  // Tested after the lookup, so an unknown id with a null buffer reports ERROR_MR_MID_NOT_FOUND.
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Here `buffer` is the address of the caller's pointer, hence the cast below. The pointer is
  // written only once the block is filled; if allocation fails it is left as it was. The block
  // then belongs to the caller.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* block =
        static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // The extra unit is the terminator, which the returned count leaves out: "STATUS_SUCCESS\r\n"
    // has 16 characters, so 17 units are copied and 16 is returned.
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    *reinterpret_cast<char16_t**>(buffer) = block;
    return static_cast<DWORD>(text.size());
  }
  // The terminator must fit too: a text of 16 characters needs a `size` of at least 17. Nothing is
  // written when it does not fit, not even a shortened text.
  if (text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(text.size());
}

}  // namespace winemu
