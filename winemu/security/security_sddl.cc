#include "winemu/security/security_sddl.h"

#include <cstdio>
#include <cstring>

#include "winemu/base/hex_digit.h"

namespace winemu {
namespace {

struct SidAlias {
  const char* alias;
  const char* sid;
};
constexpr SidAlias kSidAliases[] = {
    {"AN", "S-1-5-7"},      {"AU", "S-1-5-11"},    {"BA", "S-1-5-32-544"}, {"BG", "S-1-5-32-546"},
    {"BU", "S-1-5-32-545"}, {"CG", "S-1-3-1"},     {"CO", "S-1-3-0"},      {"IU", "S-1-5-4"},
    {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},    {"NU", "S-1-5-2"},      {"OW", "S-1-3-4"},
    {"PS", "S-1-5-10"},     {"RC", "S-1-5-12"},    {"SU", "S-1-5-6"},      {"SY", "S-1-5-18"},
    {"WD", "S-1-1-0"},      {"LW", "S-1-16-4096"}, {"ME", "S-1-16-8192"},  {"HI", "S-1-16-12288"},
    {"SI", "S-1-16-16384"},
};

struct RightName {
  const char* name;
  ACCESS_MASK mask;
};
// Exact aliases, tried first when formatting.
constexpr RightName kExactRights[] = {
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
};
// Letters that decompose a mask, in output order.
constexpr RightName kLetterRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100}, {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000},
    {"WO", 0x00080000},
};
// Names only read (they share a value with another name).
constexpr RightName kReadOnlyRights[] = {
    {"KX", 0x00020019},
    {"NR", 0x1},
    {"NW", 0x2},
    {"NX", 0x4},
};

