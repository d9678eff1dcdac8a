#include "foundation/http/proxy.h"

#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "platform/regex/regex.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// The environment variables, in the order they are consulted.
constexpr const char* kEnvironmentNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                             "http_proxy"};

// A proxy on the local host is never used: these patterns (with or without a
// scheme, credentials and port) clear the environment proxy.
constexpr const char* kLocalhostPatterns[] = {
    "([a-z]+5?:\\/\\/)?localhost",
    "([a-z]+5?:\\/\\/)?localhost:\\d+",
    "([a-z]+5?:\\/\\/)?.*:.*@localhost",
    "([a-z]+5?:\\/\\/)?.*:.*@localhost:\\d+",
};

struct SchemePort {
  const char* scheme;
  const char* port;
};
constexpr SchemePort kSchemes[] = {
    {"http://", ":80"},
    {"https://", ":443"},
    {"socks5://", ":1080"},
    {"socks5h://", ":1080"},
};

// The entries' names (serialised state, lookup overrides) and description
// labels, by EntryId.
constexpr const char* kEntryNames[Proxy::kEntryCount] = {"adv_global", "adv_user", "maristo",
                                                         "output",     "system",   "none"};
constexpr const char* kEntryLabels[Proxy::kEntryCount - 1] = {"Global manifest override",
                                                              "User manifest override", "Maristo",
                                                              "Output", "Vodazere environment"};
constexpr size_t kLabelWidth = 24;

const SchemePort* FindScheme(std::string_view text) {
  for (const SchemePort& entry : kSchemes) {
    if (text.starts_with(entry.scheme)) return &entry;
  }
  return nullptr;
}

void Trace(NimboStatus status) { TK_TRACE_SET(status); }

}  // namespace

// ---- Construction -------------------------------------------------------------

Proxy& Proxy::Instance() {
  static Proxy instance;
  return instance;
}

Proxy::Proxy() {
  entries_[kEntryEnvironment] = ProxyEntry(ReadEnvironmentProxy(), false);
  entries_[kEntryNoProxy] = ProxyEntry(std::string(), false);
  entries_[kEntryNoProxy].valid = true;
  SetDefaultTableLocked();
  ClearSelectionsLocked();
}

void Proxy::SetDefaultTableLocked() {
  constexpr EntryId x = kEntryNone;  // an empty position
  table_ = {{
      {kEntryNoProxy, x, x, x, x, x, x},
      {kEntryMaristo, kEntryEnvironment, kEntryNoProxy, x, x, x, x},
      {kEntryOutput, kEntryEnvironment, kEntryNoProxy, x, x, x, x},
      {kEntryGlobalOverride, kEntryEnvironment, kEntryMaristo, kEntryOutput, kEntryUserOverride,
       kEntryNoProxy, x},
      {kEntryUserOverride, kEntryMaristo, kEntryEnvironment, kEntryNoProxy, x, x, x},
      {x, kEntryEnvironment, kEntryMaristo, kEntryOutput, kEntryGlobalOverride, kEntryUserOverride,
       kEntryNoProxy},
      {x, kEntryEnvironment, kEntryMaristo, kEntryOutput, kEntryGlobalOverride, kEntryUserOverride,
       kEntryNoProxy},
  }};
}

void Proxy::ClearSelectionsLocked() {
  current_.fill(kEntryNone);
  position_.fill(0);
}

// ---- Address texts ------------------------------------------------------------

std::string Proxy::ReadEnvironmentProxy() {
  std::string text;
  const char* variable = nullptr;
  for (const char* name : kEnvironmentNames) {
    WString value;
    if (winemu::GetEnvironmentVariableW(winemu::Utf8ToUtf16(name), &value)) {
      text = winemu::Utf16ToUtf8(value);
      variable = name;
      break;
    }
  }
  if (variable == nullptr) {
    TK_LOG(kLogDebug, "No proxy configured");
    return std::string();
  }
  TK_LOG(kLogDebug, "Read proxy %s via %s", MaskCredentials(text).c_str(), variable);

  for (const char* pattern : kLocalhostPatterns) {
    if (Regex::IsFullMatch(text.c_str(), pattern)) {
      text.clear();
      break;
    }
  }
  if (text.empty()) {
    TK_LOG(kLogDebug, "Disabled proxy due to localhost special case");
  }
  std::string out;
  AddDefaultPort(text, out);
  return out;
}

