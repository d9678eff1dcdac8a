// The local command channel's transport (see the header).
#include "service/service_comms_lib.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/ipc/named_pipe.h"
#include "winemu/security/security.h"

namespace ServiceCommsLib {
namespace {

constexpr int kPipeNameAttempts = 10;
constexpr uint32_t kBufferSize = 0x10000;
constexpr uint32_t kNameLookupStepMs = 500;
constexpr int kNameReadAttempts = 50;
constexpr uint32_t kNameReadPauseMs = 50;
constexpr uint64_t kNameFileLimit = 0x40000000;

std::atomic<uint32_t> g_connection_wait_limit_ms{kDefaultConnectionWaitLimitMs};

constexpr uint32_t kOpenMode = winemu::PIPE_ACCESS_DUPLEX | winemu::FILE_FLAG_OVERLAPPED_PIPE;
constexpr uint32_t kPipeMode =
    winemu::PIPE_TYPE_MESSAGE | winemu::PIPE_READMODE_BYTE | winemu::PIPE_REJECT_REMOTE_CLIENTS;

bool Valid(winemu::HANDLE handle) { return winemu::IsValidHandleValue(handle); }

void CloseIfValid(winemu::HANDLE& handle) {
  if (Valid(handle)) winemu::CloseHandle(handle);
  handle = winemu::INVALID_HANDLE_VALUE;
}

// The transport state of the process.
struct Transport {
  Mutex::CriticalSectionLock lock;
  WString pipe_name;
  // A copy of the name for CurrentPipeName: an accept waits for its client
  // holding `lock`, and a caller that only wants the name must not wait
  // with it.
  std::mutex published_name_mutex;
  WString published_name;  // guarded by published_name_mutex
  winemu::HANDLE listening = winemu::INVALID_HANDLE_VALUE;
  winemu::HANDLE name_file = winemu::INVALID_HANDLE_VALUE;
  // The stop event is read by SignalStop without the lock, so its handle
  // lives in an atomic and the event itself is kept alive by a reference.
  std::atomic<winemu::HANDLE> stop_event{winemu::INVALID_HANDLE_VALUE};
  std::shared_ptr<winemu::EventObject> stop_object;
  std::mutex stop_object_mutex;  // guards stop_object
  // The connect event of the accept in progress, signalled by SignalStop
  // too so the accept's single wait sees the stop.
  std::shared_ptr<winemu::EventObject> connect_object;
  winemu::SECURITY_ATTRIBUTES attributes;
};

Transport& State() {
  static auto* state = new Transport();
  return *state;
}

winemu::HANDLE CreateInstance(const WString& name, bool first) {
  Transport& state = State();
  return winemu::CreateNamedPipeW(
      name.c_str(), kOpenMode | (first ? winemu::FILE_FLAG_FIRST_PIPE_INSTANCE : 0), kPipeMode,
      winemu::PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &state.attributes);
}

void FreeAttributes(Transport& state) {
  if (state.attributes.lpSecurityDescriptor != nullptr) {
    winemu::LocalFree(state.attributes.lpSecurityDescriptor);
  }
  state.attributes = winemu::SECURITY_ATTRIBUTES();
}

NimboStatus MakePipeName(WString& name) {
  winemu::UUID uuid;
  std::string text;
  if (winemu::UuidCreate(&uuid) != winemu::RPC_S_OK ||
      winemu::UuidToStringA(&uuid, &text) != winemu::RPC_S_OK || text.size() != 36) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  name = kPipeNamePrefix;
  for (char c : text) {
    name.push_back(static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c))));
  }
  return kStatusSuccess;
}

