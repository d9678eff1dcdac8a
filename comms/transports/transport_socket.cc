#include "comms/transports/transport_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <utility>

#include "comms/transports/socks5.h"
#include "comms/transports/transport_ssl_socket.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/http/proxy.h"
#include "winemu/base/errors.h"
#include "winemu/ipc/winsock.h"

namespace Comms::Transport {

namespace {

constexpr const char* kWaitFunctionName = "Comms::Transport::IoWaitHelperForNonblockingBIO";
constexpr int kWaitErrorReason = 5;

NimboStatus Traced(NimboStatus status) {
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

int WaitErrorLibrary() {
  static const int library = ERR_get_next_error_library();
  return library;
}

// Queues one error of the wait helper on the calling thread's OpenSSL
// error queue, where ReportIoStatus picks it up.
template <typename... Args>
void PushWaitError(const char* format, Args... args) {
  ERR_new();
  ERR_set_debug(TK_UNIT, __LINE__, kWaitFunctionName);
  ERR_set_error(WaitErrorLibrary(), kWaitErrorReason, format, args...);
}

}  // namespace

// ---- Waits ---------------------------------------------------------------

NimboStatus IoWaitHelperForNonblockingBIO::Wait(BIO* bio, BioWaitKind kind, int result) {
  if (bio == nullptr) return Traced(kStatusInvalidParameter);
  if (GlobalStop.IsStopRequested()) return Traced(kStatusShuttingDown);
  bool want_read = kind == kBioWaitTlsRead || kind == kBioWaitPlainRead;
  if (kind == kBioWaitTlsHandshake || kind == kBioWaitTlsRead || kind == kBioWaitTlsWrite) {
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    if (ssl == nullptr) return Traced(kStatusUnexpectedFailure);
    const int code = SSL_get_error(ssl, result);
    switch (code) {
      case SSL_ERROR_WANT_READ:
        want_read = true;
        break;
      case SSL_ERROR_WANT_WRITE:
        want_read = false;
        break;
      case SSL_ERROR_SYSCALL: {
        const int error = winemu::WSAGetLastError();
        std::string text;
        if (!winemu::SystemMessageText(static_cast<winemu::DWORD>(error), &text)) {
          text = "Unknown error";
        }
        PushWaitError("GetLastError 0x%08lX, %s", static_cast<unsigned long>(error), text.c_str());
        return Traced(kStatusOpenSSLLibrarySystemCallFailed);
      }
      case SSL_ERROR_ZERO_RETURN:
        return Traced(kStatusUnableToConnectToOutputServer);
      default:
        PushWaitError("SSL BIO error %d", code);
        return Traced(kStatusOpenSSLLibraryCallFailed);
    }
  } else if (!BIO_should_retry(bio)) {
    return Traced(result != 0 ? kStatusOpenSSLLibraryCallFailed
                              : kStatusUnableToConnectToOutputServer);
  }
  int reason = 0;
  BIO* retry = BIO_get_retry_BIO(bio, &reason);
  if (retry == nullptr) retry = bio;
  int fd = -1;
  BIO_get_fd(retry, &fd);
  if (fd < 0) return Traced(kStatusOpenSSLLibraryCallFailed);
  winemu::SocketWait wait;
  wait.read = want_read;
  wait.write = !want_read;
  wait.except = true;
  const int ready = winemu::select(fd, wait, kWaitMs);
  if (ready == winemu::SOCKET_ERROR) return Traced(kStatusOpenSSLLibraryCallFailed);
  if (ready == 0) return Traced(kStatusTimeoutOccurred);
  if (wait.readable || wait.writable || !wait.exception) return kStatusSuccess;
  return Traced(kStatusOpenSSLLibraryCallFailed);
}

// ---- TcpSocket ------------------------------------------------------------

TcpSocket::TcpSocket(SocketSettings settings) : settings_(std::move(settings)) {}

TcpSocket::~TcpSocket() { InvalidateBio(); }

void TcpSocket::Close() { InvalidateBio(); }

void TcpSocket::InvalidateBio() {
  if (bio_ != nullptr) {
    // The whole chain: with the TLS filter on top this also shuts the SSL
    // object down and closes the descriptor.
    BIO_free_all(bio_);
    bio_ = nullptr;
  }
}

void TcpSocket::SetBio(BIO* bio) {
  ClearLastErrorText();
  bio_ = bio;
}

NimboStatus TcpSocket::Validate() {
  if (settings_.address.empty()) {
    TK_LOG(kLogError, "Socket address is empty");
    return Traced(kStatusInvalidConfiguration);
  }
  return kStatusSuccess;
}

NimboStatus TcpSocket::ReportIoStatus(NimboStatus status, const std::string& action) {
  SetLastErrorText(CryptoLib::LastErrorText());
  if (Logging::IsLevelEnabled(kLogError)) {
    const char* what = action.c_str();
    const char* where = settings_.address.c_str();
    switch (status) {
      case kStatusSuccess:
        break;
      case kStatusTimeoutOccurred:
        TK_LOG(kLogError, "%s server at %s, connection timed out.", what, where);
        break;
      case kStatusOpenSSLLibraryCallFailed:
        TK_LOG(kLogError, "%s server at %s encountered an error: %s", what, where,
               lastErrorText_.c_str());
        break;
      case kStatusUnableToConnectToOutputServer:
        TK_LOG(kLogError, "%s server at %s, connection was closed", what, where);
        break;
      case kStatusOpenSSLLibrarySystemCallFailed:
        TK_LOG(kLogError, "%s server at %s encountered a syscall error: %s", what, where,
               lastErrorText_.c_str());
        break;
      default:
        TK_LOG(kLogError, "%s server at %s encountered unexpected error: %s", what, where,
               NimboStatusToString(status));
        break;
    }
  }
  return status;
}

NimboStatus TcpSocket::Connect(int timeout_seconds) {
  Proxy& proxy = Proxy::Instance();
  int socket = -1;
  NimboStatus status = Validate();
  if (status == kStatusSuccess) {
    ClearLastErrorText();
    InvalidateBio();
    bool socket_made = false;
    for (;;) {
      const std::string proxy_text = proxy.GetCurrentProxy(kProxyKindOutput);
      Socks5Connection attempt;
      attempt.proxyUrl = proxy_text;
      attempt.destination = settings_.address;
      status = attempt.ParseProxyUrl();
      if (status == kStatusSuccess) {
        char* host = nullptr;
        char* service = nullptr;
        if (BIO_parse_hostserv(settings_.address.c_str(), &host, &service, BIO_PARSE_PRIO_HOST)) {
          attempt.destinationHost = host != nullptr ? host : "";
          attempt.destinationPort = service != nullptr ? service : "";
        }
        OPENSSL_free(host);
        OPENSSL_free(service);
        switch (attempt.proxyType) {
          case Socks5Connection::kProxyDirect:
            status = attempt.ConnectDirect(attempt.destinationHost, attempt.destinationPort,
                                           timeout_seconds);
            break;
          case Socks5Connection::kProxySocks5:
            status = attempt.ConnectSocks5(timeout_seconds);
            break;
          case Socks5Connection::kProxySocks5h:
            status = attempt.ConnectSocks5h(timeout_seconds);
            break;
          default:
            break;
        }
      }
      if (status == kStatusSuccess) {
        socket = attempt.TakeSocket();
        socket_made = socket >= 0;
        break;
      }
      TK_LOG(kLogDebug, "Failed to connect to Pipewell server at [%s] via proxy [%s]: %s",
             settings_.address.c_str(), Proxy::MaskCredentials(proxy_text).c_str(),
             NimboStatusToString(status));
      attempt.Clear();
      if (proxy.IsTestMode()) {
        TK_LOG(kLogInfo, "Proxy enumeration for test output");
        break;
      }
      if (!proxy.SelectNext(kProxyKindOutput)) break;
    }
    if (proxy.IsTestMode()) {
      TK_LOG(kLogInfo, "Reset proxy enumeration for test output");
    } else {
      proxy.Reset(kProxyKindOutput);
    }
    if (status != kStatusSuccess) {
      if (socket >= 0) (void)winemu::closesocket(socket);
    } else if (!socket_made) {
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      SetBio(BIO_new(BIO_s_socket()));
      if (Bio() == nullptr) {
        (void)winemu::closesocket(socket);
        status = kStatusOpenSSLLibraryCallFailed;
      } else {
        BIO_set_fd(Bio(), socket, BIO_CLOSE);
        BIO_set_nbio(Bio(), 1);
      }
    }
  }
  if (status != kStatusSuccess) {
    InvalidateBio();
    (void)ReportIoStatus(status, "Attempt to connect to");  // logged; returned below
  }
  TK_LOG(kLogTrace, "TcpSocket::Connect: %s", NimboStatusToString(status));
  return status;
}

NimboStatus TcpSocket::SendWith(const uint8_t* data, size_t length, size_t* sent, BioWaitKind kind,
                                const char* trace_name) {
  NimboStatus status = kStatusSuccess;
  if (sent == nullptr) return Traced(kStatusInvalidParameter);
  *sent = 0;
  if (length == 0 || data == nullptr) {
    status = kStatusInvalidParameter;
  } else if (!IsConnected()) {
    status = kStatusNotConnected;
  } else {
    size_t remaining = length;
    while (remaining > 0) {
      size_t written = 0;
      if (Bio() == nullptr) {
        status = kStatusInvalidParameter;
        break;
      }
      status = kStatusShuttingDown;
      while (!GlobalStop.IsStopRequested()) {
        ERR_clear_error();
        if (BIO_write_ex(Bio(), data, remaining, &written) > 0) {
          status = kStatusSuccess;
          break;
        }
        status = IoWaitHelperForNonblockingBIO::Wait(Bio(), kind, 0);
        if (status != kStatusSuccess) break;
      }
      status = ReportIoStatus(status, "Attempt to write data to");
      if (status != kStatusSuccess) break;
      if (written == 0) {
        status = kStatusIOError;
        break;
      }
      if (written < remaining) {
        TK_LOG(kLogTrace, "Partial write: sent %zu of %zu remaining bytes to %s", written,
               remaining, settings_.address.c_str());
      }
      data += written;
      *sent += written;
      remaining -= written;
    }
  }
  TK_LOG(kLogTrace, "%s: %s", trace_name, NimboStatusToString(status));
  return status;
}

NimboStatus TcpSocket::ReceiveWith(uint8_t* buffer, size_t capacity, size_t* received,
                                   BioWaitKind kind, const char* trace_name) {
  if (received == nullptr || buffer == nullptr || capacity == 0) {
    return Traced(kStatusInvalidParameter);
  }
  *received = 0;
  NimboStatus status = kStatusShuttingDown;
  if (Bio() == nullptr) {
    status = kStatusInvalidOrUnpermittedStateEncountered;
  } else {
    while (!GlobalStop.IsStopRequested()) {
      ERR_clear_error();
      if (BIO_read_ex(Bio(), buffer, capacity, received) > 0 && *received > 0) {
        status = kStatusSuccess;
        break;
      }
      status = IoWaitHelperForNonblockingBIO::Wait(Bio(), kind, 0);
      if (status != kStatusSuccess) break;
    }
  }
  (void)ReportIoStatus(status, "Attempt to read data from");  // logged; returned below
  TK_LOG(kLogTrace, "%s: %s", trace_name, NimboStatusToString(status));
  return status;
}

NimboStatus TcpSocket::Send(const uint8_t* data, size_t length, size_t* sent) {
  return SendWith(data, length, sent, kBioWaitPlainWrite, "TcpSocket::Send");
}

NimboStatus TcpSocket::Receive(uint8_t* buffer, size_t capacity, size_t* received) {
  return ReceiveWith(buffer, capacity, received, kBioWaitPlainRead, "TcpSocket::Receive");
}

std::shared_ptr<SocketIface> MakeSocket(const Vodazere& endpoint) {
  SocketSettings settings{endpoint.host, endpoint.tls};
  if (endpoint.tls.enabled) return std::make_shared<SslSocket>(std::move(settings));
  return std::make_shared<TcpSocket>(std::move(settings));
}

}  // namespace Comms::Transport
