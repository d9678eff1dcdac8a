// Member names of acquired files: escaping, shortening and the allocator.
#include "responseactions/getfile/zip_names.h"

#include "platform/hashing/platform_hash.h"
#include "responseactions/transaction.h"

namespace ResponseActions::GetFile {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Shortened components: the kept units, then "%~" and 16 digest digits.
constexpr size_t kShortenedKeep = 237;
constexpr size_t kDigestDigits = 16;
constexpr size_t kMaxComponentOut = 255;
constexpr size_t kMaxExtensionBytes = 127;

// The length of the well-formed UTF-8 sequence at `at` (lead byte 0x80 or
// above), 0 when it is malformed.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  return length;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void AppendEscaped(std::string& out, uint8_t byte) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

bool IsRefusedCharacter(uint8_t byte) {
  switch (byte) {
    case '"':
    case '%':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return byte < 0x20 || byte == 0x7F;
  }
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string EscapeZipComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size() + 8);
  size_t at = 0;
  if (!component.empty() && IsReservedDeviceName(std::string(component))) {
    AppendEscaped(out, static_cast<uint8_t>(component[0]));
    at = 1;
  }
  while (at < component.size()) {
    const auto byte = static_cast<uint8_t>(component[at]);
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceLength(component, at);
      if (length == 0) {
        AppendEscaped(out, byte);
        ++at;
      } else {
        out.append(component.substr(at, length));
        at += length;
      }
      continue;
    }
    const bool last = at + 1 == component.size();
    if (IsRefusedCharacter(byte) || (last && (byte == '.' || byte == ' '))) {
      AppendEscaped(out, byte);
    } else {
      out.push_back(static_cast<char>(byte));
    }
    ++at;
  }
  return out;
}

size_t CutAtCharBoundary(std::string_view text, size_t limit) {
  size_t at = 0;
  while (at < text.size()) {
    size_t unit = 0;
    const auto byte = static_cast<uint8_t>(text[at]);
    if (byte == '%' && at + 2 < text.size() && IsHexDigit(text[at + 1]) &&
        IsHexDigit(text[at + 2])) {
      unit = 3;
    } else if (byte < 0x80) {
      unit = 1;
    } else {
      unit = Utf8SequenceLength(text, at);
      if (unit == 0) break;
    }
    if (at + unit > limit) break;
    at += unit;
  }
  return at;
}

NimboStatus ShortenZipComponent(std::string_view raw, std::string& escaped) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) return TK_FAIL(kStatusExternalFailure);
  static const uint8_t kNothing = 0;
  NimboStatus status =
      raw.empty() ? PlatformHash::Update(*hash, &kNothing, 0)
                  : PlatformHash::Update(*hash, raw.data(), static_cast<uint32_t>(raw.size()));
  std::string hex;
  if (status == kStatusSuccess) status = PlatformHash::FinishAsHex(*hash, hex);
  if (status != kStatusSuccess || hex.size() < kDigestDigits) {
    return TK_FAIL(kStatusExternalFailure);
  }
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
  }
  escaped.resize(CutAtCharBoundary(escaped, kShortenedKeep));
  escaped += "%~";
  escaped.append(hex, 0, kDigestDigits);
  return kStatusSuccess;
}

NimboStatus ZipPathFromFilePath(std::string_view path, std::string& name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() <= 3 || !letter(path[0]) || path[1] != ':' || path[2] != '\\') {
    return kStatusInvalidInput;
  }
  std::string out = "files/";
  out.push_back(path[0]);
  size_t at = 3;
  while (true) {
    const size_t end = path.find('\\', at);
    const std::string_view component =
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (component.empty() || component == "." || component == "..") return kStatusInvalidInput;
    std::string escaped = EscapeZipComponent(component);
    if (escaped.size() >= kMaxZipComponentBytes) {
      TK_RETURN_IF_ERROR(ShortenZipComponent(component, escaped));
    }
    out.push_back('/');
    out += escaped;
    if (out.size() > kMaxZipNameBytes) return kStatusTooBig;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  name = std::move(out);
  return kStatusSuccess;
}

