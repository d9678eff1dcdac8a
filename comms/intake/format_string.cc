// Placeholder templates: the parse over the shared PCRE2 placeholder
// pattern, the global match loop and the formatting against a document.
#include "comms/intake/format_string.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/string_lib.h"

namespace Comms {
namespace {

// %{[, a lazy non-empty capture, ]}.
constexpr const char* kPlaceholderPattern = "\\%\\{\\[(.+?)\\]\\}";

// The pattern compiled once for the process; `lock` is held exclusively by
// every Parse. The code is never freed once compiled.
struct PlaceholderState {
  Mutex::SrwLock lock;
  // Written under `lock`; read by RegexFindAll without it.
  std::atomic<pcre2_code*> code{nullptr};
};

PlaceholderState& State() {
  static PlaceholderState* state = new PlaceholderState();
  return *state;
}

std::string Pcre2ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (length < 0) return "unknown error";
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// Compiles the shared pattern when it is not yet; under State().lock.
NimboStatus CompilePattern_LockHeld(PlaceholderState& state) {
  if (state.code.load() != nullptr) return kStatusSuccess;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPlaceholderPattern),
                                   PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  state.code.store(code);
  if (code == nullptr) {
    TK_LOG(kLogDebug, "Regex %s compilation error %d at offset %d: %s", kPlaceholderPattern, error,
           static_cast<int>(offset), Pcre2ErrorText(error).c_str());
    return kStatusUnexpectedFailure;
  }
  return kStatusSuccess;
}

// One match attempt from `start` with `options`; the (start, end) pair of
// every group is appended to `offsets` (PCRE2_UNSET for a group that did not
// take part). Returns pcre2_match's result.
int RegexMatchOffsets(const pcre2_code* code, std::string_view subject, size_t start,
                      uint32_t options, pcre2_match_data* data,
                      std::vector<std::pair<size_t, size_t>>& offsets) {
  offsets.clear();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, options, data, nullptr);
  if (rc <= 0) return rc;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  const uint32_t pairs = pcre2_get_ovector_count(data);
  for (uint32_t i = 0; i < pairs; ++i) offsets.emplace_back(vector[2 * i], vector[2 * i + 1]);
  return rc;
}

}  // namespace

NimboStatus RegexFindAll(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  const pcre2_code* code = State().code.load();
  if (code == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  uint32_t all_options = 0;
  uint32_t newline = 0;
  (void)pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all_options);
  (void)pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline);
  const bool utf = (all_options & PCRE2_UTF) != 0;
  const bool crlf_is_newline = newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_CRLF ||
                               newline == PCRE2_NEWLINE_ANYCRLF;

  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return kStatusOutOfMemory;
  std::vector<std::pair<size_t, size_t>> offsets;
  NimboStatus status = kStatusSuccess;
  size_t start = 0;
  uint32_t options = 0;
  bool first = true;
  while (start <= text.size()) {
    const int rc = RegexMatchOffsets(code, text, start, options, data, offsets);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (first) {
        TK_LOG(kLogTrace, "pcre_match returned no results, trying again with updated options");
      }
      if (options == 0) break;
      // The anchored, non-empty retry after an empty match failed: step
      // over one character (a CR LF pair, a whole UTF-8 sequence).
      ++start;
      if (crlf_is_newline && start < text.size() && text[start - 1] == '\r' &&
          text[start] == '\n') {
        ++start;
      } else if (utf) {
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          ++start;
        }
      }
      options = 0;
      first = false;
      continue;
    }
    first = false;
    if (rc < 0) {
      TK_LOG(kLogDebug, "Failed to match regex %s, error %d: %s", kPlaceholderPattern, rc,
             Pcre2ErrorText(rc).c_str());
      status = kStatusNotFound;
      break;
    }
    if (rc == 0) {
      TK_LOG(kLogDebug, "Too many results for %s, %d out of %d", kPlaceholderPattern,
             static_cast<int>(pcre2_get_ovector_count(data)), static_cast<int>(offsets.size()));
      status = kStatusTooBig;
      break;
    }
    const auto [match_start, match_end] = offsets.front();
    if (match_end < match_start) {
      status = kStatusNotSupported;
      break;
    }
    for (const auto& [group_start, group_end] : offsets) {
      if (group_start == PCRE2_UNSET || group_end <= group_start) {
        out.emplace_back();
      } else {
        out.emplace_back(text.substr(group_start, group_end - group_start));
      }
    }
    options = match_start == match_end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    start = match_end;
  }
  pcre2_match_data_free(data);
  if (status == kStatusSuccess && out.empty()) status = kStatusNotFound;
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus FormatString::Parse(const std::string& text) {
  PlaceholderState& state = State();
  Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kExclusive);
  valid_ = false;
  parts_.clear();
  if (text.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
    return kStatusInvalidConfiguration;
  }
  text_ = text;
  NimboStatus status = CompilePattern_LockHeld(state);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<std::string> found;
  if (RegexFindAll(text_, found) == kStatusSuccess) {
    if (found.size() % 2 != 0) {
      status = kStatusInvalidPlimsetsFormatString;
    } else {
      for (size_t i = 0; i + 1 < found.size(); i += 2) {
        parts_.push_back({std::move(found[i]), std::move(found[i + 1])});
      }
    }
  }
  // A "%{[" with no "]}" after it would go out literally as a topic or key
  // that the configuration never meant.
  const size_t open = text_.rfind("%{[");
  if (status == kStatusSuccess && open != std::string::npos &&
      text_.find("]}", open + 3) == std::string::npos) {
    status = kStatusInvalidPlimsetsFormatString;
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "%s: %s format string error", NimboStatusToString(status), text_.c_str());
    parts_.clear();
    TK_TRACE_CLEANUP(status);
    return status;
  }
  valid_ = true;
  return kStatusSuccess;
}

NimboStatus FormatString::Format(const Quorvel::QuorvelMap& document, std::string& out) const {
  if (!valid_) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return kStatusInvalidValue;
  }
  out = text_;
  std::string value;
  for (const Part& part : parts_) {
    NimboStatus status = document.GetStringByPath(part.fieldPath, value);
    if (status == kStatusSuccess) status = StringLib::ReplaceAll(out, part.token, value);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  return kStatusSuccess;
}

}  // namespace Comms

namespace CommClientsLib {

NimboStatus FormatTemplate(const FieldTemplate& field_template, const Quorvel::QuorvelMap& document,
                           std::string& out) {
  return field_template.Format(document, out);
}

}  // namespace CommClientsLib
