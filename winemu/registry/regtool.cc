#include "winemu/registry/regtool.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winemu/base/event.h"
#include "winemu/base/hex_digit.h"
#include "winemu/registry/registry.h"

namespace winemu {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

struct TypeName {
  DWORD type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

std::string TypeText(DWORD type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return std::to_string(type);
}

bool ParseType(const std::string& text, DWORD* type) {
  for (const auto& t : kTypeNames) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != 0) return false;
  *type = static_cast<DWORD>(number);
  return true;
}

bool ParseNumber(const std::string& text, uint64_t* number) {
  char* end = nullptr;
  errno = 0;
  *number = std::strtoull(text.c_str(), &end, 0);
  return !text.empty() && *end == 0 && errno == 0 && text[0] != '-';
}

bool ParseHex(const std::vector<std::string>& args, std::string* bytes) {
  std::string digits;
  for (const auto& a : args) {
    for (char c : a) {
      if (c == ' ' || c == ',' || c == ':') continue;
      const int digit = HexDigitValue(c);
      if (digit < 0) return false;
      digits.push_back(static_cast<char>(digit));
    }
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<char>((digits[i] << 4) | digits[i + 1]));
  }
  return true;
}

bool ParseKey(const std::string& text, HKEY* root, WString* path) {
  const size_t slash = text.find('\\');
  const std::string head = text.substr(0, slash);
  struct RootName {
    const char* short_name;
    const char* long_name;
    HKEY key;
  };
  const RootName roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  for (const auto& r : roots) {
    if (strcasecmp(head.c_str(), r.short_name) == 0 || strcasecmp(head.c_str(), r.long_name) == 0) {
      *root = r.key;
      *path = slash == std::string::npos ? WString() : Utf8ToUtf16(text.substr(slash + 1));
      return true;
    }
  }
  return false;
}

WString ValueName(const std::string& text) {
  return text == "(Default)" ? WString() : Utf8ToUtf16(text);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

std::string DataText(DWORD type, const std::string& bytes) {
  WString units(bytes.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  char text[64];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      return Utf16ToUtf8(units.substr(0, units.find(u'\0')));
    case REG_MULTI_SZ: {
      std::string out;
      size_t start = 0;
      bool first = true;
      while (start < units.size()) {
        size_t end = units.find(u'\0', start);
        if (end == WString::npos) end = units.size();
        if (end == start) break;
        if (!first) out += "\\0";
        out += Utf16ToUtf8(units.substr(start, end - start));
        first = false;
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (bytes.size() == 4) {
        uint32_t n = 0;
        std::memcpy(&n, bytes.data(), 4);
        if (type == REG_DWORD_BIG_ENDIAN) n = __builtin_bswap32(n);
        std::snprintf(text, sizeof(text), "0x%08x (%u)", n, n);
        return text;
      }
      return Hex(bytes);
    case REG_QWORD:
      if (bytes.size() == 8) {
        uint64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        std::snprintf(text, sizeof(text), "0x%016" PRIx64 " (%" PRIu64 ")", n, n);
        return text;
      }
      return Hex(bytes);
    default:
      return Hex(bytes);
  }
}

int Fail(std::ostream& err, LSTATUS code) {
  std::string text;
  if (!SystemMessageText(code, &text)) text = "Unknown error.";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  err << "error " << code << ": " << text << "\n";
  return kExitFailed;
}

int Usage(std::ostream& err) {
  err << "usage: tarnvik-reg path | query KEY [VALUE] | list KEY | add KEY |\n"
         "       set KEY NAME TYPE [DATA...] | delete KEY [VALUE] |\n"
         "       watch KEY [--subtree] [--filter=N] [--timeout=MS]\n";
  return kExitUsage;
}

// Reads one value through RegQueryValueExW with the size query first.
LSTATUS ReadValue(HKEY key, const WString& name, DWORD* type, std::string* bytes) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  bytes->assign(size, '\0');
  rc = RegQueryValueExW(key, name.c_str(), nullptr, type, bytes->data(), &size);
  bytes->resize(size);
  return rc;
}

int Query(HKEY root, const WString& path, const std::vector<std::string>& rest, std::ostream& out,
          std::ostream& err) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Fail(err, rc);
  auto print = [&](const WString& name, DWORD type, const std::string& bytes) {
    out << (name.empty() ? "(Default)" : Utf16ToUtf8(name)) << "\t" << TypeText(type) << "\t"
        << DataText(type, bytes) << "\n";
  };
  if (!rest.empty()) {
    DWORD type = 0;
    std::string bytes;
    const WString name = ValueName(rest[0]);
    rc = ReadValue(key, name, &type, &bytes);
    if (rc == ERROR_SUCCESS) print(name, type, bytes);
  } else {
    DWORD max_name = 0;
    DWORD max_data = 0;
    rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &max_name, &max_data, nullptr, nullptr);
    for (DWORD i = 0; rc == ERROR_SUCCESS; ++i) {
      std::vector<char16_t> name(max_name + 1);
      std::string bytes(max_data, '\0');
      DWORD name_length = max_name + 1;
      DWORD size = max_data;
      DWORD type = 0;
      rc = RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type,
                         bytes.empty() ? nullptr : bytes.data(), &size);
      if (rc == ERROR_NO_MORE_ITEMS) {
        rc = ERROR_SUCCESS;
        break;
      }
      if (rc == ERROR_SUCCESS) {
        bytes.resize(size);
        print(WString(name.data(), name_length), type, bytes);
      }
    }
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : Fail(err, rc);
}

