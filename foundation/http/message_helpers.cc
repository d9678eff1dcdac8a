// The reason table of HTTP statuses and the transfer-result log lines.
#include "foundation/http/message_helpers.h"

#include <algorithm>
#include <iterator>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/http/http_lib.h"

namespace MessageHelpers {
namespace {

struct StatusReason {
  int32_t status;
  const char* reason;
};

// Sorted by status, for a binary search. The reasons are the system's own
// wording, kept as they are (misspellings included) because other programs
// match on them.
constexpr StatusReason kReasons[] = {
    {100, "Continue"},
    {101, "Switching protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I am a teapot"},
    {419, "Authentication Timeout"},
    {420, "Enhance Your Calm (twitter)"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Resource Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {440, "Login Timeout"},
    {444, "No Response"},
    {449, "Retry With"},
    {450, "Blocked by Windows Parental Controls"},
    {451, "Unavailable for Legal Reasons"},
    {494, "Request Header Too Large"},
    {495, "Cert Error"},
    {496, "No Cert"},
    {497, "HTTP to HTTPS"},
    {498, "Token expired/invalid"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Badwitdth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {598, "Network Read Timeout Error"},
    {599, "Network Connect Timeout Error"},
};
static_assert(std::size(kReasons) == 76);

const char* FindReason(int32_t status) {
  const auto* end = std::end(kReasons);
  const auto* found =
      std::lower_bound(std::begin(kReasons), end, status,
                       [](const StatusReason& row, int32_t value) { return row.status < value; });
  return (found != end && found->status == status) ? found->reason : nullptr;
}

}  // namespace

std::string HttpStatusText(int32_t status) {
  if (status == 0) return std::string();
  if (const char* reason = FindReason(status)) {
    return StringLib::FormatString("HTTP code %d: %s", status, reason);
  }
  const long value = status;
  if (status >= 400 && status <= 599) {
    return StringLib::FormatString("HTTP unknown error: %ld", value);
  }
  return StringLib::FormatString("HTTP unknown code: %ld", value);
}

void LogTransferResult(uint32_t status, uint32_t transport_code, const std::string& error_text) {
  const std::string status_text = HttpStatusText(static_cast<int32_t>(status));
  const std::string curl_text = HttpLib::CurlErrorText(static_cast<int32_t>(transport_code));
  if (transport_code != 0) {
    TK_LOG(kLogError, "CURL error: %s [%s]", curl_text.c_str(), error_text.c_str());
  } else {
    TK_LOG(kLogDebug, "CURL error: %s ", curl_text.c_str());
  }
  if (status != 0) {
    TK_LOG(kLogDebug, "%s", status_text.c_str());
  }
}

}  // namespace MessageHelpers