bool ZipNameAllocator::IsFree(const std::string& lowered,
                              const std::vector<uint64_t>& own_prefixes) const {
  if (files_.count(lowered) != 0) return false;
  const uint64_t hash = Fnv1a64(lowered);
  if (prefixHashes_.count(hash) != 0) return false;
  for (const uint64_t own : own_prefixes) {
    if (own == hash) return false;
  }
  return true;
}

std::string ZipNameAllocator::Numbered(
    const std::string& prefix, std::string_view stem, std::string_view extension,
    const std::vector<uint64_t>& own_prefixes,
    std::vector<std::pair<std::string, uint64_t>>& counters) const {
  std::string key = AsciiLower(prefix);
  key += AsciiLower(stem);
  key += AsciiLower(extension);
  uint64_t number = 2;
  for (auto it = counters.rbegin(); it != counters.rend(); ++it) {
    if (it->first == key) {
      number = it->second;
      break;
    }
  }
  if (number == 2) {
    const auto known = counters_.find(key);
    if (known != counters_.end()) number = known->second;
  }
  for (;; ++number) {
    const std::string digits = std::to_string(number);
    const size_t fixed = 2 + digits.size() + extension.size();
    const size_t keep =
        fixed >= kMaxComponentOut ? 0 : CutAtCharBoundary(stem, kMaxComponentOut - fixed);
    std::string candidate = prefix;
    candidate.append(stem.substr(0, keep));
    candidate += "%~";
    candidate += digits;
    candidate.append(extension);
    if (IsFree(AsciiLower(candidate), own_prefixes)) {
      counters.emplace_back(std::move(key), number + 1);
      return candidate;
    }
  }
}

NimboStatus ZipNameAllocator::Allocate(std::string& name) {
  std::vector<std::string_view> components;
  size_t at = 0;
  while (true) {
    const size_t slash = name.find('/', at);
    if (slash == std::string::npos) {
      components.push_back(std::string_view(name).substr(at));
      break;
    }
    components.push_back(std::string_view(name).substr(at, slash - at));
    at = slash + 1;
  }
  std::string chosen;
  std::vector<uint64_t> own_prefixes;
  std::vector<std::pair<std::string, std::string>> new_pairs;
  std::vector<std::pair<std::string, uint64_t>> counters;
  size_t source_end = 0;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    source_end += components[i].size() + (i == 0 ? 0 : 1);
    const std::string source_prefix = name.substr(0, source_end);
    const auto known = prefixMap_.find(source_prefix);
    if (known != prefixMap_.end()) {
      chosen = known->second;
    } else {
      const std::string before = chosen;
      chosen.append(components[i]);
      if (files_.count(AsciiLower(chosen)) != 0) {
        chosen = Numbered(before, components[i], {}, own_prefixes, counters);
        new_pairs.emplace_back(source_prefix, chosen);
      }
    }
    own_prefixes.push_back(Fnv1a64(AsciiLower(chosen)));
    chosen.push_back('/');
  }
  const std::string_view last = components.back();
  std::string final_name = chosen + std::string(last);
  if (!IsFree(AsciiLower(final_name), own_prefixes)) {
    const size_t dot = last.rfind('.');
    std::string_view stem = last;
    std::string_view extension;
    if (dot != std::string_view::npos && dot != 0 && last.size() - dot <= kMaxExtensionBytes) {
      stem = last.substr(0, dot);
      extension = last.substr(dot);
    }
    final_name = Numbered(chosen, stem, extension, own_prefixes, counters);
  }
  if (final_name.size() > kMaxZipNameBytes) return kStatusTooBig;
  files_.insert(AsciiLower(final_name));
  for (const uint64_t hash : own_prefixes) prefixHashes_.insert(hash);
  for (auto& pair : new_pairs) prefixMap_[pair.first] = std::move(pair.second);
  for (auto& counter : counters) counters_[counter.first] = counter.second;
  name = std::move(final_name);
  return kStatusSuccess;
}

}  // namespace ResponseActions::GetFile