int List(HKEY root, const WString& path, std::ostream& out, std::ostream& err) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Fail(err, rc);
  for (DWORD i = 0;; ++i) {
    char16_t name[kMaxKeyNameLength + 1];
    DWORD length = kMaxKeyNameLength + 1;
    rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    out << Utf16ToUtf8(WStringView(name, length)) << "\n";
  }
  RegCloseKey(key);
  return rc == ERROR_NO_MORE_ITEMS ? 0 : Fail(err, rc);
}

int Set(HKEY root, const WString& path, const std::vector<std::string>& rest, std::ostream& err) {
  if (rest.size() < 2) return Usage(err);
  DWORD type = 0;
  if (!ParseType(rest[1], &type)) return Usage(err);
  const std::vector<std::string> data_args(rest.begin() + 2, rest.end());
  std::string bytes;
  auto append_text = [&](const std::string& text) {
    const WString units = Utf8ToUtf16(text) + u'\0';
    bytes.append(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  };
  uint64_t number = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      if (data_args.size() != 1) return Usage(err);
      append_text(data_args[0]);
      break;
    case REG_MULTI_SZ:
      for (const auto& a : data_args) append_text(a);
      bytes.append(2, '\0');
      break;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      if (data_args.size() != 1 || !ParseNumber(data_args[0], &number) || number > UINT32_MAX) {
        return Usage(err);
      }
      uint32_t n = static_cast<uint32_t>(number);
      if (type == REG_DWORD_BIG_ENDIAN) n = __builtin_bswap32(n);
      bytes.assign(reinterpret_cast<const char*>(&n), 4);
      break;
    }
    case REG_QWORD:
      if (data_args.size() != 1 || !ParseNumber(data_args[0], &number)) return Usage(err);
      bytes.assign(reinterpret_cast<const char*>(&number), 8);
      break;
    default:
      if (!ParseHex(data_args, &bytes)) return Usage(err);
      break;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(err, rc);
  const WString name = ValueName(rest[0]);
  rc = RegSetValueExW(key, name.c_str(), 0, type, bytes.empty() ? nullptr : bytes.data(),
                      static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : Fail(err, rc);
}

int Delete(HKEY root, const WString& path, const std::vector<std::string>& rest,
           std::ostream& err) {
  LSTATUS rc;
  if (!rest.empty()) {
    HKEY key = nullptr;
    rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return Fail(err, rc);
    const WString name = ValueName(rest[0]);
    rc = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  } else {
    if (path.empty()) return Usage(err);
    rc = RegDeleteTreeW(root, path.c_str());
  }
  return rc == ERROR_SUCCESS ? 0 : Fail(err, rc);
}

int Watch(HKEY root, const WString& path, const std::vector<std::string>& rest, std::ostream& out,
          std::ostream& err) {
  bool subtree = false;
  DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
  DWORD timeout = INFINITE;
  for (const auto& option : rest) {
    uint64_t number = 0;
    if (option == "--subtree") {
      subtree = true;
    } else if (option.rfind("--filter=", 0) == 0 && ParseNumber(option.substr(9), &number)) {
      filter = static_cast<DWORD>(number);
    } else if (option.rfind("--timeout=", 0) == 0 && ParseNumber(option.substr(10), &number)) {
      timeout = static_cast<DWORD>(number);
    } else {
      return Usage(err);
    }
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_NOTIFY, &key);
  if (rc != ERROR_SUCCESS) return Fail(err, rc);
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  rc = RegNotifyChangeKeyValue(key, subtree, filter, event, true);
  int result = 0;
  if (rc != ERROR_SUCCESS) {
    result = Fail(err, rc);
  } else {
    out << "armed" << std::endl;
    if (WaitForSingleObject(event, timeout) == WAIT_OBJECT_0) {
      out << "changed" << std::endl;
    } else {
      err << "timed out\n";
      result = kExitTimeout;
    }
  }
  RegCloseKey(key);
  CloseHandle(event);
  return result;
}

}  // namespace

int RegToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) return Usage(err);
  const std::string command = argv[1];
  if (command == "path") {
    out << RegistryDatabasePath() << "\n";
    return 0;
  }
  if (argc < 3) return Usage(err);
  HKEY root = nullptr;
  WString path;
  if (!ParseKey(argv[2], &root, &path)) return Usage(err);
  const std::vector<std::string> rest(argv + 3, argv + argc);
  if (command == "query") return Query(root, path, rest, out, err);
  if (command == "list") return List(root, path, out, err);
  if (command == "set") return Set(root, path, rest, err);
  if (command == "delete") return Delete(root, path, rest, err);
  if (command == "watch") return Watch(root, path, rest, out, err);
  if (command == "add") {
    HKEY key = nullptr;
    const LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(err, rc);
    RegCloseKey(key);
    return 0;
  }
  return Usage(err);
}

}  // namespace winemu
