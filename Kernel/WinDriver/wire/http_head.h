// The credential rule of captured HTTP request heads, shared by the driver
// (which applies it before a head leaves the kernel) and the service's
// network event builder (which applies it again, so a head that still holds
// a value never reaches an event). A head keeps every header name; the
// values of the credential headers (Authorization, Proxy-Authorization,
// Cookie, Set-Cookie, names compared without case) and of their folded
// continuation lines are replaced by kHttpCredentialMark. Applying the rule
// twice changes nothing more. A line cut off by the capture limit is masked
// as far as it goes.
// Plain functions without state: usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

inline constexpr char kHttpCredentialMark[] = "[redacted]";

inline bool IsHttpCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"authorization", "proxy-authorization",
                                                             "cookie", "set-cookie"};
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view candidate : kNames) {
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == candidate[i];
    }
    if (same) return true;
  }
  return false;
}

// The head with the credential values replaced. Lines end in "\n" (an
// optional "\r" before it is kept); the first line is the request line.
inline std::string MaskHttpCredentials(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool first = true;
  bool masking = false;  // inside a credential header (continuations follow it)
  size_t at = 0;
  while (at < head.size()) {
    const size_t newline = head.find('\n', at);
    const size_t end = newline == std::string_view::npos ? head.size() : newline;
    std::string_view line = head.substr(at, end - at);
    std::string_view tail = head.substr(end, newline == std::string_view::npos ? 0 : 1);
    std::string_view cr;
    if (!line.empty() && line.back() == '\r') {
      cr = line.substr(line.size() - 1);
      line.remove_suffix(1);
    }
    at = newline == std::string_view::npos ? head.size() : newline + 1;
    if (first) {
      first = false;
      out.append(line).append(cr).append(tail);
      continue;
    }
    if (line.empty()) {
      // The end of the head: what follows is the body, which is kept.
      out.append(cr).append(tail).append(head.substr(at));
      return out;
    }
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (continuation && masking) {
      out.append(" ").append(kHttpCredentialMark).append(cr).append(tail);
      continue;
    }
    masking = false;
    const size_t colon = line.find(':');
    if (!continuation && colon != std::string_view::npos &&
        IsHttpCredentialHeader(line.substr(0, colon))) {
      masking = true;
      out.append(line.substr(0, colon + 1)).append(" ").append(kHttpCredentialMark);
      out.append(cr).append(tail);
      continue;
    }
    out.append(line).append(cr).append(tail);
  }
  return out;
}

}  // namespace wire
