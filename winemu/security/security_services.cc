#include "winemu/security/security_services.h"

#include <cstring>
#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_objects.h"
#include "winemu/system/services/service_manager.h"

namespace winemu {
namespace {

// The manager's handle object.
class ServiceManagerObject : public HandleObject {};

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

std::shared_ptr<SecuredObjectHandle> ServiceOf(SC_HANDLE handle) {
  auto object = ReferenceHandle<SecuredObjectHandle>(handle);
  if (!object || object->security()->type != SE_SERVICE) return nullptr;
  return object;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* /*database*/,
                         ACCESS_MASK /*access*/) {
  if (machine != nullptr && machine[0] != 0) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  int64_t fault = 0;
  if (TakeApiFault("OpenSCManager", "", &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  return InsertHandle(std::make_shared<ServiceManagerObject>());
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, ACCESS_MASK access) {
  if (!ReferenceHandle<ServiceManagerObject>(manager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  int64_t fault = 0;
  if (TakeApiFault("OpenService", Utf16ToUtf8(WString(name)), &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  // A service whose record another process wrote, or deleted.
  if (!EnsureServiceObject(name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  HANDLE handle = nullptr;
  DWORD code = OpenSecuredObject(SE_SERVICE, name, access, &handle);
  if (code != ERROR_SUCCESS) {
    SetLastError(code == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : code);
    return nullptr;
  }
  return handle;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  if (!ReferenceHandle<ServiceManagerObject>(handle) && !ServiceOf(handle)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(handle);
}

bool QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (needed == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  const SECURITY_INFORMATION known = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  if ((information & ~known) != 0 || information == 0) return Fail(ERROR_INVALID_PARAMETER);
  const ACCESS_MASK required =
      (information & SACL_SECURITY_INFORMATION ? ACCESS_SYSTEM_SECURITY : 0) |
      (information & ~SACL_SECURITY_INFORMATION ? READ_CONTROL : 0);
  if ((object->granted() & required) != required) return Fail(ERROR_ACCESS_DENIED);
  SecurityModel full;
  {
    std::lock_guard<std::mutex> guard(object->security()->lock);
    full = object->security()->model;
  }
  SecurityModel part;
  if (information & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (information & GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (information & DACL_SECURITY_INFORMATION) {
    part.dacl = full.dacl;
    part.control |= full.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED);
  }
  if (information & SACL_SECURITY_INFORMATION) {
    part.sacl = full.sacl;
    part.control |= full.control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
  }
  const std::vector<BYTE> bytes = ModelToSelfRelative(part);
  *needed = static_cast<DWORD>(bytes.size());
  if (descriptor == nullptr || size < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(descriptor, bytes.data(), bytes.size());
  return true;
}

bool SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  const SECURITY_INFORMATION known = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  if ((information & ~known) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (information == 0) return true;  // nothing to write
  SecurityModel given;
  if (!ModelFromDescriptor(descriptor, &given)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  ACCESS_MASK required = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
    required |= WRITE_OWNER;
  if (information & DACL_SECURITY_INFORMATION) required |= WRITE_DAC;
  if (information & SACL_SECURITY_INFORMATION) required |= ACCESS_SYSTEM_SECURITY;
  if ((object->granted() & required) != required) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> guard(object->security()->lock);
  SecurityModel& model = object->security()->model;
  if (information & OWNER_SECURITY_INFORMATION) model.owner = given.owner;
  if (information & GROUP_SECURITY_INFORMATION) model.group = given.group;
  if (information & DACL_SECURITY_INFORMATION) {
    model.dacl = given.dacl;
    model.control =
        static_cast<WORD>((model.control & ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)) |
                          (given.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)));
  }
  if (information & SACL_SECURITY_INFORMATION) model.sacl = given.sacl;
  return true;
}

}  // namespace winemu