struct FlagName {
  const char* name;
  BYTE flag;
};
constexpr FlagName kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE},
    {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

struct TypeName {
  const char* name;
  BYTE type;
};
constexpr TypeName kAceTypes[] = {
    {"A", ACCESS_ALLOWED_ACE_TYPE},
    {"D", ACCESS_DENIED_ACE_TYPE},
    {"AU", SYSTEM_AUDIT_ACE_TYPE},
    {"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
    {"TL", SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE},
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

DWORD ParseSid(std::string_view text, std::vector<BYTE>* sid) {
  if (text.size() == 2) {
    const std::string upper = Upper(text);
    for (const auto& alias : kSidAliases) {
      if (upper == alias.alias) {
        SidFromString(alias.sid, sid);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NONE_MAPPED;
  }
  return SidFromString(text, sid) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::string FormatSid(const std::vector<BYTE>& sid) {
  const std::string text = SidToString(sid.data());
  for (const auto& alias : kSidAliases) {
    if (text == alias.sid) return alias.alias;
  }
  return text;
}

bool ParseNumber(std::string_view text, ACCESS_MASK* mask) {
  uint64_t value = 0;
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int d = base == 16 ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) return false;
  }
  *mask = static_cast<ACCESS_MASK>(value);
  return true;
}

bool ParseRights(std::string_view text, ACCESS_MASK* mask) {
  if (text.empty()) {
    *mask = 0;
    return true;
  }
  if (text[0] >= '0' && text[0] <= '9') return ParseNumber(text, mask);
  if (text.size() % 2) return false;
  ACCESS_MASK out = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = Upper(text.substr(i, 2));
    bool found = false;
    for (const auto* table :
         {static_cast<const RightName*>(kExactRights), static_cast<const RightName*>(kLetterRights),
          static_cast<const RightName*>(kReadOnlyRights)}) {
      const size_t count = table == kExactRights    ? std::size(kExactRights)
                           : table == kLetterRights ? std::size(kLetterRights)
                                                    : std::size(kReadOnlyRights);
      for (size_t n = 0; n < count && !found; ++n) {
        if (pair == table[n].name) {
          out |= table[n].mask;
          found = true;
        }
      }
    }
    if (!found) return false;
  }
  *mask = out;
  return true;
}

std::string FormatRights(ACCESS_MASK mask) {
  for (const auto& r : kExactRights) {
    if (mask == r.mask) return r.name;
  }
  std::string letters;
  ACCESS_MASK covered = 0;
  for (const auto& r : kLetterRights) {
    if (mask & r.mask) {
      letters += r.name;
      covered |= r.mask;
    }
  }
  if (covered == mask && mask != 0) return letters;
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%x", mask);
  return hex;
}

// Parses "(type;flags;rights;guid;guid;sid)" starting at text[*pos] == '('.
DWORD ParseAce(std::string_view text, size_t* pos, SecurityAce* ace) {
  const size_t close = text.find(')', *pos);
  if (close == std::string_view::npos) return ERROR_INVALID_PARAMETER;
  std::string_view body = text.substr(*pos + 1, close - *pos - 1);
  *pos = close + 1;
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t semi = body.find(';', start);
    fields.push_back(
        body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() != 6) return ERROR_INVALID_PARAMETER;
  bool type_found = false;
  const std::string type = Upper(fields[0]);
  for (const auto& t : kAceTypes) {
    if (type == t.name) {
      ace->type = t.type;
      type_found = true;
    }
  }
  if (!type_found) return ERROR_INVALID_PARAMETER;
  ace->flags = 0;
  std::string_view flags = fields[1];
  if (flags.size() % 2) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < flags.size(); i += 2) {
    const std::string pair = Upper(flags.substr(i, 2));
    bool found = false;
    for (const auto& f : kAceFlags) {
      if (pair == f.name) {
        ace->flags |= f.flag;
        found = true;
      }
    }
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  if (!ParseRights(fields[2], &ace->mask)) return ERROR_INVALID_PARAMETER;
  if (!fields[3].empty() || !fields[4].empty()) return ERROR_INVALID_PARAMETER;
  return ParseSid(fields[5], &ace->sid);
}

// Parses the flags and ACEs of a "D:" or "S:" part up to the next part.
DWORD ParseAcl(std::string_view text, size_t* pos, SecurityAcl* acl, WORD* control, bool dacl) {
  acl->present = true;
  while (*pos < text.size() && text[*pos] != '(') {
    std::string_view rest = text.substr(*pos);
    if (rest.size() >= 2 && rest[1] == ':') break;  // the next part
    if (rest.substr(0, 17) == "NO_ACCESS_CONTROL") {
      acl->null_acl = true;
      *pos += 17;
    } else if (rest.substr(0, 2) == "AI") {
      *control |= dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
      *pos += 2;
    } else if (rest.substr(0, 2) == "AR") {
      *control |= dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
      *pos += 2;
    } else if (rest[0] == 'P') {
      *control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
      *pos += 1;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
  }
  while (*pos < text.size() && text[*pos] == '(') {
    if (acl->null_acl) return ERROR_INVALID_PARAMETER;
    SecurityAce ace;
    DWORD code = ParseAce(text, pos, &ace);
    if (code != ERROR_SUCCESS) return code;
    // A DACL holds allow and deny entries; a SACL the other kinds.
    const bool dacl_type =
        ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE;
    if (dacl != dacl_type) return ERROR_INVALID_PARAMETER;
    acl->aces.push_back(std::move(ace));
  }
  return ERROR_SUCCESS;
}

std::string FormatAces(const SecurityAcl& acl, WORD control, bool dacl,
                       SECURITY_INFORMATION information) {
  std::string out;
  if (control & (dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED)) out += "P";
  if (control & (dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ)) out += "AR";
  if (control & (dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED)) out += "AI";
  if (acl.null_acl) return out + "NO_ACCESS_CONTROL";
  for (const auto& ace : acl.aces) {
    if (!dacl) {
      const bool wanted = (ace.type == SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE &&
                           (information & PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) ||
                          (ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE &&
                           (information & LABEL_SECURITY_INFORMATION)) ||
                          (ace.type != SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE &&
                           ace.type != SYSTEM_MANDATORY_LABEL_ACE_TYPE &&
                           (information & SACL_SECURITY_INFORMATION));
      if (!wanted) continue;
    }
    const char* type = nullptr;
    for (const auto& t : kAceTypes) {
      if (t.type == ace.type) type = t.name;
    }
    if (type == nullptr) continue;  // a kind SDDL of this layer cannot name
    std::string flags;
    for (const auto& f : kAceFlags) {
      if (ace.flags & f.flag) flags += f.name;
    }
    out += "(" + std::string(type) + ";" + flags + ";" + FormatRights(ace.mask) + ";;;" +
           FormatSid(ace.sid) + ")";
  }
  return out;
}

}  // namespace

DWORD SddlToModel(std::string_view text, SecurityModel* model) {
  SecurityModel out;
  bool seen[4] = {false, false, false, false};
  size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 2 > text.size() || text[pos + 1] != ':') return ERROR_INVALID_PARAMETER;
    const char part = text[pos];
    pos += 2;
    const int index = part == 'O' ? 0 : part == 'G' ? 1 : part == 'D' ? 2 : part == 'S' ? 3 : -1;
    if (index < 0 || seen[index]) return ERROR_INVALID_PARAMETER;
    seen[index] = true;
    if (index < 2) {
      // A SID runs to the next "X:" part.
      size_t end = pos;
      while (end < text.size() &&
             !(end + 1 < text.size() && text[end + 1] == ':' &&
               (text[end] == 'G' || text[end] == 'D' || text[end] == 'S' || text[end] == 'O'))) {
        ++end;
      }
      DWORD code = ParseSid(text.substr(pos, end - pos), index == 0 ? &out.owner : &out.group);
      if (code != ERROR_SUCCESS) return code;
      pos = end;
    } else {
      DWORD code =
          ParseAcl(text, &pos, index == 2 ? &out.dacl : &out.sacl, &out.control, index == 2);
      if (code != ERROR_SUCCESS) return code;
    }
  }
  *model = std::move(out);
  return ERROR_SUCCESS;
}

std::string ModelToSddl(const SecurityModel& model, SECURITY_INFORMATION information) {
  std::string out;
  if ((information & OWNER_SECURITY_INFORMATION) && !model.owner.empty()) {
    out += "O:" + FormatSid(model.owner);
  }
  if ((information & GROUP_SECURITY_INFORMATION) && !model.group.empty()) {
    out += "G:" + FormatSid(model.group);
  }
  if ((information & DACL_SECURITY_INFORMATION) && model.dacl.present) {
    out += "D:" + FormatAces(model.dacl, model.control, true, information);
  }
  const SECURITY_INFORMATION sacl_bits = SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
                                         PROCESS_TRUST_LABEL_SECURITY_INFORMATION;
  if ((information & sacl_bits) && model.sacl.present) {
    std::string aces = FormatAces(model.sacl, model.control, false, information);
    if (!aces.empty() || (information & SACL_SECURITY_INFORMATION)) out += "S:" + aces;
  }
  return out;
}

bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          DWORD* size) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  SecurityModel model;
  const DWORD code = SddlToModel(Utf16ToUtf8(text), &model);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return false;
  }
  PSECURITY_DESCRIPTOR out = ModelToLocalDescriptor(model, size);
  if (out == nullptr) return false;
  *descriptor = out;
  return true;
}

bool ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION information,
                                                          char16_t** text, DWORD* length) {
  if (descriptor == nullptr || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  SecurityModel model;
  if (!ModelFromDescriptor(descriptor, &model)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  const WString wide = Utf8ToUtf16(ModelToSddl(model, information));
  auto* out = static_cast<char16_t*>(LocalAlloc(LPTR, (wide.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return false;
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  *text = out;
  if (length) *length = static_cast<DWORD>(wide.size());
  return true;
}

bool ConvertStringSidToSidW(const char16_t* text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<BYTE> bytes;
  if (ParseSid(Utf16ToUtf8(text), &bytes) != ERROR_SUCCESS) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (out == nullptr) return false;
  std::memcpy(out, bytes.data(), bytes.size());
  *sid = out;
  return true;
}

}  // namespace winemu
