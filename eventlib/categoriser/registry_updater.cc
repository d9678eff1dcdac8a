// The categorising operation of registry records: the common fields, the
// value's type name and data in common-schema form, and the key path
// rewritten from the kernel's object-manager prefix to the hive's name.
#include <cstdint>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/categoriser/updater_steps.h"
#include "winemu/base/string_mapping.h"

namespace EventUpdater {

using internal::AddTypeAndAction;
using internal::DefaultOutcome;
using internal::TraceUnexpected;

namespace {

constexpr const char* kTypeNames[] = {
    "REG_NONE",
    "REG_SZ",
    "REG_EXPAND_SZ",
    "REG_BINARY",
    "REG_DWORD",
    "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",
    "REG_MULTI_SZ",
    "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};

constexpr internal::TypeAction kRegistryRows[] = {
    {"creation", "creation"}, {"change", "modification"}, {"deletion", "deletion"},
    {"access", "query"},      {"access", "save"},
};

char16_t UpperUnit(char16_t unit) {
  if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - u'a' + u'A');
  if (unit < 0x100) return unit;
  char16_t mapped = unit;
  if (winemu::LCMapStringEx(winemu::LOCALE_NAME_INVARIANT, winemu::LCMAP_UPPERCASE, &unit, 1,
                            &mapped, 1, nullptr, nullptr, 0) != 1) {
    return unit;
  }
  return mapped;
}

void StoreData(RegistryEvent& event, uint64_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
      if (event.HasBytesWrittenString()) {
        WString text = event.GetBytesWrittenString();
        if (!text.empty()) event.SetRegistryDataStringsAtMove(0, std::move(text));
      }
      break;
    case 3:
      if (event.HasBytesWritten()) {
        const Buffer bytes = event.GetBytesWritten();
        std::string encoded;
        // Encoding no bytes succeeds with an empty text.
        if (bytes.Size() == 0 ||
            StringLib::Base64Encode(bytes.Data(), bytes.Size(), encoded) == kStatusSuccess) {
          event.SetRegistryDataBytes(encoded);
        }
      }
      break;
    case 4:
    case 5:
      if (event.HasBytesWritten32()) {
        WString text;
        // Signed, and no byte swap for the big-endian type.
        if (StringLib::FormatWide(text, u"%d", static_cast<int32_t>(event.GetBytesWritten32())) ==
            kStatusSuccess) {
          event.SetRegistryDataStringsAtMove(0, std::move(text));
        }
      }
      break;
    case 11:
      if (event.HasBytesWritten64()) {
        WString text;
        if (StringLib::FormatWide(text, u"%lld",
                                  static_cast<long long>(event.GetBytesWritten64())) ==
            kStatusSuccess) {
          event.SetRegistryDataStringsAtMove(0, std::move(text));
        }
      }
      break;
    case 7:
      if (event.HasBytesWrittenStringList()) {
        std::vector<WString> list = event.GetBytesWrittenStringList();
        for (size_t i = 0; i < list.size(); ++i) {
          event.SetRegistryDataStringsAtMove(i, std::move(list[i]));
        }
      }
      break;
    default:
      break;
  }
}

void RewriteKeyPath(RegistryEvent& event) {
  if (!event.HasKeyPath()) return;
  const WString path = event.GetKeyPath();
  WString rest = path;
  const char* hive = nullptr;
  size_t prefix = 0;
  if (StartsWithNoCase(path, MachineHivePrefix)) {
    hive = "HKLM";
    prefix = MachineHivePrefix.size();
  } else if (StartsWithNoCase(path, UserHivePrefix)) {
    hive = "HKEY_USERS";
    prefix = UserHivePrefix.size();
  } else if (StartsWithNoCase(path, ApplicationHivePrefix)) {
    hive = "APPLICATION_HIVE";
    prefix = ApplicationHivePrefix.size();
  }
  if (hive == nullptr) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown Registry path: [%S]", path.c_str());
  } else {
    WString name;
    for (const char* c = hive; *c != '\0'; ++c) name.push_back(static_cast<char16_t>(*c));
    event.SetRegistryHiveMove(std::move(name));
    rest.erase(0, prefix);
    WString rewritten = event.GetRegistryHive();
    rewritten.push_back(u'\\');
    rewritten.append(rest);
    event.SetKeyPathMove(std::move(rewritten));
  }
  if (rest.empty()) return;
  const size_t slash = rest.rfind(u'\\');
  if (slash == WString::npos) return;
  event.SetRegistryKey(rest.substr(0, slash));
  event.SetRegistryValue(rest.substr(slash + 1));
}

}  // namespace

bool StartsWithNoCase(const WString& text, const WString& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (UpperUnit(text[i]) != UpperUnit(prefix[i])) return false;
  }
  return true;
}

void UpdateRegistryEvent(RegistryEvent* event) {
  if (event == nullptr) return TraceUnexpected();
  event->InsertEventCategoryAt("registry", 0);
  event->SetEventDocType(kDocTypeRegistry);
  event->SetEventMessageMove("Vodazere registry event");
  DefaultOutcome(*event, "unknown");
  if (event->HasKeyType()) {
    const uint64_t type = event->GetKeyType();
    if (type < std::size(kTypeNames)) {
      event->SetRegistryDataTypeMove(kTypeNames[type]);
      StoreData(*event, type);
    }
  }
  RewriteKeyPath(*event);
  if (!event->HasOpcode()) return;
  const int32_t opcode = event->GetOpcode();
  if (opcode < 0 || opcode >= static_cast<int32_t>(std::size(kRegistryRows))) {
    TK_UNIT_LOG(kUnit, kLogError, "Invalid Registry Event opcode: [%d]", opcode);
    return TraceUnexpected();
  }
  AddTypeAndAction(*event, kRegistryRows[opcode].type, kRegistryRows[opcode].action);
}

}  // namespace EventUpdater
