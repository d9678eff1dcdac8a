// The HTTP transport over libcurl (see http_lib.h).
#include "foundation/http/http_lib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "foundation/http/http_tls_context.h"
#include "foundation/http/message_helpers.h"
#include "foundation/http/proxy.h"
#include "winemu/base/clock.h"

namespace HttpLib {
namespace {

// The process-wide state of the transport: the libcurl reference count and
// the cancellation mark.
struct GlobalState {
  Mutex::CriticalSectionLock lock;
  uint64_t libraryReferences = 0;
  int32_t libraryInitStatus = 0;
  // Read without the lock by the progress callback and Perform.
  std::atomic<uint64_t> cancelTick{0};
};

GlobalState& Global() {
  static GlobalState* state = new GlobalState();  // lives to process exit
  return *state;
}

// The level of the connection log lines of a log kind.
unsigned LevelOfKind(int32_t log_kind) {
  switch (log_kind) {
    case 0:
      return kLogTrace;
    case 2:
      return kLogInfo;
    default:
      return kLogDebug;
  }
}

// The architecture name of the user agent.
const char* ArchitectureName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#else
  return "x86";
#endif
}

// The build's source revision: the commit that the build banner names.
std::string SourceRevision() {
  const std::string banner = Environment::BuildBanner();
  const std::string marker = "commit: ";
  const size_t at = banner.find(marker);
  if (at == std::string::npos) return std::string(40, '0');
  return banner.substr(at + marker.size(), 40);
}

// The build date as "YYYY-MM-DD", from the compiler's "Mmm DD YYYY".
std::string BuildDate() {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string date = __DATE__;
  const int month = static_cast<int>(std::string(kMonths).find(date.substr(0, 3)) / 3) + 1;
  const int day = std::atoi(date.substr(4, 2).c_str());
  return StringLib::FormatString("%s-%02d-%02d", date.substr(7, 4).c_str(), month, day);
}

}  // namespace

// Everything one PerformOnce owns while libcurl may point at it.
struct TransferState {
  ReceiveTarget body;
  ReceiveTarget headers;
  TlsContextData tls;
  curl_slist* header_list = nullptr;
  void* compressed = nullptr;
  size_t compressed_length = 0;
  uint32_t retries = 0;
  int32_t http_status = 0;
  int32_t transport_code = 0;
  bool transfer_ran = false;
};

namespace {

// The next wait after HTTP 429: 3 seconds first, then 1.2 times the last
// one, rounded up.
uint32_t NextWaitSeconds(uint32_t wait) {
  if (wait == 0) return 3;
  return static_cast<uint32_t>((static_cast<uint64_t>(wait) * 12 + 9) / 10);
}

NimboStatus MapTransportCode(int32_t code) {
  switch (code) {
    case CURLE_OK:
      return kStatusSuccess;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return kStatusCertificateVerificationFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return kStatusTimeoutOccurred;
    case CURLE_WRITE_ERROR:
      return kStatusTooBig;
    default:
      return kStatusExternalFailure;
  }
}

}  // namespace

// ---- Library references and cancellation -----------------------------------

NativeCurlWrapper::NativeCurlWrapper() {
  GlobalState& global = Global();
  {
    Mutex::LockGuard hold(global.lock);
    if (global.libraryReferences == 0) {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        global.libraryInitStatus = kStatusExternalFailure;
        global.cancelTick = winemu::GetTickCount64();
      } else {
        global.libraryInitStatus = kStatusSuccess;
        global.cancelTick = 0;
      }
    }
    global.libraryReferences += 1;
    if (global.libraryInitStatus != kStatusSuccess) {
      TK_TRACE_SET(static_cast<NimboStatus>(global.libraryInitStatus));
      return;
    }
  }
  easy_handle_ = curl_easy_init();
}

NativeCurlWrapper::~NativeCurlWrapper() {
  if (easy_handle_ != nullptr) curl_easy_cleanup(easy_handle_);
  easy_handle_ = nullptr;
  GlobalState& global = Global();
  Mutex::LockGuard hold(global.lock);
  if (global.libraryReferences == 0) {
    TK_TRACE_SET(kStatusInvalidState);
    return;
  }
  if (global.libraryReferences == 1 && global.libraryInitStatus == kStatusSuccess) {
    global.cancelTick = winemu::GetTickCount64();
    curl_global_cleanup();
  }
  global.libraryReferences -= 1;
}