void Proxy::AddDefaultPort(const std::string& in, std::string& out) {
  out = in;
  if (out.empty()) return;
  if (FindScheme(out) == nullptr) out.insert(0, "http://");
  if (Regex::IsFullMatch(out.c_str(), "^.*:\\d+$")) return;

  const SchemePort* scheme = FindScheme(out);
  if (scheme == nullptr) {
    TK_LOG(kLogWarning, "Failed to add protocol specific default port to proxy %s",
           MaskCredentials(out).c_str());
    return;
  }
  TK_LOG(kLogDebug, "No port set for proxy %s, adding the protocol specific port",
         MaskCredentials(out).c_str());
  out.append(scheme->port);
}

std::string Proxy::MaskCredentials(std::string_view url) {
  const size_t separator = url.find("://");
  const size_t authority = separator == std::string_view::npos ? 0 : separator + 3;
  // The last '@' ends the credentials: a password may itself hold '@', and
  // masking too much is better than showing part of a password.
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string masked(url.substr(0, authority));
  masked.append("***");
  masked.append(url.substr(at));
  return masked;
}

// ---- Selection ----------------------------------------------------------------

bool Proxy::SelectNextLocked(size_t kind) {
  const bool has_choice = current_[kind] != kEntryNone;
  // The head of a row, once chosen, is never left.
  if (has_choice && position_[kind] == 0) return false;

  const Row& row = table_[kind];
  const size_t start = has_choice ? position_[kind] : 0;
  for (size_t position = start; position < kRowLength; ++position) {
    if (has_choice && position == position_[kind]) continue;
    const EntryId id = row[position];
    if (id == kEntryNone) continue;
    const ProxyEntry& entry = entries_[static_cast<size_t>(id)];
    if (entry.valid && (position == 0 || !entry.disabled)) {
      current_[kind] = id;
      position_[kind] = position;
      return true;
    }
  }

  // Used up: the kind stays on the row's first valid entry (disabled or
  // not), or connects directly when the row has none.
  position_[kind] = kRowLength;
  current_[kind] = kEntryNoProxy;
  for (const EntryId id : row) {
    if (id != kEntryNone && entries_[static_cast<size_t>(id)].valid) {
      current_[kind] = id;
      break;
    }
  }
  return false;
}

bool Proxy::SelectNext(uint64_t kind) {
  Mutex::LockGuard hold(lock_);
  return SelectNextLocked(kind < kProxyKindCount ? static_cast<size_t>(kind) : 0);
}

std::string Proxy::GetCurrentProxy(uint64_t kind) {
  if (kind >= kProxyKindCount) {
    Trace(kStatusOutOfRange);
    return std::string();
  }
  Mutex::LockGuard hold(lock_);
  const size_t index = static_cast<size_t>(kind);
  if (current_[index] == kEntryNone) (void)SelectNextLocked(index);
  const ProxyEntry& entry = entries_[static_cast<size_t>(current_[index])];
  return entry.disabled ? std::string() : entry.url;
}

void Proxy::Reset(uint64_t kind) {
  if (kind >= kProxyKindCount) {
    Trace(kStatusOutOfRange);
    return;
  }
  Mutex::LockGuard hold(lock_);
  const size_t index = static_cast<size_t>(kind);
  current_[index] = kEntryNone;
  position_[index] = 0;
  if (test_mode_) {
    TK_LOG(kLogInfo, "Proxy enumeration for test output");
    return;
  }
  (void)SelectNextLocked(index);
}

void Proxy::ClearSelections() {
  Mutex::LockGuard hold(lock_);
  ClearSelectionsLocked();
}

// ---- Configuration ------------------------------------------------------------

void Proxy::SetSource(int source, std::string url, bool disabled) {
  EntryId id = kEntryNone;
  switch (source) {
    case kSourceMaristo:
      id = kEntryMaristo;
      break;
    case kSourceOutput:
      id = kEntryOutput;
      break;
    case kSourceGlobalOverride:
      id = kEntryGlobalOverride;
      break;
    case kSourceUserOverride:
      id = kEntryUserOverride;
      break;
    default:
      Trace(kStatusUnexpectedFailure);
      return;
  }
  Mutex::LockGuard hold(lock_);
  entries_[static_cast<size_t>(id)] = ProxyEntry(std::move(url), disabled);
  ClearSelectionsLocked();
}

void Proxy::ResetLookupTable() {
  Mutex::LockGuard hold(lock_);
  SetDefaultTableLocked();
  ClearSelectionsLocked();
}

