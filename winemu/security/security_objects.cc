#include "winemu/security/security_objects.h"

#include <map>

#include "winemu/security/process_trust.h"
#include "winemu/security/security_sddl.h"

namespace winemu {
namespace {

struct Namespace {
  std::mutex lock;
  std::map<std::pair<SE_OBJECT_TYPE, WString>, std::shared_ptr<ObjectSecurity>> objects;
};

Namespace& Objects() {
  static Namespace* ns = new Namespace;
  return *ns;
}

WString FoldName(WStringView name) {
  WString out(name);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

}  // namespace

SE_OBJECT_TYPE NamespaceType(SE_OBJECT_TYPE type) {
  return type == SE_REGISTRY_WOW64_32KEY || type == SE_REGISTRY_WOW64_64KEY ? SE_REGISTRY_KEY
                                                                            : type;
}

SecurityModel DefaultObjectModel(SE_OBJECT_TYPE type) {
  SecurityModel model;
  model.owner = AdministratorsSid();
  model.group = LocalSystemSid();
  model.dacl.present = true;
  const ACCESS_MASK all = GenericMappingFor(type).GenericAll;
  model.dacl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, all, LocalSystemSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, 0, all, AdministratorsSid()}};
  return model;
}

DWORD RegisterSecuredObject(SE_OBJECT_TYPE type, WStringView name, const std::string& sddl) {
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  type = NamespaceType(type);
  auto object = std::make_shared<ObjectSecurity>();
  object->type = type;
  object->name = WString(name);
  if (sddl.empty()) {
    object->model = DefaultObjectModel(type);
  } else if (SddlToModel(sddl, &object->model) != ERROR_SUCCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  Namespace& ns = Objects();
  std::lock_guard<std::mutex> guard(ns.lock);
  auto [it, inserted] = ns.objects.emplace(std::make_pair(type, FoldName(name)), object);
  return inserted ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

bool UnregisterSecuredObject(SE_OBJECT_TYPE type, WStringView name) {
  Namespace& ns = Objects();
  std::lock_guard<std::mutex> guard(ns.lock);
  return ns.objects.erase({NamespaceType(type), FoldName(name)}) > 0;
}

std::shared_ptr<ObjectSecurity> FindSecuredObject(SE_OBJECT_TYPE type, WStringView name) {
  Namespace& ns = Objects();
  std::lock_guard<std::mutex> guard(ns.lock);
  auto it = ns.objects.find({NamespaceType(type), FoldName(name)});
  return it == ns.objects.end() ? nullptr : it->second;
}

DWORD OpenSecuredObject(SE_OBJECT_TYPE type, WStringView name, ACCESS_MASK access, HANDLE* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  auto object = FindSecuredObject(type, name);
  if (!object) return ERROR_FILE_NOT_FOUND;
  ACCESS_MASK granted = MapGenericMask(access, GenericMappingFor(object->type));
  if (IsAccessCheckEnabled()) {
    SecurityModel model;
    {
      std::lock_guard<std::mutex> guard(object->lock);
      model = object->model;
    }
    const DWORD code = CheckAccess(model, CurrentProcessIdentity(), access, object->type, &granted);
    if (code != ERROR_SUCCESS) return code;
  }
  *handle = InsertHandle(std::make_shared<SecuredObjectHandle>(object, granted));
  return ERROR_SUCCESS;
}

HANDLE CreateUnnamedSecuredObject(SE_OBJECT_TYPE type, const SecurityModel& model,
                                  ACCESS_MASK granted) {
  auto object = std::make_shared<ObjectSecurity>();
  object->type = type;
  object->model = model;
  return InsertHandle(std::make_shared<SecuredObjectHandle>(object, granted));
}

}  // namespace winemu
