// Fuzz target of the security-descriptor text (SDDL) of the Windows layer:
// the input is the text. A text that reads is checked the way the
// descriptor store relies on it: the text the formatter makes of the
// descriptor reads back to the same descriptor and formats to the same
// text, and the descriptor's self-relative bytes read back to it too. The
// UTF-16 entry point must agree with the text one, and every SID text
// that reads must format to a text that reads to the same SID.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "winemu/base/utf_codec.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"

namespace {

using tkfuzz::Check;

// Two descriptors are the same when all but their derived control bits
// (self-relative, and the presence of each ACL, which the ACLs say) are.
bool Same(winemu::SecurityModel a, winemu::SecurityModel b) {
  const winemu::WORD derived =
      winemu::SE_SELF_RELATIVE | winemu::SE_DACL_PRESENT | winemu::SE_SACL_PRESENT;
  a.control &= static_cast<winemu::WORD>(~derived);
  b.control &= static_cast<winemu::WORD>(~derived);
  return a == b;
}

void CheckSid(std::string_view text) {
  std::vector<winemu::BYTE> sid;
  if (!winemu::SidFromString(text, &sid)) return;
  const std::string again = winemu::SidToString(sid.data());
  std::vector<winemu::BYTE> reread;
  Check(winemu::SidFromString(again, &reread));
  Check(reread == sid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSid(text);

  winemu::SecurityModel model;
  const winemu::DWORD read = winemu::SddlToModel(text, &model);

  // The UTF-16 entry point reads what the text one reads (a text with a
  // zero in it ends there for it, so only texts without one are compared).
  if (text.find('\0') == std::string_view::npos && winemu::IsValidUtf8(text)) {
    const std::u16string wide = winemu::Utf8ToUtf16(text);
    winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
    winemu::DWORD descriptor_size = 0;
    const bool converted = winemu::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        wide.c_str(), winemu::SDDL_REVISION_1, &descriptor, &descriptor_size);
    Check(converted == (read == winemu::ERROR_SUCCESS));
    if (converted) {
      winemu::SecurityModel from_binary;
      Check(winemu::ModelFromDescriptor(descriptor, &from_binary));
      Check(Same(from_binary, model));
      char16_t* formatted = nullptr;
      winemu::DWORD length = 0;
      Check(winemu::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, winemu::SDDL_REVISION_1, winemu::kAllSddlParts, &formatted, &length));
      Check(std::u16string(formatted, length) ==
            winemu::Utf8ToUtf16(winemu::ModelToSddl(model, winemu::kAllSddlParts)));
      winemu::LocalFree(formatted);
      winemu::LocalFree(descriptor);
    }
  }
  if (read != winemu::ERROR_SUCCESS) return 0;

  const std::string formatted = winemu::ModelToSddl(model, winemu::kAllSddlParts);
  winemu::SecurityModel again;
  Check(winemu::SddlToModel(formatted, &again) == winemu::ERROR_SUCCESS);
  Check(Same(again, model));
  Check(winemu::ModelToSddl(again, winemu::kAllSddlParts) == formatted);

  const std::vector<winemu::BYTE> bytes = winemu::ModelToSelfRelative(model);
  winemu::SecurityModel from_bytes;
  Check(winemu::ModelFromDescriptor(bytes.data(), &from_bytes));
  Check(Same(from_bytes, model));
  return 0;
}
