// The child-process launcher.
#include "service/child/exec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "platform/process/process_control.h"
#include "platform/security/service_protection.h"
#include "platform/system/os_utils.h"
#include "service/child/handle_handover.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/base/message_table.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/launch/job_objects.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/processes.h"

namespace ResponseActions {

// Starts child processes, collects what they write and ends them on timeout, cancellation or
// shutdown. Run is the blocking path: it starts the child suspended through StartProcess, and a
// monitor thread resumes it, polls its pipes into two collectors and terminates it when its time
// is up, while Run itself watches this flag and the caller's cancel flag. The collectors are
// shared between the monitor and its readers under the MonitoredProcess lock. Close must run
// before a MonitoredProcess goes away, because the monitor thread works on a plain pointer to it.
std::atomic<bool>& ShutdownFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace ResponseActions

namespace Exec {
namespace {

using winemu::HANDLE;
using winemu::IsValidHandleValue;

// The monitor empties the pipes about every kPollMs. A child that writes more than the pipe holds
// between two polls blocks in its write until the next one.
constexpr uint32_t kPipeBufferSize = 32768;
// Size of the stack buffer for collectors that keep their text in memory.
constexpr uint32_t kReadChunk = 1024;
// Reads of a collector that writes to a file: a pipe's worth per write.
constexpr uint32_t kFileReadChunk = 65536;
// The block in which a wrapped file is put back in order.
constexpr size_t kReorderBlock = 1048576;
constexpr uint32_t kPollMs = 50;
// Bounds the wait for a child's acknowledgement that it took over its standard handles, so Resume
// cannot hang on a child that does not answer.
constexpr uint32_t kHandoverWaitMs = 5000;
constexpr uint32_t kEndWaitMs = 5000;

// Reports nothing to its caller. On failure both ends become INVALID_HANDLE_VALUE, and
// StartProcess finds that out when it is asked to redirect.
void MakePipe(HANDLE& read_end, HANDLE& write_end) {
  winemu::SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = true;
  attributes.lpSecurityDescriptor = nullptr;
  if (!winemu::CreatePipe(&read_end, &write_end, &attributes, kPipeBufferSize)) {
    // The error code is read before anything else, since a later system call could overwrite it.
    const uint32_t error = winemu::GetLastError();
    read_end = winemu::INVALID_HANDLE_VALUE;
    write_end = winemu::INVALID_HANDLE_VALUE;
    TK_LOG(kLogError, "CreatePipe failed with error %d", static_cast<int>(error));
  }
}

// A path that holds a double quote must be one quoted token: one argument
// that reads back to the same text when quoted again.
bool IsWellQuoted(const WString& path) {
  // For example "C:\a b\x.exe" in quotes splits into one argument and quotes back to the same
  // text. An unquoted C:\a "b" splits into two, and "a"b splits into the one argument ab, which
  // quotes back as "ab" and differs; both are refused.
  const std::vector<WString> parts = winemu::SplitCommandLineArguments(path);
  return parts.size() == 1 &&
         winemu::QuoteCommandLineArgument(parts[0], winemu::ArgumentQuoting::kAlways) == path;
}

// A wait of zero only asks for the current state. A suspended child counts as running; one that
// was not fully started, has ended or cannot be waited for does not.
bool IsStillRunning(ChildProcess& child) {
  return child.started && IsValidHandleValue(child.processInformation.hProcess) &&
         winemu::WaitForSingleObject(child.processInformation.hProcess, 0) == winemu::WAIT_TIMEOUT;
}

// Undoes a start that failed after the process was created.
void AbandonStart(ChildProcess& child) {
  // Does nothing for a child marked as started, so it is for the failure paths before `started` is
  // set. Without it the process would stay behind suspended, with nobody to resume it.
  if (child.started || !IsValidHandleValue(child.processInformation.hProcess)) return;
  winemu::TerminateProcess(child.processInformation.hProcess, 1);
  CloseHandleField(child.processInformation.hProcess);
  CloseHandleField(child.processInformation.hThread);
  CloseHandleField(child.job);
  child.redirect = false;
  child.inJob = false;
}

}  // namespace

// The field is set to null afterwards, so closing it a second time, as the destructor may do after
// AbandonStart, has no effect.
void CloseHandleField(HANDLE& handle) {
  if (IsValidHandleValue(handle)) winemu::CloseHandle(handle);
  handle = nullptr;
}

bool IsThisProcessProtected() { return Service::IsProcessProtected(); }

// The pipes are made whether or not the child will be redirected. A constructor has no status to
// give back, so a failed pipe only stops a start that asks for redirection.
ChildProcess::ChildProcess() {
  MakePipe(stdoutRead, childStdoutWrite);
  MakePipe(stderrRead, childStderrWrite);
  MakePipe(childStdinRead, stdinWrite);
}

// Releases handles but does not end the child, because closing a process handle leaves the process
// running. Whoever wants it ended calls Terminate, or Close on the monitored process, first.
ChildProcess::~ChildProcess() {
  const bool held =
      IsValidHandleValue(handoverMutex) &&
      winemu::WaitForSingleObject(handoverMutex, winemu::INFINITE) == winemu::WAIT_OBJECT_0;
  // The event, view and section of the handover go away while the mutex is held, so they are not
  // removed under another holder of it.
  CloseHandleField(handoverEvent);
  if (handoverView != nullptr) {
    winemu::UnmapViewOfFile(handoverView);
    handoverView = nullptr;
  }
  CloseHandleField(handoverSection);
  // Released before its handle is closed, since closing alone would leave the mutex owned by this
  // thread.
  if (held) winemu::ReleaseMutex(handoverMutex);
  CloseHandleField(handoverMutex);
  CloseHandleField(job);
  CloseHandleField(processInformation.hProcess);
  CloseHandleField(processInformation.hThread);
  CloseHandleField(childStdoutWrite);
  CloseHandleField(stdoutRead);
  CloseHandleField(childStderrWrite);
  CloseHandleField(stderrRead);
  CloseHandleField(stdinWrite);
  CloseHandleField(childStdinRead);
  path.clear();
  commandLine.clear();
}

// The process is created suspended, then put into a job and given its standard handles, and
// resumed last, so none of its code runs before the setup is complete. A failure after creation
// goes through AbandonStart, which ends the process again. With `start_suspended` the caller has
// to call Resume itself, as the monitor thread does.
NimboStatus StartProcess(ChildProcess& child, const WString& path, const WString& arguments,
                         bool redirect, bool show_window, bool start_suspended, HANDLE user_token,
                         const void* environment, const WString& working_directory,
                         LaunchOptions options) {
  if (child.started) {
    TK_LOG(kLogTrace, "Process already started");
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  if (path.empty()) {
    TK_LOG(kLogTrace, "Empty executable path");
    return kStatusInvalidParameter;
  }
  const bool ppl_supported = Service::IsPplSupported();
  // An explicit wish for antimalware protection fails on a host without support, whereas
  // kProtectionSameAsCaller goes on there and starts the child without the protection attribute.
  if (options.kind == kProtectionAntimalwareLight && !ppl_supported) {
    TK_LOG(kLogError, "Unable to start process as PPL, PPL is not supported on this host");
    return kStatusInvalidType;
  }
  child.redirect = redirect;
  child.path = path;

  // The command line is handed over as zero-terminated text, so a NUL inside the path would cut it
  // short and name a different program.
  if (path.find(u'\0') != WString::npos) {
    TK_LOG(kLogTrace, "Executable path holds a NUL character");
    return kStatusInvalidInput;
  }
  if (path.find(u'"') != WString::npos) {
    if (!IsWellQuoted(path)) {
      TK_LOG(kLogTrace, "Executable path is not quoted correctly: %S", path.c_str());
      return kStatusInvalidInput;
    }
    child.commandLine = path;
  } else {
    // The quotes are added even to a path without spaces. No application name is passed at
    // creation, so the system takes the program from the first token, and an unquoted C:\a b\x.exe
    // could be read as C:\a.
    child.commandLine = winemu::QuoteCommandLineArgument(path, winemu::ArgumentQuoting::kAlways);
  }
  // Arguments are appended as given; quoting each of them is up to the caller.
  if (!arguments.empty()) child.commandLine += u" " + arguments;
  const char16_t* directory = working_directory.empty() ? nullptr : working_directory.c_str();

  winemu::STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.wShowWindow = show_window ? winemu::SW_SHOW : winemu::SW_HIDE;
  startup.StartupInfo.dwFlags =
      redirect ? winemu::STARTF_USESTDHANDLES : winemu::STARTF_USESHOWWINDOW;

  // Declared at function scope because the attribute list keeps a pointer to it, which must stay
  // valid until the process has been created.
  uint32_t protection_value = 0;
  switch (options.kind) {
    case kProtectionNone:
      break;
    case kProtectionSameAsCaller:
      protection_value = winemu::PROTECTION_LEVEL_SAME;
      break;
    case kProtectionAntimalwareLight:
      protection_value = winemu::PROTECTION_LEVEL_ANTIMALWARE_LIGHT;
      break;
    default:
      TK_LOG(kLogTrace, "Unknown protection kind %u", options.kind);
      return kStatusInvalidType;
  }
  // Suspended even when the caller wants the child to run at once; the resume near the end of this
  // method takes care of that.
  uint32_t flags = winemu::CREATE_SUSPENDED | winemu::CREATE_NO_WINDOW;
  std::vector<uint8_t> attribute_storage;
  winemu::PROC_THREAD_ATTRIBUTE_LIST* attributes = nullptr;
  // Deletes the list on every way out of the function. It is declared after the storage, so it is
  // destroyed first and the list's memory still exists at that point.
  struct AttributeListCleanup {
    winemu::PROC_THREAD_ATTRIBUTE_LIST*& list;
    ~AttributeListCleanup() {
      if (list != nullptr) winemu::DeleteProcThreadAttributeList(list);
    }
  } attribute_cleanup{attributes};
  if (ppl_supported && options.kind != kProtectionNone) {
    size_t size = 0;
    // The first call is expected to fail with ERROR_INSUFFICIENT_BUFFER and to put the needed size
    // into `size`. Success, or another error, means that the size cannot be relied on.
    if (winemu::InitializeProcThreadAttributeList(nullptr, 1, 0, &size) ||
        winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) {
      TK_LOG(kLogTrace, "Attribute list size query failed with %u", winemu::GetLastError());
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    try {
      attribute_storage.resize(size);
    } catch (const std::bad_alloc&) {
      TK_LOG(kLogTrace, "Attribute list allocation failed");
      return kStatusOutOfMemory;
    }
    auto* list = reinterpret_cast<winemu::PROC_THREAD_ATTRIBUTE_LIST*>(attribute_storage.data());
    if (!winemu::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      TK_LOG(kLogTrace, "Attribute list initialisation failed with %u", winemu::GetLastError());
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    // Set only after the initialisation succeeded, so the cleanup does not delete a list that was
    // never set up.
    attributes = list;
    if (!winemu::UpdateProcThreadAttribute(list, 0, winemu::PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL,
                                           &protection_value, sizeof(protection_value), nullptr,
                                           nullptr)) {
      TK_LOG(kLogTrace, "Attribute list update failed with %u", winemu::GetLastError());
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    startup.lpAttributeList = list;
    flags |= winemu::EXTENDED_STARTUPINFO_PRESENT | winemu::CREATE_PROTECTED_PROCESS;
  }

  // CreateProcessW may write into the command line, so it gets a copy of its own. The vector is
  // filled with zeros and two units longer than the text, which terminates it; the copy counts two
  // bytes per char16_t.
  std::vector<char16_t> command_line(child.commandLine.size() + 2, u'\0');
  std::memcpy(command_line.data(), child.commandLine.data(), child.commandLine.size() * 2);
  bool created;
  // The environment block is used only together with a user token. Without a token the child
  // inherits this process's environment and `environment` is ignored.
  if (IsValidHandleValue(user_token)) {
    created =
        winemu::CreateProcessAsUserW(user_token, nullptr, command_line.data(), nullptr, nullptr,
                                     false, flags | winemu::CREATE_UNICODE_ENVIRONMENT, environment,
                                     directory, &startup.StartupInfo, &child.processInformation);
  } else {
    created =
        winemu::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, false, flags,
                               nullptr, directory, &startup.StartupInfo, &child.processInformation);
  }
  if (!created) {
    TK_LOG(kLogTrace, "Process creation failed for %S with %u", child.commandLine.c_str(),
           winemu::GetLastError());
    // Cleared so that later checks of the handles see no process.
    child.processInformation = {};
    return kStatusFailureInAnExternalSoftwareComponent;
  }

  NimboStatus status = kStatusSuccess;
  PlatformProcesses::ProtectionLevel level;
  // The level is read from the created process instead of being taken from the request, because
  // the choice of job and handle placement below depends on what it really got.
  if (PlatformProcesses::ReadProtectionLevel(child.processInformation.hProcess, level) !=
      kStatusSuccess) {
    status = kStatusFailureInAnExternalSoftwareComponent;
    TK_LOG(kLogError, "Failed to query process protection level of process we created: %s",
           NimboStatusToString(status));
    AbandonStart(child);
    return status;
  }
  const uint8_t signer = level.signer;
  const bool self_protected = IsThisProcessProtected();
  // An unprotected child, or a launcher that is itself protected, gets a job. In the remaining
  // case, an unprotected launcher with a protected child, there is none, and Terminate falls back
  // to the process handle.
  if (self_protected || signer == 0) {
    child.job = winemu::CreateJobObjectW(nullptr, nullptr);
    if (child.job == nullptr) {
      TK_LOG(kLogTrace, "Job creation failed with %u", winemu::GetLastError());
      AbandonStart(child);
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    // Done while the child is still suspended, so processes it creates later belong to the job too
    // and end with it.
    if (!winemu::AssignProcessToJobObject(child.job, child.processInformation.hProcess)) {
      TK_LOG(kLogTrace, "Job assignment failed with %u", winemu::GetLastError());
      AbandonStart(child);
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    child.inJob = true;
  }

  if (redirect) {
    // All six ends are checked, including those kept by this side, since any of them may have
    // failed in MakePipe.
    const HANDLE ends[] = {child.childStdinRead,   child.stdinWrite, child.stderrRead,
                           child.childStderrWrite, child.stdoutRead, child.childStdoutWrite};
    for (HANDLE end : ends) {
      if (!IsValidHandleValue(end)) {
        TK_LOG(kLogTrace, "A pipe end is missing; cannot redirect");
        AbandonStart(child);
        return kStatusInvalidOrUnpermittedStateEncountered;
      }
    }
    // The same case that gets no job: the launcher does not write into the protected child but
    // leaves a request, which the child acknowledges after it has been resumed.
    if (!self_protected && signer != 0) {
      status = CreateStdHandleRequest(child, options.noStdin);
    } else {
      // Into the child's process parameters, which it reads when it starts.
      const struct {
        int which;
        HANDLE handle;
      } placements[] = {{OsUtils::kStdInput, child.childStdinRead},
                        {OsUtils::kStdOutput, child.childStdoutWrite},
                        {OsUtils::kStdError, child.childStderrWrite}};
      for (const auto& placement : placements) {
        status = OsUtils::ReplaceStdHandle(child.processInformation.hProcess, placement.which,
                                           placement.handle);
        if (status != kStatusSuccess) break;
      }
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogTrace, "Standard handle placement failed: %s", NimboStatusToString(status));
      AbandonStart(child);
      return status;
    }
  }

  if (!start_suspended) {
    status = Resume(child);
    if (status != kStatusSuccess) {
      AbandonStart(child);
      return status;
    }
  }
  // Set last, because AbandonStart leaves a started child alone, and because Terminate and
  // IsStillRunning act only on a started one.
  child.started = true;
  return kStatusSuccess;
}

NimboStatus Resume(ChildProcess& child, uint32_t* handover_error) {
  // ResumeThread returns the previous suspend count, and 0xFFFFFFFF stands for failure.
  if (winemu::ResumeThread(child.processInformation.hThread) == 0xFFFFFFFF) {
    TK_LOG(kLogTrace, "ResumeThread failed with %u", winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // Without a handover view the child has its handles already and nothing is left to wait for.
  // With one, success means that the child acknowledged within kHandoverWaitMs.
  if (child.handoverView == nullptr) return kStatusSuccess;
  return AwaitStdHandleAcknowledgement(child, kHandoverWaitMs, handover_error);
}

// Ending a process is asynchronous; waiting (bounded) for the end means a
// caller that reads the exit code next gets the code given, not
// STILL_ACTIVE.
static void AwaitEnd(ChildProcess& child) {
  if (IsValidHandleValue(child.processInformation.hProcess)) {
    (void)winemu::WaitForSingleObject(child.processInformation.hProcess, kEndWaitMs);
  }
}

// Ends the whole job where there is one, so processes started by the child end as well; otherwise
// just the child. Both ways then wait up to kEndWaitMs, and success is returned even if that wait
// runs out.
NimboStatus Terminate(ChildProcess& child, uint32_t exit_code) {
  if (!child.started ||
      (!IsValidHandleValue(child.job) && !IsValidHandleValue(child.processInformation.hProcess))) {
    TK_LOG(kLogTrace, "No started child to terminate");
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  if (child.inJob && IsValidHandleValue(child.job)) {
    if (!winemu::TerminateJobObject(child.job, exit_code)) {
      TK_LOG(kLogTrace, "TerminateJobObject failed with %u", winemu::GetLastError());
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    AwaitEnd(child);
    return kStatusSuccess;
  }
  if (!winemu::TerminateProcess(child.processInformation.hProcess, exit_code)) {
    const uint32_t error = winemu::GetLastError();
    // Terminating a process that has already ended gives access denied. The zero wait tells this
    // apart from a real refusal, where the process is still running.
    if (error == winemu::ERROR_ACCESS_DENIED &&
        winemu::WaitForSingleObject(child.processInformation.hProcess, 0) != winemu::WAIT_TIMEOUT) {
      return kStatusSuccess;  // it had already ended
    }
    TK_LOG(kLogTrace, "TerminateProcess failed with %u", error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  AwaitEnd(child);
  return kStatusSuccess;
}

// ---- Output collectors ----------------------------------------------------

namespace {

bool WriteAt(Vantrell::File& file, uint64_t offset, const char* bytes, size_t count) {
  // Nothing to write counts as success and leaves the file position alone.
  if (count == 0) return true;
  if (file.Seek(static_cast<int64_t>(offset), 0, nullptr) != kStatusSuccess) return false;
  const int64_t written = file.Write(bytes, count);
  // A short write is a failure too, not only a negative result.
  return written >= 0 && static_cast<uint64_t>(written) == count;
}

// Copies bytes first..first+count of `from` to the end of `to`.
bool CopyRange(Vantrell::File& from, uint64_t first, uint64_t count, Vantrell::File& to,
               std::vector<char>& block) {
  if (from.Seek(static_cast<int64_t>(first), 0, nullptr) != kStatusSuccess) return false;
  while (count > 0) {
    // The last round takes what is left: with a block of 1 MiB, a range of 2.5 MiB is copied as 1,
    // 1 and 0.5 MiB. A read shorter than asked for ends the copy as failed.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, block.size()));
    const int64_t got = from.Read(block.data(), want, true);
    if (got != static_cast<int64_t>(want)) return false;
    if (to.Write(block.data(), want) != static_cast<int64_t>(want)) return false;
    count -= want;
  }
  return true;
}

}  // namespace

void OutputCollector::Clear(bool keep_last_mode) {
  // Swapping with an empty string gives the memory back, which clear() would not promise. File and
  // path stay untouched, so a WriteTo done before StartMonitor remains in effect.
  std::string().swap(data);
  full = false;
  ringIndex = 0;
  stored = 0;
  keepLast = keep_last_mode;
}

NimboStatus OutputCollector::WriteTo(const WString& path) {
  (void)winemu::DeleteFileW(path.c_str());
  auto opened = std::make_unique<Vantrell::File>();
  // The new file is opened before any member changes, so a failure leaves the collector as it was.
  // A file already at the path is deleted first, as CreateNew needs the name to be free.
  TK_RETURN_IF_ERROR(PlatformFile::CreateNew(*opened, path, FileAccessKind::ReadWrite,
                                             PlatformFile::DefaultShareMode));
  file = std::move(opened);
  filePath = path;
  stored = 0;
  fileFailed = false;
  return kStatusSuccess;
}

NimboStatus OutputCollector::FinishFile() {
  if (!file) return kStatusSuccess;
  // Taken out of the member, so the file is closed on each return below and a second call finds
  // nothing to do.
  std::unique_ptr<Vantrell::File> current = std::move(file);
  // Add cannot report a failed write, so it is remembered and surfaces here.
  if (fileFailed) return TK_FAIL(kStatusIOError);
  // Bytes are out of order only if the ring was overwritten and stopped somewhere in the middle.
  // With ringIndex at 0 the oldest byte is already first.
  if (!(full && keepLast && ringIndex != 0)) return kStatusSuccess;
  // The oldest byte is at ringIndex: the bytes from there to the end come
  // first. Written to a second file, which then replaces the ring.
  const WString ordered = filePath + u".order";
  (void)winemu::DeleteFileW(ordered.c_str());
  Vantrell::File target;
  TK_RETURN_IF_ERROR(PlatformFile::CreateNew(target, ordered, FileAccessKind::Write,
                                             PlatformFile::DefaultShareMode));
  std::vector<char> block(kReorderBlock);
  // With a limit of 10 and ringIndex 3, bytes 3 to 9 are copied first and then 0 to 2, which gives
  // the order in which they arrived.
  const bool copied = CopyRange(*current, ringIndex, limit - ringIndex, target, block) &&
                      CopyRange(*current, 0, ringIndex, target, block);
  // Both files are closed before the move, since an open handle could stop the ring file from
  // being replaced.
  target.Close();
  current.reset();
  if (!copied ||
      !winemu::MoveFileExW(ordered.c_str(), filePath.c_str(), winemu::MOVEFILE_REPLACE_EXISTING)) {
    (void)winemu::DeleteFileW(ordered.c_str());
    return TK_FAIL(kStatusIOError);
  }
  ringIndex = 0;
  return kStatusSuccess;
}

// Fills up to `limit` first; beyond it, output is dropped or, with keepLast, written over the
// oldest bytes. With a limit of 10 and 8 bytes held, "abcde" puts "ab" at 8 and 9 and then "cde"
// at 0 to 2, leaving ringIndex at 3, the oldest byte. File and memory follow the same scheme.
void OutputCollector::Add(const uint8_t* bytes, size_t count) {
  const char* text = reinterpret_cast<const char*>(bytes);
  if (file) {
    if (stored < limit) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(count, limit - stored));
      // A failed write does not stop the collecting. The positions move on as if it had worked,
      // and FinishFile reports the error.
      if (!WriteAt(*file, stored, text, take)) fileFailed = true;
      stored += take;
      text += take;
      count -= take;
    }
    if (count == 0) return;
    // Set only when a byte goes beyond the limit, so output of exactly `limit` bytes is not
    // reported as truncated.
    full = true;
    if (!keepLast) return;
    while (count > 0) {
      // A run ends at the limit at the latest, so one write does not pass the end of the ring. The
      // modulo then brings ringIndex back to 0.
      const size_t run = static_cast<size_t>(std::min<uint64_t>(count, limit - ringIndex));
      if (!WriteAt(*file, ringIndex, text, run)) fileFailed = true;
      ringIndex = (ringIndex + run) % limit;
      text += run;
      count -= run;
    }
    return;
  }
  if (data.size() < limit) {
    // The whole limit is reserved at once: its pages become resident only as
    // output fills them, and the buffer is never copied into a larger one
    // (growing by doubling held old and new copies at once, and a full 50 MiB
    // collector then held 64 MiB).
    if (data.capacity() < limit) data.reserve(static_cast<size_t>(limit));
    const size_t room = static_cast<size_t>(limit - data.size());
    const size_t take = count < room ? count : room;
    data.append(text, take);
    text += take;
    count -= take;
  }
  if (count == 0) return;
  full = true;
  if (!keepLast) return;  // the rest of the chunk is dropped
  for (size_t i = 0; i < count; ++i) {
    data[ringIndex] = text[i];
    ringIndex = (ringIndex + 1) % limit;
  }
}

// Takes what the pipe holds now and returns without waiting for more. The caller holds the lock of
// the collectors, because Add changes them.
NimboStatus OutputCollector::ReadFrom(ChildProcess& child, int stream) {
  const HANDLE pipe = stream == 0 ? child.stdoutRead : child.stderrRead;
  if (!child.redirect || !IsValidHandleValue(pipe)) {
    TK_LOG(kLogTrace, "Stream %d is not redirected", stream);
    return kStatusSuccess;
  }
  uint8_t small[kReadChunk];
  std::vector<uint8_t> large;
  // Only a file collector needs the large buffer. It lives on the heap, while the small one stays
  // on the stack.
  if (file) large.resize(kFileReadChunk);
  uint8_t* scratch = file ? large.data() : small;
  const uint32_t chunk = file ? kFileReadChunk : kReadChunk;
  uint32_t got = 0;
  uint32_t want = 0;
  do {
    uint32_t available = 0;
    // Looking first is needed because ReadFile on an empty pipe with an open write end would
    // block, and the monitor would then miss the child's end and its timeout while holding the
    // lock.
    if (!winemu::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      TK_LOG(kLogTrace, "PeekNamedPipe failed with %u", winemu::GetLastError());
      return kStatusSuccess;
    }
    if (available == 0) break;
    want = available < chunk ? available : chunk;
    got = 0;
    if (!winemu::ReadFile(pipe, scratch, want, &got, nullptr)) {
      TK_LOG(kLogTrace, "ReadFile failed with %u", winemu::GetLastError());
      return kStatusSuccess;
    }
    Add(scratch, got);
    // A file collector reads what the pipe holds (less than its chunk) and
    // goes on until the pipe is empty.
  } while (got != 0 && (file ? got == want : got == chunk));
  return kStatusSuccess;
}

std::string OutputCollector::Text() const {
  if (!filePath.empty()) return std::string();  // the bytes are in the file
  // Once the ring was overwritten the text starts at ringIndex: the part from there to the end
  // comes first, then the part before it. Otherwise the data is in order already.
  if (full && keepLast) {
    std::string text(data.begin() + static_cast<ptrdiff_t>(ringIndex), data.end());
    text.append(data.begin(), data.begin() + static_cast<ptrdiff_t>(ringIndex));
    return text;
  }
  return data;
}

std::string OutputCollector::TakeText() {
  if (!filePath.empty()) return std::string();  // the bytes are in the file
  if (full && keepLast) {
    // Put in order in place, so no second buffer of the collector's size is needed, unlike the
    // copy that Text makes.
    std::rotate(data.begin(), data.begin() + static_cast<ptrdiff_t>(ringIndex), data.end());
  }
  std::string text;
  text.swap(data);
  // The buffer is empty now, so the old position would point outside it. `full` is kept, and Run
  // reads it afterwards to report the truncation.
  ringIndex = 0;
  return text;
}

// ---- Monitored process ------------------------------------------------------

std::shared_ptr<MonitoredProcess> MonitoredProcess::Create() {
  return std::shared_ptr<MonitoredProcess>(new MonitoredProcess());
}

NimboStatus MonitoredProcess::Launch(const WString& path, const WString& arguments,
                                     const WString& working_directory, int64_t timeout,
                                     bool redirect, bool show_window, bool keep_last,
                                     LaunchOptions options) {
  if (path.empty() || timeout <= 0) return kStatusInvalidParameter;
  timeoutSeconds = timeout;
  // Started suspended, because the monitor thread resumes the child and begins to count the
  // timeout at that moment.
  const NimboStatus status = StartProcess(child, path, arguments, redirect, show_window, true,
                                          nullptr, nullptr, working_directory, options);
  if (status != kStatusSuccess) return status;
  StartMonitor(keep_last);
  return kStatusSuccess;
}

void MonitoredProcess::StartMonitor(bool keep_last) {
  {
    // Cleared before the thread exists, so output of this child cannot be wiped. The braces
    // release the lock before the monitor starts and needs it.
    Mutex::LockGuard hold(lock);
    stdoutCollector.Clear(keep_last);
    stderrCollector.Clear(keep_last);
  }
  const NimboStatus status = monitorThread.Start(&MonitoredProcess::ThreadMain, this);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start a thread to monitor an executed process (%s)",
           NimboStatusToString(status));
  }
}

// Adapter between the thread's plain function and the object. It holds no reference, so the object
// must outlive the thread, which Close ensures by joining it.
uint32_t MonitoredProcess::ThreadMain(void* context) {
  return static_cast<uint32_t>(static_cast<MonitoredProcess*>(context)->Monitor());
}

// Body of the monitor thread. It returns when the child has ended, or after it was terminated for
// running past its time, and reads the pipes once more after that.
NimboStatus MonitoredProcess::Monitor() {
  NimboStatus status = Resume(child);
  if (status != kStatusSuccess) return status;
  // Taken after Resume, so a wait for the handle acknowledgement does not count against the
  // child's time.
  const uint64_t start = winemu::GetTickCount64();
  const uint64_t allowed = static_cast<uint64_t>(timeoutSeconds) * 1000;
  while (winemu::GetTickCount64() - start < allowed) {
    if (!IsStillRunning(child)) break;
    // The sleep comes before the lock is taken, so GetStdout and GetStderr wait at most for one
    // round of reading.
    winemu::Sleep(kPollMs);
    Mutex::LockGuard hold(lock);
    // ReadFrom gives success whatever it reads: a pipe it cannot read is
    // traced and the output collected so far stays.
    (void)stdoutCollector.ReadFrom(child, 0);
    (void)stderrCollector.ReadFrom(child, 1);
  }
  if (IsStillRunning(child)) {
    // The exit code given is 0, which looks like a normal end. A caller has to look at `killed` to
    // recognise a timeout.
    status = Terminate(child, 0);
    if (status != kStatusSuccess) return status;
    killed.store(true);
  }
  // One last read collects what the child wrote between the last poll and its end.
  Mutex::LockGuard hold(lock);
  (void)stdoutCollector.ReadFrom(child, 0);
  (void)stderrCollector.ReadFrom(child, 1);
  return kStatusSuccess;
}

std::string MonitoredProcess::GetStdout() {
  // The monitor may be adding output at the same time, so the text is copied under the lock. It
  // can be called while the child runs and then gives the output so far.
  Mutex::LockGuard hold(lock);
  return stdoutCollector.Text();
}

std::string MonitoredProcess::GetStderr() {
  Mutex::LockGuard hold(lock);
  return stderrCollector.Text();
}

NimboStatus MonitoredProcess::GetExitCode(uint32_t* exit_code) {
  if (exit_code == nullptr) return kStatusInvalidParameter;
  if (!child.started || !IsValidHandleValue(child.processInformation.hProcess)) {
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  // For a child that is still running the system reports STILL_ACTIVE as the code, so the value
  // means something only after the end.
  winemu::DWORD code = 0;
  if (!winemu::GetExitCodeProcess(child.processInformation.hProcess, &code)) {
    *exit_code = 0xFFFFFFFF;
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  *exit_code = code;
  return kStatusSuccess;
}

// Ending the child first is what makes the join short: the monitor sees the end at its next poll,
// reads the pipes and returns, instead of waiting out the timeout.
NimboStatus MonitoredProcess::Close() {
  if (IsStillRunning(child)) {
    const NimboStatus status = Terminate(child, 0);
    if (status != kStatusSuccess) return status;
    killed.store(true);
  }
  if (monitorThread.IsStarted()) (void)monitorThread.Join();
  return kStatusSuccess;
}

bool IsMonitorRunning(MonitoredProcess& process) {
  // The thread object is its own lock, and its state is read while that is held.
  Mutex::LockGuard hold(process.monitorThread);
  return process.monitorThread.GetState() == ThreadState::kRunning;
}

// ---- Run to completion ------------------------------------------------------

NimboStatus Run(const RunRequest& request, RunResult& result, const std::atomic<bool>* cancel) {
  // Returns success when the child was run, even if it was terminated for its timeout;
  // result.killed tells the two apart. On shutdown or cancellation neither output nor exit code is
  // filled in.
  if (request.path.empty()) return kStatusInvalidParameter;
  result.killed = false;
  if (request.timeoutSeconds <= 0) return kStatusInvalidParameter;
  std::shared_ptr<MonitoredProcess> process = MonitoredProcess::Create();
  // On each return from here on the child is ended if it still runs and the monitor is joined, so
  // the early returns below need no cleanup of their own.
  struct CloseOnExit {
    std::shared_ptr<MonitoredProcess>& process;
    ~CloseOnExit() { (void)process->Close(); }
  } closer{process};

  process->timeoutSeconds = request.timeoutSeconds;
  // Files are used only if both paths are given; with just one of them both streams stay in
  // memory.
  const bool in_files = !request.stdoutPath.empty() && !request.stderrPath.empty();
  if (in_files) {
    // The files are made before the child is started, so a path that cannot be written fails the
    // call without running anything.
    TK_RETURN_IF_ERROR(process->stdoutCollector.WriteTo(request.stdoutPath));
    TK_RETURN_IF_ERROR(process->stderrCollector.WriteTo(request.stderrPath));
  }
  NimboStatus status = StartProcess(process->child, request.path, request.arguments,
                                    request.redirect, request.showWindow, true, nullptr, nullptr,
                                    request.workingDirectory, request.options);
  if (status != kStatusSuccess) return status;
  process->StartMonitor(request.keepLast);
  // The timeout is not checked here. The monitor enforces it and then stops, which ends this loop.
  while (IsMonitorRunning(*process)) {
    if (ResponseActions::ShutdownFlag().load(std::memory_order_acquire)) {
      TK_LOG(kLogTrace, "Response actions are shutting down; giving up the child");
      return kStatusShuttingDown;
    }
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
      TK_LOG(kLogTrace, "Run cancelled");
      return kStatusCanceled;
    }
    winemu::Sleep(kPollMs);
  }
  (void)process->GetExitCode(&result.exitCode);
  {
    Mutex::LockGuard hold(process->lock);
    // Moved, not copied: a full pair of collectors is 100 MiB.
    result.stdoutText = process->stdoutCollector.TakeText();
    // Read after TakeText, which leaves `full` as it was.
    result.stdoutTruncated = process->stdoutCollector.full;
    result.stderrText = process->stderrCollector.TakeText();
    result.stderrTruncated = process->stderrCollector.full;
    if (in_files) {
      // Both files are finished before either status is looked at, so a fault in the first does
      // not leave the second open or out of order.
      const NimboStatus out = process->stdoutCollector.FinishFile();
      const NimboStatus err = process->stderrCollector.FinishFile();
      TK_RETURN_IF_ERROR(out);
      TK_RETURN_IF_ERROR(err);
      // Set only when both files are complete and in order; after an error the caller must not
      // take them for the output.
      result.streamsInFiles = true;
    }
  }
  result.killed = process->killed.load();
  return kStatusSuccess;
}

}  // namespace Exec
