/*
 * Holds each thread's last error, turns errno and NTSTATUS values into Win32 codes, and looks up
 * the English text of a code. The two translators are pure switches that do not touch the last
 * error; a caller that wants it set from errno goes through SetLastErrorFromErrno, which
 * translates first and then stores. Both fall back to ERROR_GEN_FAILURE, so an unlisted failure
 * still reads as a failure. The text lookup works from a constant table and leaves the last error
 * alone too.
 */
#include "winemu/base/errors.h"

#include <cerrno>
#include <unordered_map>

namespace winemu {
namespace {

// A new thread starts at 0, which is ERROR_SUCCESS, whatever the thread that created it had
// stored.
thread_local DWORD t_last_error = 0;

// Maps a code to its text without a line ending, which SystemMessageText appends. A code listed
// twice would not fail to build: the map keeps one entry for a key, so a second text would be
// ignored.
const std::unordered_map<DWORD, const char*>& MessageTable() {
  // Built at the first call, which the language makes thread-safe for a local static. The map is
  // not deleted, so lookups made while the process exits still find it; after construction it is
  // only read and needs no lock.
  static const auto* table = new std::unordered_map<DWORD, const char*>{
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY,
       "Not enough memory resources are available to process this command."},
      {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
      {ERROR_INVALID_ACCESS, "The access code is invalid."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
      {ERROR_NO_MORE_FILES, "There are no more files."},
      {ERROR_WRITE_PROTECT, "The media is write protected."},
      {ERROR_NOT_READY, "The device is not ready."},
      {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
      {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
      {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by another process."},
      {ERROR_LOCK_VIOLATION,
       "The process cannot access the file because another process has locked a portion of the "
       "file."},
      {ERROR_HANDLE_EOF, "Reached the end of the file."},
      {ERROR_HANDLE_DISK_FULL, "The disk is full."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_BAD_NETPATH, "The network path was not found."},
      {ERROR_BAD_NET_NAME, "The network name cannot be found."},
      {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_BROKEN_PIPE, "The pipe has been ended."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
      {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_NEGATIVE_SEEK,
       "An attempt was made to move the file pointer before the beginning of the file."},
      {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
      {ERROR_NOT_LOCKED, "The segment is already unlocked."},
      {ERROR_BAD_PATHNAME, "The specified path is invalid."},
      {ERROR_BUSY, "The requested resource is in use."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
      {ERROR_ENVVAR_NOT_FOUND,
       "The system could not find the environment option that was entered."},
      {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
      {ERROR_PIPE_BUSY, "All pipe instances are busy."},
      {ERROR_NO_DATA, "The pipe is being closed."},
      {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
      {ERROR_MORE_DATA, "More data is available."},
      {WAIT_TIMEOUT, "The wait operation timed out."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_DIRECTORY, "The directory name is invalid."},
      {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
      {ERROR_PARTIAL_COPY,
       "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
      {ERROR_OPLOCK_NOT_GRANTED, "The oplock request is denied."},
      {ERROR_DELETE_PENDING,
       "The file cannot be opened because it is in the process of being deleted."},
      {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
      {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
      {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
      {ERROR_ABANDONED_WAIT_0, "The wait was abandoned."},
      {ERROR_OPERATION_ABORTED,
       "The I/O operation has been aborted because of either a thread exit or an application "
       "request."},
      {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
      {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
      {ERROR_NOACCESS, "Invalid access to memory location."},
      {ERROR_SWAPERROR, "Error performing inpage operation."},
      {ERROR_INVALID_FLAGS, "Invalid flags."},
      {ERROR_FILE_INVALID,
       "The volume for a file has been externally altered so that the opened file is no longer "
       "valid."},
      {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
      {ERROR_BADKEY, "The configuration registry key is invalid."},
      {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
      {ERROR_CANTREAD, "The configuration registry key could not be read."},
      {ERROR_CANTWRITE, "The configuration registry key could not be written."},
      {ERROR_REGISTRY_CORRUPT, "The registry is corrupted."},
      {ERROR_KEY_DELETED,
       "Illegal operation attempted on a registry key that has been marked for deletion."},
      {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
      {ERROR_SERVICE_DISABLED,
       "The service cannot be started, either because it is disabled or because it has no enabled "
       "devices associated with it."},
      {ERROR_SERVICE_DOES_NOT_EXIST,
       "The specified service does not exist as an installed service."},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       "The service cannot accept control messages at this time."},
      {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
       "The service process could not connect to the service controller."},
      {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
      {ERROR_SERVICE_EXISTS, "The specified service already exists."},
      {ERROR_NO_UNICODE_TRANSLATION,
       "No mapping for the Unicode character exists in the target multi-byte code page."},
      {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
      {ERROR_OLD_WIN_VERSION, "The specified program requires a newer version of Windows."},
      {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
      {ERROR_NOT_FOUND, "Element not found."},
      {ERROR_CANCELLED, "The operation was canceled by the user."},
      {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
      {ERROR_NOT_ALL_ASSIGNED,
       "Not all privileges or groups referenced are assigned to the caller."},
      {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
      {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
      {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
      {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
      {ERROR_INTERNAL_ERROR, "An internal error occurred."},
      {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
      {ERROR_NO_SYSTEM_RESOURCES,
       "Insufficient system resources exist to complete the requested service."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."},
      {ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point."},
      {ERROR_INVALID_REPARSE_DATA, "The data present in the reparse point buffer is invalid."},
      {ERROR_INVALID_STATE,
       "The group or resource is not in the correct state to perform the requested operation."},
  };
  return *table;
}

}  // namespace

// Reading does not clear the value: it stays until the same thread stores another one, so a code
// left by an earlier failure can still be seen after a later success.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// Expects a positive errno value as Linux defines it. A negated one, such as -2 for ENOENT,
// matches no case and ends as ERROR_GEN_FAILURE. Several errno values share one code, so the
// result cannot be turned back into the errno.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    // Without this case an errno of 0 would reach the default and report success as a failure.
    case 0:
      return ERROR_SUCCESS;
    // Linux gives ENOENT for a missing parent directory as well as for a missing last component.
    // The number alone cannot tell them apart, so both become ERROR_FILE_NOT_FOUND; only ENOTDIR
    // gives ERROR_PATH_NOT_FOUND here.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A read-only file system is reported like a refused permission, not as ERROR_WRITE_PROTECT.
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Gives 183, not ERROR_FILE_EXISTS (80), so callers that test the result of this function for
    // a name collision must compare with 183.
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EMFILE:
    // The per-process limit (EMFILE) and the system-wide limit (ENFILE) become the same code.
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    // An exhausted quota looks like a full disk to the caller.
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    // Windows also answers access denied when a directory is opened as if it were a plain file.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_BUSY;
    // EWOULDBLOCK has the same number on Linux, so it arrives here too, and a separate case label
    // for it would not compile. A non-blocking file lock held by someone else fails this way,
    // which fits a lock violation.
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    // ENOTSUP is the same number on Linux and is covered by this label; listing both would be a
    // duplicate case.
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    // ESRCH means no such process. Windows reports an invalid parameter when a process is opened
    // by an id that does not exist.
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EFAULT:
      return ERROR_NOACCESS;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ENODEV:
    case ENXIO:
      return ERROR_DEV_NOT_EXIST;
    // Too many symbolic links met while resolving a path: the name exists but cannot be followed
    // to a file.
    case ELOOP:
      return ERROR_CANT_ACCESS_FILE;
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;
    // Covers a result out of range and a value too large for its type, for example a number that
    // does not fit the target of strtol.
    case ERANGE:
    case EOVERFLOW:
      return ERROR_ARITHMETIC_OVERFLOW;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Takes errno as an argument, so the caller should pass it before another library call can change
// it. Passing 0 stores ERROR_SUCCESS and so overwrites an earlier error.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

// Compares whole status values, not just their severity, so a status needs its own case to get a
// specific code. Example: STATUS_OBJECT_NAME_COLLISION (0xC0000035) gives 183, the same code
// EEXIST gives.
DWORD Win32ErrorFromNtStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_TIMEOUT:
      return WAIT_TIMEOUT;
    case STATUS_PENDING:
      return ERROR_IO_PENDING;
    // A warning status: part of the data was delivered and more remains. It must stay apart from
    // STATUS_BUFFER_TOO_SMALL, which becomes ERROR_INSUFFICIENT_BUFFER.
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case STATUS_NO_MORE_FILES:
      return ERROR_NO_MORE_FILES;
    case STATUS_NOT_IMPLEMENTED:
      return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_FILE:
    // A missing last component gives code 2, while a missing directory on the way has its own
    // status below and gives code 3. Here, unlike with ENOENT, the two can be told apart.
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_END_OF_FILE:
      return ERROR_HANDLE_EOF;
    case STATUS_NO_MEMORY:
    // Both kinds of shortage give code 8; ERROR_NO_SYSTEM_RESOURCES is not produced here.
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_TOO_MANY_OPENED_FILES:
      return ERROR_TOO_MANY_OPEN_FILES;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_FILE_LOCK_CONFLICT:
    // A conflict met by a read or write and a lock request that was refused both end as code 33,
    // the code EAGAIN gives as well.
    case STATUS_LOCK_NOT_GRANTED:
      return ERROR_LOCK_VIOLATION;
    case STATUS_DELETE_PENDING:
      return ERROR_DELETE_PENDING;
    case STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_DISK_FULL:
      return ERROR_DISK_FULL;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_INTERNAL_ERROR:
      return ERROR_INTERNAL_ERROR;
    // Agrees with ECANCELED, so cancelled I/O reads as 995 whichever way the failure arrived.
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case STATUS_CONNECTION_REFUSED:
      return ERROR_CONNECTION_REFUSED;
    case STATUS_FILE_IS_A_DIRECTORY:
    case STATUS_NOT_A_DIRECTORY:
      return ERROR_DIRECTORY;
    // STATUS_UNSUCCESSFUL, which carries no detail, ends here.
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Looks the code up and, when found, overwrites the string with the text plus a carriage return
// and line feed. Code 5 gives "Access is denied." followed by those two characters.
bool SystemMessageText(DWORD code, std::string* text) {
  const auto& table = MessageTable();
  auto it = table.find(code);
  // The caller's string is left untouched on this path, so its content means something only when
  // the result is true.
  if (it == table.end()) return false;
  // A null pointer is allowed and turns the call into a test of whether the code has a text.
  if (text) {
    *text = it->second;
    *text += "\r\n";
  }
  return true;
}

}  // namespace winemu