void Proxy::SetLookupTableOverride(uint64_t kind, const std::vector<std::string>& names) {
  if (kind >= kProxyKindCount) {
    TK_LOG(kLogError, "SetLookupTableOverride: invalid config type %zu", static_cast<size_t>(kind));
    return;
  }
  Mutex::LockGuard hold(lock_);
  Row& row = table_[static_cast<size_t>(kind)];
  row.fill(kEntryNone);
  for (size_t position = 0; position < names.size() && position < kRowLength; ++position) {
    const std::string& name = names[position];
    bool known = false;
    for (size_t id = 0; id < kEntryCount; ++id) {
      if (name == kEntryNames[id]) {
        row[position] = static_cast<EntryId>(id);
        known = true;
        break;
      }
    }
    if (!known) {
      TK_LOG(kLogError, "SetLookupTableOverride: unknown source '%s'", name.c_str());
    }
  }
  ClearSelectionsLocked();
}

// ---- Description and state ----------------------------------------------------

std::vector<std::string> Proxy::DescribeSources() {
  Mutex::LockGuard hold(lock_);
  std::vector<std::string> lines;
  for (size_t id = 0; id < kEntryCount - 1; ++id) {
    const ProxyEntry& entry = entries_[id];
    std::string label = kEntryLabels[id];
    if (label.size() < kLabelWidth) label.append(kLabelWidth - label.size(), ' ');
    std::string state = entry.disabled ? std::string("proxy disabled")
                        : entry.valid  ? MaskCredentials(entry.url)
                                       : std::string("proxy not set");
    lines.push_back(label + ": " + state);
  }
  return lines;
}

std::string Proxy::Serialize() {
  Mutex::LockGuard hold(lock_);
  Quorvel::QuorvelMap state;
  for (size_t id = 0; id < kEntryCount - 1; ++id) {
    const ProxyEntry& entry = entries_[id];
    Quorvel::QuorvelMap fields;
    (void)fields.SetString("url", entry.url);
    (void)fields.SetBool("disabled", entry.disabled);
    (void)fields.SetBool("valid", entry.valid);
    const std::string json = fields.ToJsonString();
    std::string encoded;
    if (StringLib::Base64Encode(json.data(), json.size(), encoded) != kStatusSuccess) {
      Trace(kStatusUnexpectedFailure);
      continue;
    }
    (void)state.SetStringMoved(kEntryNames[id], std::move(encoded));
  }
  const std::string json = state.ToJsonString();
  std::string encoded;
  if (StringLib::Base64Encode(json.data(), json.size(), encoded) != kStatusSuccess) {
    Trace(kStatusUnexpectedFailure);
    return std::string();
  }
  return encoded;
}

NimboStatus Proxy::Deserialize(const std::string& text) {
  std::string json;
  NimboStatus status = StringLib::Base64DecodeString(text, json);
  Quorvel::QuorvelMap state;
  if (status == kStatusSuccess) status = state.FromJson(json, 0);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }

  Mutex::LockGuard hold(lock_);
  for (size_t id = 0; id < kEntryCount - 1; ++id) {
    std::string encoded;
    std::string entry_json;
    Quorvel::QuorvelMap fields;
    status = state.GetString(kEntryNames[id], encoded);
    if (status == kStatusSuccess) status = StringLib::Base64DecodeString(encoded, entry_json);
    if (status == kStatusSuccess) status = fields.FromJson(entry_json, 0);
    if (status != kStatusSuccess) {
      Trace(status);
      continue;
    }
    ProxyEntry& entry = entries_[id];
    std::string url;
    status = fields.GetString("url", url);
    if (status == kStatusSuccess) {
      entry.url = std::move(url);
    } else {
      Trace(status);
    }
    bool flag = false;
    status = fields.GetBool("disabled", flag);
    if (status == kStatusSuccess) {
      entry.disabled = flag;
    } else {
      Trace(status);
    }
    status = fields.GetBool("valid", flag);
    if (status == kStatusSuccess) {
      entry.valid = flag;
    } else {
      Trace(status);
    }
  }
  return kStatusSuccess;
}

bool Proxy::IsTestMode() {
  Mutex::LockGuard hold(lock_);
  return test_mode_;
}

ProxyEntry Proxy::GetEntry(EntryId id) {
  Mutex::LockGuard hold(lock_);
  if (id < 0 || static_cast<size_t>(id) >= kEntryCount) return ProxyEntry();
  return entries_[static_cast<size_t>(id)];
}

// ---- Test mode ----------------------------------------------------------------

Proxy::TestOverride::TestOverride(const std::string& serialized_state) {
  Proxy& proxy = Instance();
  (void)proxy.Deserialize(serialized_state);
  Mutex::LockGuard hold(proxy.lock_);
  proxy.ClearSelectionsLocked();
  proxy.test_mode_ = true;
}

Proxy::TestOverride::~TestOverride() {
  Proxy& proxy = Instance();
  Mutex::LockGuard hold(proxy.lock_);
  proxy.test_mode_ = false;
  proxy.ClearSelectionsLocked();
}