void CancelAllSessions() {
  GlobalState& global = Global();
  Mutex::LockGuard hold(global.lock);
  if (global.cancelTick.load() == 0) {
    // A tick of 0 would read as "not cancelled".
    const uint64_t now = winemu::GetTickCount64();
    global.cancelTick = now == 0 ? 1 : now;
  }
}

namespace internal {
uint64_t CancelTick() { return Global().cancelTick.load(); }
}  // namespace internal

int TransferProgress(void* /*data*/, curl_off_t /*download_total*/, curl_off_t /*download_now*/,
                     curl_off_t /*upload_total*/, curl_off_t /*upload_now*/) {
  const uint64_t mark = Global().cancelTick.load(std::memory_order_relaxed);
  if (mark == 0 || winemu::GetTickCount64() <= mark + kCancelGraceMs) return 0;
  TK_LOG(kLogWarning, "Canceled HTTP session");
  return 1;
}

size_t AppendWithLimit(char* data, size_t size, size_t count, void* target) {
  auto* receive = static_cast<ReceiveTarget*>(target);
  const size_t n = size * count;
  if (receive == nullptr) return 0xFFFFFFFFu;
  if (receive->limit < receive->text.size() + static_cast<uint64_t>(n)) {
    receive->text.clear();
    receive->text.shrink_to_fit();
    return 0xFFFFFFFFu;
  }
  if (receive->text.empty() && receive->transfer != nullptr) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(receive->transfer, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= receive->limit &&
        static_cast<size_t>(announced) > receive->text.capacity()) {
      receive->text.reserve(static_cast<size_t>(announced));
    }
  }
  receive->text.append(data, n);
  return n;
}

// ---- Texts ---------------------------------------------------------------

std::string CurlErrorText(int32_t code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

std::string DefaultUserAgent() {
  static std::once_flag once;
  static std::string* agent = nullptr;
  std::call_once(once, [] {
    agent = new std::string(StringLib::FormatString(
        "Tarnvik-Vodazere/%s (windows; %s; %s; %s 00:00:00 +0000 UTC)", Environment::GetVersion(),
        ArchitectureName(), SourceRevision().c_str(), BuildDate().c_str()));
  });
  return *agent;
}

std::string RedactUrl(const std::string& url) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return url;
  std::vector<std::string> parameters;
  if (StringLib::SplitOrWhole(std::string_view(url).substr(mark + 1), '&', parameters) !=
      kStatusSuccess) {
    return url;
  }
  std::string out = url.substr(0, mark + 1);
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i != 0) out += '&';
    const std::string& parameter = parameters[i];
    const std::string name = parameter.substr(0, parameter.find('='));
    out += name == "sig" ? std::string("sig=REDACTED") : parameter;
  }
  return out;
}

// ---- The second type -----------------------------------------------------

NimboStatus UnimplementedCurlWrapper::Perform(HttpClient::Response& /*transfer*/,
                                              const std::string& /*description*/,
                                              int32_t /*log_kind*/) {
  TK_LOG(kLogError, "HTTP transfer is not implemented for the unimplemented client type");
  return kStatusNotImplemented;
}

// ---- The native type -----------------------------------------------------