// Steps 2 to 7 of the start; the caller releases everything on failure.
NimboStatus StartLocked(Transport& state, const WString& pipe_name_file) {
  const winemu::HANDLE stop = winemu::CreateEventW(nullptr, true, false, nullptr);
  if (!Valid(stop)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  {
    std::lock_guard<std::mutex> hold(state.stop_object_mutex);
    state.stop_object = winemu::ReferenceEvent(stop);
  }
  state.stop_event.store(stop);

  NimboStatus status = PlatformFile::CreateProtectedSecurityDescriptor(&state.attributes, false);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }

  WString name;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kPipeNameAttempts) {
      TK_TRACE_CLEANUP(kStatusNotPermitted);
      return kStatusNotPermitted;
    }
    status = MakePipeName(name);
    if (status != kStatusSuccess) return status;
    state.listening = CreateInstance(name, true);
    if (Valid(state.listening)) break;
    const winemu::DWORD error = winemu::GetLastError();
    if (error == winemu::ERROR_ACCESS_DENIED) continue;  // the name is taken
    TK_LOG(kLogError, "Failed to setup ServiceComms Server pipe: %S with error: 0x%08x",
           name.c_str(), error);
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  state.pipe_name = name;
  {
    std::lock_guard<std::mutex> guard(state.published_name_mutex);
    state.published_name = name;
  }

  winemu::HANDLE file = winemu::INVALID_HANDLE_VALUE;
  status = PlatformFile::CreateDeleteOnCloseFile(pipe_name_file, file);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (!Valid(file)) {
    TK_LOG(kLogError, "Failed to create temporary ServiceComms dynamic pipe name file: 0x%08x",
           winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusErrorCreatingFile);
    return kStatusErrorCreatingFile;
  }
  state.name_file = file;

  std::vector<uint8_t> bytes;
  for (char16_t unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  winemu::DWORD written = 0;
  if (!winemu::WriteFile(file, bytes.data(), static_cast<winemu::DWORD>(bytes.size()), &written,
                         nullptr)) {
    TK_LOG(kLogError, "Failed to write temporary ServiceComms dynamic pipe name file: 0x%08x",
           winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusFileWriteFailed);
    return kStatusFileWriteFailed;
  }
  if (written != bytes.size()) {
    TK_LOG(kLogError, "Wrote incorrect dynamic pipe name file size: 0x%08x", written);
    TK_TRACE_CLEANUP(kStatusDataSizeIsIncorrect);
    return kStatusDataSizeIsIncorrect;
  }
  return kStatusSuccess;
}

// Reads exactly `length` bytes of the current message, waiting for it as
// `wait` allows; `more` tells whether the message holds more after them.
bool ReadExactly(winemu::HANDLE pipe, void* buffer, uint32_t length, uint32_t& got, bool& more,
                 const winemu::PipeWait& wait) {
  winemu::DWORD read = 0;
  const bool ok = winemu::ReadPipe(pipe, buffer, length, &read, wait);
  got = read;
  more = !ok && winemu::GetLastError() == winemu::ERROR_MORE_DATA;
  return (ok || more) && read == length;
}

// The waits of one connection: the wait limit, ended early by the stop.
winemu::PipeWait ConnectionWait(const PipeConnection& connection) {
  winemu::PipeWait wait;
  wait.timeout_ms = ConnectionWaitLimit();
  wait.cancel_event = Valid(connection.stop_event()) ? connection.stop_event() : nullptr;
  return wait;
}

// The status of a pipe call that gave up waiting; kStatusSuccess for any
// other error.
NimboStatus WaitEndStatus(winemu::DWORD error) {
  if (error == winemu::ERROR_TIMEOUT) return kStatusTimeoutOccurred;
  if (error == winemu::ERROR_OPERATION_ABORTED) return kStatusShuttingDown;
  return kStatusSuccess;
}

}  // namespace

PipeConnection::~PipeConnection() {
  if (Valid(pipe_)) {
    winemu::DisconnectNamedPipe(pipe_);
    winemu::CloseHandle(pipe_);
  }
  if (Valid(stop_event_)) winemu::CloseHandle(stop_event_);
}

// A seam only tests need: the program keeps kDefaultConnectionWaitLimitMs.
void SetConnectionWaitLimit(uint32_t milliseconds) {
  g_connection_wait_limit_ms.store(milliseconds == 0 ? kDefaultConnectionWaitLimitMs
                                                     : milliseconds);
}

uint32_t ConnectionWaitLimit() { return g_connection_wait_limit_ms.load(); }

WString GetPipeNameFilePath() {
  // Without a cache directory there is no place for the file: a bare name
  // would lie in whatever folder the process works in.
  const WString cache = InstallLib::GetCacheDirectory();
  if (cache.empty()) return WString();
  return cache + kPipeNameFileName;
}

bool IsServerListening() {
  WString pipe_name;
  return ReadPipeName(GetPipeNameFilePath(), pipe_name) == kStatusSuccess && !pipe_name.empty();
}

