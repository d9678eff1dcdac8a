// The channel between the service control manager and a service process it
// started as its child: a sequenced-packet socket whose child end the child
// finds by the descriptor number in its environment, beside the service name
// and the start arguments. Each packet is one message: the child reports
// every status it sets and answers each control request; the manager sends
// control requests. Other processes of the sandbox reach the service's
// handler through its control socket (ServiceControlSocketPath), which the
// child serves with the same messages: one control request, one reply.
// Shared by service_manager.cc and service_control.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/utf_codec.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/services/service_control.h"

namespace winemu::internal {

inline constexpr char kServiceLaunchVariable[] = "TARNVIK_SERVICE_LAUNCH";
inline constexpr char kServiceChannelVariable[] = "TARNVIK_SERVICE_CHANNEL";
inline constexpr char kServiceArgumentsVariable[] = "TARNVIK_SERVICE_ARGUMENTS";

enum ServiceChannelKind : uint32_t {
  kChannelStatus = 1,   // child -> manager: a status report
  kChannelControl = 2,  // manager -> child: a control request
  kChannelReply = 3,    // child -> manager: the handler's answer
};

struct ServiceChannelMessage {
  uint32_t kind = 0;
  DWORD control = 0;
  DWORD eventType = 0;
  DWORD result = 0;
  SERVICE_STATUS status{};
};

// The start arguments travel as one line each (an argument holding a line
// break cannot be handed on).
inline std::string JoinServiceArguments(const std::vector<WString>& arguments) {
  std::string text;
  for (size_t index = 0; index < arguments.size(); ++index) {
    if (index != 0) text.push_back('\n');
    text += Utf16ToUtf8(arguments[index]);
  }
  return text;
}

inline std::vector<WString> SplitServiceArguments(const std::string& text) {
  std::vector<WString> arguments;
  if (text.empty()) return arguments;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    arguments.push_back(Utf8ToUtf16(text.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

// "<sandbox>/.services/<lower-case name>.control"; empty when it would not
// fit a socket address.
inline std::string ServiceControlSocketPath(const WString& name) {
  std::string lower = Utf16ToUtf8(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '/' || c == '\\') c = '_';
  }
  std::string path = SandboxRoot() + "/.services/" + lower + ".control";
  return path.size() < 100 ? path : std::string();
}

}  // namespace winemu::internal