NimboStatus NativeCurlWrapper::Perform(HttpClient::Response& transfer,
                                       const std::string& description, int32_t log_kind) {
  Proxy& proxy = Proxy::Instance();
  Mutex::LockGuard hold(lock_);
  if (Global().cancelTick.load() != 0) {
    TK_TRACE_CLEANUP(kStatusCanceled);
    return kStatusCanceled;
  }
  if (easy_handle_ == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  curl_easy_reset(easy_handle_);
  (void)curl_easy_setopt(easy_handle_, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(easy_handle_, CURLOPT_XFERINFOFUNCTION, &TransferProgress);
  (void)curl_easy_setopt(easy_handle_, CURLOPT_XFERINFODATA, nullptr);
  (void)curl_easy_setopt(easy_handle_, CURLOPT_NOPROGRESS, 0L);

  const uint64_t kind = settings.proxyKind;
  const unsigned level = LevelOfKind(log_kind);
  NimboStatus status = kStatusSuccess;
  for (;;) {
    const std::string proxy_text = proxy.GetCurrentProxy(kind);
    if (proxy_text.empty()) {
      TK_LOG(level, "%s without a proxy", description.c_str());
    } else {
      TK_LOG(level, "%s with proxy [%s]", description.c_str(),
             Proxy::MaskCredentials(proxy_text).c_str());
    }
    // An empty text means no proxy at all, the environment's included.
    (void)curl_easy_setopt(easy_handle_, CURLOPT_PROXY, proxy_text.c_str());
    status = PerformOnce(transfer, log_kind == 2 ? 1 : log_kind);
    if (status == kStatusSuccess) return kStatusSuccess;
    if (proxy.IsTestMode()) {
      TK_LOG(kLogInfo, "Proxy enumeration for test output");
      break;
    }
    if (!proxy.SelectNext(kind)) break;
  }
  if (proxy.IsTestMode()) {
    TK_LOG(kLogInfo, "Reset proxy enumeration for test output");
  } else {
    proxy.Reset(kind);
  }
  TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus NativeCurlWrapper::PerformOnce(HttpClient::Response& transfer, int32_t log_kind) {
  Mutex::LockGuard hold(lock_);
  TransferState state;
  const NimboStatus status = PerformOnceLocked(transfer, log_kind, state);

  HttpClient::ResponseContent& content = transfer.content;
  content.retries429 = static_cast<int32_t>(state.retries);
  content.status = state.http_status;
  content.transportCode = state.transfer_ran ? state.transport_code : 0;
  content.body = std::move(state.body.text);
  content.headerText = std::move(state.headers.text);
  for (char& c : content.headerText) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  error_buffer_[CURL_ERROR_SIZE] = '\0';
  content.errorText = error_buffer_;
  content.peerCertificates = std::move(state.tls.peerEntries);

  // Nothing the handle points at may outlive this transfer.
  if (easy_handle_ != nullptr) {
    (void)curl_easy_setopt(easy_handle_, CURLOPT_HTTPHEADER, nullptr);
    (void)curl_easy_setopt(easy_handle_, CURLOPT_POSTFIELDS, nullptr);
    (void)curl_easy_setopt(easy_handle_, CURLOPT_SSL_CTX_DATA, nullptr);
    (void)curl_easy_setopt(easy_handle_, CURLOPT_WRITEDATA, nullptr);
    (void)curl_easy_setopt(easy_handle_, CURLOPT_HEADERDATA, nullptr);
  }
  if (state.header_list != nullptr) curl_slist_free_all(state.header_list);
  std::free(state.compressed);
  return status;
}

NimboStatus NativeCurlWrapper::PerformOnceLocked(HttpClient::Response& transfer, int32_t log_kind,
                                                 TransferState& state) {
  CURL* curl = easy_handle_;
  std::memset(error_buffer_, 0, sizeof(error_buffer_));
  if (curl == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (transfer.url.empty()) return TK_FAIL(kStatusInvalidParameter);
  const unsigned level = LevelOfKind(log_kind);
  const std::string redacted = RedactUrl(transfer.url);

  if (curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str()) != CURLE_OK) {
    return TK_FAIL(kStatusExternalFailure);
  }
  const std::string user_agent =
      settings.userAgent.empty() ? DefaultUserAgent() : settings.userAgent;
  if (curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()) != CURLE_OK) {
    return TK_FAIL(kStatusInvalidState);
  }

  std::map<std::string, std::string> headers = settings.headers;
  if (transfer.compress) {
    headers["Content-Encoding"] = "gzip";
    if (curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "") != CURLE_OK) {
      return TK_FAIL(kStatusExternalFailure);
    }
  }
  for (const auto& [name, value] : headers) {
    char* line = StringLib::FormatAlloc("%s: %s", name.c_str(), value.c_str());
    if (line == nullptr) return TK_FAIL(kStatusExternalFailure);
    curl_slist* extended = curl_slist_append(state.header_list, line);
    std::free(line);
    if (extended == nullptr) return TK_FAIL(kStatusExternalFailure);
    state.header_list = extended;
  }

  if ((!settings.username.empty() &&
       curl_easy_setopt(curl, CURLOPT_USERNAME, settings.username.c_str()) != CURLE_OK) ||
      (!settings.password.empty() &&
       curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str()) != CURLE_OK) ||
      (!settings.pinnedPublicKey.empty() &&
       curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, settings.pinnedPublicKey.c_str()) !=
           CURLE_OK)) {
    return TK_FAIL(kStatusExternalFailure);
  }

  if (settings.httpsOnly) {
    if (transfer.url.compare(0, 8, "https://") != 0) return TK_FAIL(kStatusInvalidInput);
    if (curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
      return TK_FAIL(kStatusExternalFailure);
    }
  } else if (transfer.url.compare(0, 7, "http://") != 0) {
    return TK_FAIL(kStatusInvalidInput);
  }

  if (settings.tlsVersion != 0) {
    const long version = static_cast<long>(settings.tlsVersion);
    TK_LOG(level, "Limit TLS version [%lX] for [%s]", static_cast<unsigned long>(version),
           redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_SSLVERSION, version) != CURLE_OK) {
      return TK_FAIL(kStatusOpenSSLFailedToSetTLSProtocolVersions);
    }
    (void)curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, version);
  }
  if (!settings.tls12Ciphers.empty()) {
    TK_LOG(level, "Limit TLS ciphers [%s] for [%s]", settings.tls12Ciphers.c_str(),
           redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, settings.tls12Ciphers.c_str()) !=
        CURLE_OK) {
      return TK_FAIL(kStatusOpenSSLFailedToSetCiphers);
    }
    (void)curl_easy_setopt(curl, CURLOPT_PROXY_SSL_CIPHER_LIST, settings.tls12Ciphers.c_str());
  }
  if (!settings.tls13Suites.empty()) {
    TK_LOG(level, "Limit TLS 1.3 cipher suites [%s] for [%s]", settings.tls13Suites.c_str(),
           redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, settings.tls13Suites.c_str()) != CURLE_OK) {
      return TK_FAIL(kStatusOpenSSLFailedToSetCiphers);
    }
    (void)curl_easy_setopt(curl, CURLOPT_PROXY_TLS13_CIPHERS, settings.tls13Suites.c_str());
  }
  if (!settings.curves.empty()) {
    TK_LOG(level, "Setting TLS curves [%s] for [%s]", settings.curves.c_str(), redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, settings.curves.c_str()) != CURLE_OK) {
      return TK_FAIL(kStatusOpenSSLFailedToSetCurves);
    }
  }
  if (!settings.verifyCa) {
    TK_LOG(level, "Not verifying SSL CA for [%s]", redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) != CURLE_OK) {
      return TK_FAIL(kStatusExternalFailure);
    }
    (void)curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
  }
  if (!settings.verifyHost) {
    TK_LOG(level, "Not verifying SSL hostname for [%s]", redacted.c_str());
    if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) != CURLE_OK) {
      return TK_FAIL(kStatusExternalFailure);
    }
    (void)curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }

  if (!settings.caPem.empty()) {
    std::vector<std::string> blocks;
    if (CanonicalizePemBlocks(settings.caPem, &blocks) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to parse CA certificates");
      return TK_FAIL(kStatusInvalidOrMalformedCACertificate);
    }
    TK_LOG(level, "Adding %zu CA certificates", blocks.size());
    for (std::string& block : blocks) {
      state.tls.configuredEntries.push_back({std::move(block), std::string(), kCertEntryCa});
    }
  }
  if (!settings.clientCertPem.empty() && !settings.clientKeyPem.empty()) {
    TK_LOG(level, "Adding client certificate and key");
    std::string certificate;
    if (CanonicalizePem(settings.clientCertPem, certificate) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to parse client cert");
      return TK_FAIL(kStatusInvalidOrMalformedClientCertificate);
    }
    state.tls.configuredEntries.push_back(
        {std::move(certificate), std::string(), kCertEntryClientCertificate});
    std::string key;
    if (CanonicalizePem(settings.clientKeyPem, key) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to parse client key");
      return TK_FAIL(kStatusInvalidOrMalformedClientKey);
    }
    state.tls.configuredEntries.push_back({std::move(key), std::string(), kCertEntryClientKey});
  }
  state.tls.removeSni = settings.removeSni;
  TK_LOG(level, "Removing SNI from %s connection? %s", redacted.c_str(),
         settings.removeSni ? "yes" : "no");
  // The context's store is filled from this transfer's entries; a CA store
  // cached by libcurl across transfers would carry certificates of one
  // configuration into the next.
  (void)curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &state.tls) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ConfigureSslContext) != CURLE_OK) {
    return TK_FAIL(kStatusExternalFailure);
  }

  const char* method_name = "HTTP";
  CURLcode method_result = CURLE_OK;
  switch (transfer.method) {
    case HttpMethod::Get:
      method_name = "GET";
      method_result = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case HttpMethod::Post:
    case HttpMethod::Put: {
      method_name = transfer.method == HttpMethod::Post ? "POST" : "PUT";
      const void* body = transfer.body.data();
      size_t length = transfer.body.size();
      if (transfer.compress) {
        const NimboStatus compressed =
            CompressLib::GzipBuffer(transfer.body.data(), transfer.body.size(), &state.compressed,
                                    &state.compressed_length);
        if (compressed != kStatusSuccess) return TK_FAIL(compressed);
        body = state.compressed;
        length = state.compressed_length;
      }
      method_result = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_name);
      if (method_result == CURLE_OK) {
        method_result =
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      }
      if (method_result == CURLE_OK) {
        method_result = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
      }
      break;
    }
    case HttpMethod::Head:
      method_name = "HEAD";
      method_result = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "HEAD");
      if (method_result == CURLE_OK) method_result = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Delete:
      method_name = "DELETE";
      method_result = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      return TK_FAIL(kStatusUnexpectedFailure);
  }
  if (method_result != CURLE_OK) return TK_FAIL(kStatusExternalFailure);

  const long timeout_ms =
      static_cast<long>(settings.timeoutMs == 0 ? kUnlimitedTimeoutMs : settings.timeoutMs);
  if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms) != CURLE_OK) {
    return TK_FAIL(kStatusExternalFailure);
  }
  state.body.limit = settings.maxResponseBytes;
  state.body.transfer = curl;
  state.headers.limit = settings.maxResponseBytes;
  if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendWithLimit) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendWithLimit) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state.body) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state.headers) != CURLE_OK) {
    return TK_FAIL(kStatusExternalFailure);
  }
  if (state.header_list != nullptr &&
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state.header_list) != CURLE_OK) {
    return TK_FAIL(kStatusInvalidState);
  }

  // The transfer, repeated after HTTP 429 while retries and a wait object
  // allow.
  NimboStatus loop_status = kStatusSuccess;
  bool loop_set_status = false;
  uint32_t wait_seconds = settings.first429WaitSeconds;
  CURLcode result = CURLE_OK;
  CURLcode info_result = CURLE_OK;
  for (;;) {
    TK_LOG(level, "Establishing %s connection to [%s]", method_name, redacted.c_str());
    // Each attempt collects its own answer: the text of a 429 answer must
    // not run into the answer of the retry, nor count against its limit.
    state.body.text.clear();
    state.headers.text.clear();
    result = curl_easy_perform(curl);
    state.transfer_ran = true;
    long response_code = 0;
    info_result = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
    if (info_result != CURLE_OK) {
      TK_LOG(kLogError, "Unable to get HTTP response code");
      response_code = 0;
    }
    state.http_status = static_cast<int32_t>(response_code);
    if (state.http_status != 429) break;
    if (state.retries < settings.max429Retries && settings.waitObject) {
      wait_seconds = NextWaitSeconds(wait_seconds);
      TK_LOG(kLogInfo, "Received 429 HTTP code; sleeping for %d seconds before retry",
             static_cast<int>(wait_seconds));
      const Mutex::WaitResult waited = settings.waitObject->WaitSeconds(wait_seconds);
      if (waited == Mutex::kWaitTimedOut) {
        state.retries += 1;
        continue;
      }
      loop_status = kStatusCanceled;
    } else {
      loop_status = kStatusDownloadFailed;
    }
    loop_set_status = true;
    break;
  }

  state.transport_code = static_cast<int32_t>(result != CURLE_OK ? result : info_result);
  error_buffer_[CURL_ERROR_SIZE] = '\0';
  MessageHelpers::LogTransferResult(static_cast<uint32_t>(state.http_status),
                                    static_cast<uint32_t>(state.transport_code), error_buffer_);
  if (loop_set_status) {
    TK_TRACE_CLEANUP(loop_status);
    return loop_status;
  }
  const NimboStatus status = MapTransportCode(state.transport_code);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace HttpLib
