// Stands in for the security of Windows objects that have no file: services,
// registry keys and kernel objects (tokens, events, ...). Each has a
// descriptor kept in memory, in one process-wide namespace keyed by object
// type and name (names compared without regard to ASCII case, as the object
// manager, the registry and the service control manager do); unnamed kernel
// objects hold theirs in the handle's object itself.
//
// Named objects come into the namespace through RegisterSecuredObject: tests
// do it, and the registry store and the service control manager register
// the keys and services they hold. Opening one by name (OpenSecuredObject,
// and the Windows-shaped calls built on it: OpenServiceW of
// security_services.h, NtOpenKey of security_registry.h) runs the access
// check of process_trust.h when it is on and gives a handle whose granted
// rights Get/SetSecurityInfo (security_store.h) check, as Windows does.
//
// Thread-safety: the namespace is guarded by one lock; each object's
// descriptor by its own lock. Any thread may call any function.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace winemu {

// The security of one object.
struct ObjectSecurity {
  SE_OBJECT_TYPE type = SE_KERNEL_OBJECT;
  WString name;  // empty for unnamed objects
  std::mutex lock;
  SecurityModel model;  // guarded by lock
};

// A handle's object: the object's security and the rights granted at open.
class SecuredObjectHandle : public HandleObject {
 public:
  SecuredObjectHandle(std::shared_ptr<ObjectSecurity> security, ACCESS_MASK granted)
      : security_(std::move(security)), granted_(granted) {}
  const std::shared_ptr<ObjectSecurity>& security() const { return security_; }
  ACCESS_MASK granted() const { return granted_; }

 private:
  std::shared_ptr<ObjectSecurity> security_;
  ACCESS_MASK granted_;
};

// Registry views (SE_REGISTRY_WOW64_32KEY/64KEY) share the keys' namespace.
SE_OBJECT_TYPE NamespaceType(SE_OBJECT_TYPE type);

// Enters a named object with the descriptor of an SDDL text (an empty text
// gives SYSTEM and Administrators full access). ERROR_ALREADY_EXISTS when
// the name is taken, ERROR_INVALID_PARAMETER for a bad text or name.
DWORD RegisterSecuredObject(SE_OBJECT_TYPE type, WStringView name, const std::string& sddl);
// Removes a named object; open handles keep their object. false when absent.
bool UnregisterSecuredObject(SE_OBJECT_TYPE type, WStringView name);
// The object of a name, or null.
std::shared_ptr<ObjectSecurity> FindSecuredObject(SE_OBJECT_TYPE type, WStringView name);

// Opens a named object: ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED
// when the access check is on and refuses, else a new handle in *handle.
DWORD OpenSecuredObject(SE_OBJECT_TYPE type, WStringView name, ACCESS_MASK access, HANDLE* handle);
// A handle to a new unnamed object of `type` with the descriptor `model`.
HANDLE CreateUnnamedSecuredObject(SE_OBJECT_TYPE type, const SecurityModel& model,
                                  ACCESS_MASK granted);

// SYSTEM and Administrators full access, owner Administrators.
SecurityModel DefaultObjectModel(SE_OBJECT_TYPE type);

}  // namespace winemu