NimboStatus StartServer(const WString& pipe_name_file) {
  Transport& state = State();
  Mutex::LockGuard hold(state.lock);
  if (Valid(state.stop_event.load())) {
    SignalStop();
    (void)StopServer();
  }
  const NimboStatus status = StartLocked(state, pipe_name_file);
  if (status != kStatusSuccess) {
    CloseIfValid(state.name_file);
    SignalStop();
    (void)StopServer();
  }
  return status;
}

NimboStatus StopServer() {
  Transport& state = State();
  if (!Valid(state.stop_event.load())) return kStatusSuccess;
  Mutex::LockGuard hold(state.lock);
  FreeAttributes(state);
  state.pipe_name.clear();
  {
    std::lock_guard<std::mutex> guard(state.published_name_mutex);
    state.published_name.clear();
  }
  CloseIfValid(state.listening);
  CloseIfValid(state.name_file);
  winemu::HANDLE stop = state.stop_event.exchange(winemu::INVALID_HANDLE_VALUE);
  CloseIfValid(stop);
  std::lock_guard<std::mutex> guard(state.stop_object_mutex);
  state.stop_object.reset();
  return kStatusSuccess;
}

void SignalStop() {
  Transport& state = State();
  std::lock_guard<std::mutex> hold(state.stop_object_mutex);
  if (state.stop_object != nullptr) state.stop_object->Set();
  if (state.connect_object != nullptr) state.connect_object->Set();
}

WString CurrentPipeName() {
  Transport& state = State();
  std::lock_guard<std::mutex> guard(state.published_name_mutex);
  return state.published_name;
}

