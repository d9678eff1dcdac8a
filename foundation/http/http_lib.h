// HttpLib: the HTTP transport over libcurl. NativeCurlWrapper is the native
// implementation of HttpLib::CurlWrapper: each instance owns one libcurl easy
// handle (reset, never recreated, so connections and TLS sessions are reused)
// and runs one transfer per Perform from its settings: it walks the proxy
// sources of the settings' connection kind, sets every transfer option,
// installs the TLS context callback, retries after HTTP 429 on a wait object,
// bounds the received data and maps libcurl's result to a NimboStatus.
// Process-wide it keeps a reference count on the libcurl library and the
// cancellation mark that the shutdown sequence sets with CancelAllSessions;
// after it no transfer starts, and running ones are aborted 10 seconds later.
// Callers: the HTTP client (http_client.h) and the cloud reputation lookup,
// which makes an instance through HttpClient_Factory::MakeImplementation.
// Thread-safety: an instance runs one transfer at a time (its re-entrant lock
// is held for the whole Perform); the free functions may be called from any
// thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "foundation/http/http_client_types.h"

namespace HttpLib {

// What one PerformOnce owns while libcurl points at it (http_lib.cc).
struct TransferState;

// The grace period between CancelAllSessions and the abort of a running
// transfer.
inline constexpr uint64_t kCancelGraceMs = 10000;

// The native implementation over libcurl.
class NativeCurlWrapper : public CurlWrapper {
 public:
  // Takes a reference on the libcurl library (initialising it for the first
  // instance) and opens the easy handle; without either the instance stays
  // without a handle and every Perform fails with kStatusUnexpectedFailure (or kStatusCanceled
  // after a failed library initialisation).
  NativeCurlWrapper();
  ~NativeCurlWrapper() override;

  // kStatusCanceled once all sessions were cancelled; kStatusUnexpectedFailure without an easy
  // handle; otherwise the status of the last attempt through the proxy sources of
  // settings.proxyKind (0 on the first success). transfer.content is filled
  // on every path that reached a transfer attempt.
  NimboStatus Perform(HttpClient::Response& transfer, const std::string& description,
                      int32_t log_kind) override;
  HttpClientType Type() const override { return HttpClientType::Native; }

  // One transfer through the proxy that Perform chose (already set on the
  // handle). Fills transfer.content in every case.
  NimboStatus PerformOnce(HttpClient::Response& transfer, int32_t log_kind);

 private:
  NimboStatus PerformOnceLocked(HttpClient::Response& transfer, int32_t log_kind,
                                TransferState& state);

  Mutex::CriticalSectionLock lock_;
  CURL* easy_handle_ = nullptr;
  // libcurl's error buffer of 256 characters and a terminator.
  char error_buffer_[CURL_ERROR_SIZE + 1] = {};
};

// The second implementation type: Perform is not implemented (kStatusNotImplemented).
class UnimplementedCurlWrapper : public CurlWrapper {
 public:
  NimboStatus Perform(HttpClient::Response& transfer, const std::string& description,
                      int32_t log_kind) override;
  HttpClientType Type() const override { return HttpClientType::Unimplemented; }
};

// Marks every transfer of the process cancelled (the first call sets the
// mark; later calls change nothing). The mark lasts until the last native
// instance is gone and a new one initialises the library again.
void CancelAllSessions();

// "Tarnvik-Vodazere/<version> (windows; <architecture>; <revision>;
// <build date> 00:00:00 +0000 UTC)", built once.
std::string DefaultUserAgent();

// The URL for log lines: the value of every query parameter named exactly
// "sig" becomes "REDACTED"; a URL without '?' is returned unchanged.
std::string RedactUrl(const std::string& url);

// libcurl's own text for a result code ("No error" for 0).
std::string CurlErrorText(int32_t code);

// Where a body or header callback collects its data.
struct ReceiveTarget {
  uint64_t limit = kDefaultMaxResponseBytes;
  std::string text;
  // The transfer whose announced length (within the limit) is reserved at
  // the first bytes, so that a large body is not copied as it grows; null
  // for none.
  CURL* transfer = nullptr;
};

// The body and header callback: appends size * count bytes to the
// ReceiveTarget at `target`; when that would pass its limit, empties the text
// and returns 0xFFFFFFFF so that libcurl fails the transfer with result 23.
size_t AppendWithLimit(char* data, size_t size, size_t count, void* target);

// The progress callback: 0 (go on) until kCancelGraceMs have passed since
// the cancellation mark, then logs "Canceled HTTP session" and returns 1.
int TransferProgress(void* data, curl_off_t download_total, curl_off_t download_now,
                     curl_off_t upload_total, curl_off_t upload_now);

namespace internal {
// The cancellation mark (tick count in milliseconds; 0 while none was set).
// Seam only tests drive: the progress callback reads the mark itself.
uint64_t CancelTick();
}  // namespace internal

}  // namespace HttpLib