NimboStatus AcceptConnection(std::shared_ptr<PipeConnection>& connection) {
  Transport& state = State();
  Mutex::LockGuard hold(state.lock);
  const winemu::HANDLE stop = state.stop_event.load();
  if (!Valid(stop) || !Valid(state.listening)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  winemu::ScopedHandle connect_event(winemu::CreateEventW(nullptr, true, false, nullptr));
  if (!connect_event) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  {
    std::lock_guard<std::mutex> guard(state.stop_object_mutex);
    state.connect_object = winemu::ReferenceEvent(connect_event.get());
  }
  struct ClearConnect {
    Transport& state;
    ~ClearConnect() {
      std::lock_guard<std::mutex> guard(state.stop_object_mutex);
      state.connect_object.reset();
    }
  } clear_connect{state};

  winemu::OVERLAPPED overlapped;
  overlapped.hEvent = connect_event.get();
  if (winemu::ConnectNamedPipe(state.listening, &overlapped)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const winemu::DWORD error = winemu::GetLastError();
  if (error == winemu::ERROR_NO_DATA) {
    winemu::DisconnectNamedPipe(state.listening);
    TK_TRACE_CLEANUP(kStatusNotConnected);
    return kStatusNotConnected;
  }
  if (error == winemu::ERROR_PIPE_CONNECTED) {
    winemu::SetEvent(connect_event.get());
  } else if (error != winemu::ERROR_IO_PENDING) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // One wait serves both: SignalStop sets the connect event as well, and
  // the stop event decides which one it was.
  const winemu::DWORD waited =
      winemu::WaitForSingleObject(stop, 0) == winemu::WAIT_OBJECT_0
          ? winemu::WAIT_OBJECT_0
          : winemu::WaitForSingleObject(connect_event.get(), winemu::INFINITE);
  if (waited != winemu::WAIT_OBJECT_0) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (winemu::WaitForSingleObject(stop, 0) == winemu::WAIT_OBJECT_0) {
    TK_TRACE_CLEANUP(kStatusShuttingDown);
    return kStatusShuttingDown;
  }

  // The connected instance leaves the listening slot, with a handle of its
  // own to the stop event: a restart of the server closes the transport's.
  std::shared_ptr<winemu::EventObject> stop_object;
  {
    std::lock_guard<std::mutex> guard(state.stop_object_mutex);
    stop_object = state.stop_object;
  }
  const winemu::HANDLE connection_stop =
      stop_object != nullptr ? winemu::InsertHandle(stop_object) : winemu::INVALID_HANDLE_VALUE;
  auto connected = std::make_shared<PipeConnection>(state.listening, connection_stop);
  state.listening = CreateInstance(state.pipe_name, false);
  if (!Valid(state.listening)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  connection = std::move(connected);
  return kStatusSuccess;
}

NimboStatus ReadRequest(const std::shared_ptr<PipeConnection>& connection, int& command_id,
                        std::string& body) {
  if (connection == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const winemu::PipeWait wait = ConnectionWait(*connection);
  uint8_t header[kRequestHeaderSize] = {};
  uint32_t got = 0;
  bool more = false;
  const bool read = ReadExactly(connection->handle(), header, kRequestHeaderSize, got, more, wait);
  const winemu::DWORD read_error = read ? 0 : winemu::GetLastError();
  if (!read && got == 0) {
    const NimboStatus ended = WaitEndStatus(read_error);
    if (ended == kStatusTimeoutOccurred) {
      TK_LOG(kLogDebug, "ServiceComms client sent no request within %u ms", wait.timeout_ms);
    }
    if (ended != kStatusSuccess) {
      TK_TRACE_CLEANUP(ended);
      return ended;
    }
  }
  if (!read || header[0] != kFrameVersion || header[3] < kMinCommandId ||
      header[3] > kMaxCommandId) {
    TK_LOG(kLogDebug,
           "ServiceComms message header failed validation.  Read: %u/%u bytes (Last Error: %u), "
           "Version: 0x%02x, Command: %hu",
           got, static_cast<unsigned>(kRequestHeaderSize), read_error, header[0],
           static_cast<unsigned short>(header[3]));
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    return kStatusInvalidFormat;
  }
  const uint32_t length =
      static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8);
  // A request is one message: the body follows its header in it, or, when
  // none is declared, nothing does.
  if (more != (length > 0)) {
    TK_LOG(kLogDebug, "ServiceComms message body does not match its declared length %u", length);
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    return kStatusInvalidFormat;
  }
  std::string received;
  if (length > 0) {
    received.resize(length);
    bool body_more = false;
    if (!ReadExactly(connection->handle(), received.data(), length, got, body_more, wait) ||
        body_more) {
      TK_TRACE_CLEANUP(kStatusInvalidFormat);
      return kStatusInvalidFormat;
    }
  }
  command_id = header[3];
  body = std::move(received);
  return kStatusSuccess;
}

NimboStatus SendReply(const std::shared_ptr<PipeConnection>& connection, NimboStatus status,
                      const std::string& body) {
  if (connection == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (body.size() > kMaxBodySize) {
    TK_TRACE_CLEANUP(kStatusTooBig);
    return kStatusTooBig;
  }
  std::string message(kReplyHeaderSize, '\0');
  message[0] = static_cast<char>(kFrameVersion);
  message[1] = static_cast<char>(body.size() & 0xFF);
  message[2] = static_cast<char>(body.size() >> 8);
  const uint32_t word = static_cast<uint32_t>(static_cast<int32_t>(status));
  for (int i = 0; i < 4; ++i) message[3 + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
  message += body;
  const winemu::PipeWait wait = ConnectionWait(*connection);
  winemu::DWORD written = 0;
  if (!winemu::WritePipe(connection->handle(), message.data(),
                         static_cast<winemu::DWORD>(message.size()), &written, wait) ||
      written != message.size() || !winemu::FlushPipe(connection->handle(), wait)) {
    NimboStatus failure = WaitEndStatus(winemu::GetLastError());
    if (failure == kStatusSuccess) failure = kStatusFailureInAnExternalSoftwareComponent;
    TK_TRACE_CLEANUP(failure);
    return failure;
  }
  return kStatusSuccess;
}

NimboStatus ReadPipeName(const WString& pipe_name_file, WString& pipe_name) {
  pipe_name.clear();
  if (winemu::GetFileAttributesW(pipe_name_file.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    return kStatusNotFound;
  }
  NimboStatus status = kStatusSuccess;
  WString previous;
  bool have_previous = false;
  for (int attempt = 0; attempt < kNameReadAttempts; ++attempt) {
    Vantrell::File file;
    Buffer contents;
    status = PlatformFile::Open(file, false, pipe_name_file, FileAccessKind::ReadNoOplock, false,
                                PlatformFile::DefaultShareMode, false);
    if (status == kStatusSuccess)
      status = PlatformFile::ReadAll(file, contents, false, kNameFileLimit);
    WString text;
    if (status == kStatusSuccess) {
      const uint8_t* data = contents.Data();
      for (size_t i = 0; i + 1 < contents.Size(); i += 2) {
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
      }
      pipe_name = text;
      if (have_previous && text == previous && !text.empty()) return kStatusSuccess;
    }
    previous = text;
    have_previous = status == kStatusSuccess;
    winemu::Sleep(kNameReadPauseMs);
  }
  if (status != kStatusSuccess && status != kStatusNotFound) {
    TK_LOG(kLogError, "Failed to read ServiceComms pipe name file [%S]: %s", pipe_name_file.c_str(),
           NimboStatusToString(status));
  }
  return status;
}

NimboStatus SendCommand(const WString& pipe_name_file, uint32_t timeout_ms, int command_id,
                        const std::string& body, NimboStatus& command_status, std::string& reply,
                        winemu::HANDLE cancel_event) {
  if (body.size() > kMaxBodySize) {
    TK_TRACE_CLEANUP(kStatusTooBig);
    return kStatusTooBig;
  }
  std::string request(kRequestHeaderSize, '\0');
  request[0] = static_cast<char>(kFrameVersion);
  request[1] = static_cast<char>(body.size() & 0xFF);
  request[2] = static_cast<char>(body.size() >> 8);
  request[3] = static_cast<char>(command_id & 0xFF);
  request += body;
  std::vector<uint8_t> answer(kMaxBodySize + kReplyHeaderSize);

  // One deadline for all of the call; a manual clock moves it only when
  // told to, and a change of the installed clock keeps the time left.
  winemu::TickDeadline deadline(timeout_ms);
  const auto remaining = [&deadline]() -> uint32_t {
    return static_cast<uint32_t>(std::min<uint64_t>(deadline.Remaining(), UINT32_MAX));
  };
  WString pipe_name;
  NimboStatus status = ReadPipeName(pipe_name_file, pipe_name);
  while (status == kStatusNotFound) {
    const uint32_t left = remaining();
    if (left <= kNameLookupStepMs) {
      TK_TRACE_CLEANUP(kStatusTimeoutOccurred);
      return kStatusTimeoutOccurred;
    }
    if (cancel_event != nullptr) {
      if (winemu::WaitForSingleObject(cancel_event, kNameLookupStepMs) != winemu::WAIT_TIMEOUT) {
        TK_TRACE_CLEANUP(kStatusShuttingDown);
        return kStatusShuttingDown;
      }
    } else {
      winemu::Sleep(kNameLookupStepMs);
    }
    status = ReadPipeName(pipe_name_file, pipe_name);
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }

  winemu::PipeWait wait;
  wait.timeout_ms = remaining();
  wait.cancel_event = cancel_event;
  winemu::DWORD received = 0;
  if (wait.timeout_ms == 0 ||
      !winemu::CallNamedPipeWithin(pipe_name.c_str(), request.data(),
                                   static_cast<winemu::DWORD>(request.size()), answer.data(),
                                   static_cast<winemu::DWORD>(answer.size()), &received, wait)) {
    const winemu::DWORD error =
        wait.timeout_ms == 0 ? winemu::ERROR_TIMEOUT : winemu::GetLastError();
    status = WaitEndStatus(error);
    if (status == kStatusSuccess && error == winemu::ERROR_FILE_NOT_FOUND) {
      status = kStatusNotFound;
    } else if (status == kStatusSuccess) {
      TK_LOG(kLogDebug, "CallNamedPipeW failed with: %u", error);
      status = kStatusFailureInAnExternalSoftwareComponent;
    }
    TK_TRACE_CLEANUP(status);
    return status;
  }
  const uint32_t length = received >= kReplyHeaderSize ? static_cast<uint32_t>(answer[1]) |
                                                             (static_cast<uint32_t>(answer[2]) << 8)
                                                       : 0;
  if (received < kReplyHeaderSize || answer[0] != kFrameVersion ||
      length + kReplyHeaderSize != received) {
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    return kStatusInvalidFormat;
  }
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(answer[3 + i]) << (8 * i);
  command_status = static_cast<NimboStatus>(static_cast<int32_t>(word));
  reply.assign(reinterpret_cast<const char*>(answer.data()) + kReplyHeaderSize, length);
  return kStatusSuccess;
}

}  // namespace ServiceCommsLib
