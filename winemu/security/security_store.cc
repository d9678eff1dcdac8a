#include "winemu/security/security_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_objects.h"
#include "winemu/security/security_sddl.h"

namespace winemu {
namespace {

constexpr ACCESS_MASK kFileDeleteChild = 0x0040;
constexpr ACCESS_MASK kFileAddSubdirectory = 0x0004;
constexpr int kMaxDepth = 128;

// The table of descriptors of objects that cannot carry the attribute.
struct FallbackTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::string> entries;
};
FallbackTable& Fallback() {
  static FallbackTable* table = new FallbackTable;
  return *table;
}

// A file as the store reaches it: a path (always) and a descriptor (when
// reached through a handle).
struct FileTarget {
  std::string path;
  int fd = -1;
  struct stat st {};
};

using file_internal::IsPathDescriptor;

std::string ParentOf(const std::string& path) {
  if (path.empty() || path == "/") return {};
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool NotSupported(int err) { return err == ENOTSUP || err == EPERM; }

// The stored parts of a file; nullopt when it has none.
std::optional<SecurityModel> ReadStored(const FileTarget& t) {
  char buffer[8192];
  ssize_t n = -1;
  if (t.fd >= 0 && !IsPathDescriptor(t.fd)) {
    n = fgetxattr(t.fd, kSecurityAttributeName, buffer, sizeof(buffer));
  } else {
    n = lgetxattr(t.path.c_str(), kSecurityAttributeName, buffer, sizeof(buffer));
  }
  std::string text;
  if (n >= 0) {
    text.assign(buffer, static_cast<size_t>(n));
  } else {
    FallbackTable& table = Fallback();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find({t.st.st_dev, t.st.st_ino});
    if (it == table.entries.end()) return std::nullopt;
    text = it->second;
  }
  SecurityModel model;
  // A damaged attribute (written by someone else) reads as no stored parts.
  if (SddlToModel(text, &model) != ERROR_SUCCESS) return std::nullopt;
  return model;
}

DWORD WriteStored(const FileTarget& t, const SecurityModel& model) {
  const std::string text = ModelToSddl(model, kAllSddlParts);
  int rc;
  if (t.fd >= 0 && !IsPathDescriptor(t.fd)) {
    rc = fsetxattr(t.fd, kSecurityAttributeName, text.data(), text.size(), 0);
  } else {
    rc = lsetxattr(t.path.c_str(), kSecurityAttributeName, text.data(), text.size(), 0);
  }
  if (rc == 0) return ERROR_SUCCESS;
  const int err = errno;
  if (!NotSupported(err)) return Win32ErrorFromErrno(err);
  FallbackTable& table = Fallback();
  std::lock_guard<std::mutex> guard(table.lock);
  table.entries[{t.st.st_dev, t.st.st_ino}] = text;
  return ERROR_SUCCESS;
}

bool IsCreatorSid(const std::vector<BYTE>& sid) {
  return sid == CreatorOwnerSid() || sid == CreatorGroupSid();
}

// The entries an ACL passes down to a child.
std::vector<SecurityAce> Inherit(const SecurityAcl& acl, bool child_is_dir,
                                 const std::vector<BYTE>& owner, const std::vector<BYTE>& group) {
  std::vector<SecurityAce> out;
  if (!acl.present || acl.null_acl) return out;
  auto resolved = [&](SecurityAce ace) {
    if (ace.sid == CreatorOwnerSid()) ace.sid = owner;
    if (ace.sid == CreatorGroupSid()) ace.sid = group;
    return ace;
  };
  for (const auto& ace : acl.aces) {
    const BYTE f = ace.flags;
    const BYTE audit = f & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);
    if (child_is_dir) {
      if (f & CONTAINER_INHERIT_ACE) {
        if (f & NO_PROPAGATE_INHERIT_ACE) {
          SecurityAce a = resolved(ace);
          a.flags = INHERITED_ACE | audit;
          out.push_back(a);
        } else if (IsCreatorSid(ace.sid)) {
          SecurityAce a = resolved(ace);
          a.flags = INHERITED_ACE | audit;
          out.push_back(a);
          SecurityAce keep = ace;
          keep.flags = static_cast<BYTE>((f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                                         INHERIT_ONLY_ACE | INHERITED_ACE | audit);
          out.push_back(keep);
        } else {
          SecurityAce a = ace;
          a.flags = static_cast<BYTE>((f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                                      INHERITED_ACE | audit);
          out.push_back(a);
        }
      } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
        SecurityAce a = ace;
        a.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE | audit;
        out.push_back(a);
      }
    } else if (f & OBJECT_INHERIT_ACE) {
      SecurityAce a = resolved(ace);
      a.flags = INHERITED_ACE | audit;
      out.push_back(a);
    }
  }
  return out;
}

ACCESS_MASK RightsFromBits(bool r, bool w, bool x, bool dir) {
  if (r && w && x) return FILE_ALL_ACCESS;
  ACCESS_MASK m = 0;
  if (r) m |= FILE_GENERIC_READ;
  if (w) m |= FILE_GENERIC_WRITE | DELETE | (dir ? kFileDeleteChild : 0);
  if (x) m |= FILE_GENERIC_EXECUTE;
  return m;
}

// The DACL the Linux mode bits describe.
SecurityAcl ModeDacl(const struct stat& st, const std::vector<BYTE>& owner) {
  const bool dir = S_ISDIR(st.st_mode);
  SecurityAcl acl;
  acl.present = true;
  const ACCESS_MASK owner_rights =
      RightsFromBits(st.st_mode & S_IRUSR, st.st_mode & S_IWUSR, st.st_mode & S_IXUSR, dir) |
      READ_CONTROL | WRITE_DAC;
  if (st.st_uid == 0) {
    acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, owner_rights, LocalSystemSid()});
    acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, owner_rights, AdministratorsSid()});
  } else {
    acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, owner_rights, owner});
  }
  const ACCESS_MASK other =
      RightsFromBits(st.st_mode & S_IROTH, st.st_mode & S_IWOTH, st.st_mode & S_IXOTH, dir);
  if (other) acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, other, EveryoneSid()});
  return acl;
}

bool Examine(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0; }

SecurityModel Effective(const FileTarget& t, int depth);

std::optional<SecurityModel> ParentEffective(const std::string& path, int depth) {
  const std::string parent = ParentOf(path);
  if (parent.empty() || depth >= kMaxDepth) return std::nullopt;
  FileTarget p;
  p.path = parent;
  if (!Examine(parent, &p.st)) return std::nullopt;
  return Effective(p, depth + 1);
}

SecurityModel Effective(const FileTarget& t, int depth) {
  const std::optional<SecurityModel> stored = ReadStored(t);
  SecurityModel model;
  model.owner = stored && !stored->owner.empty() ? stored->owner : SidForLinuxUid(t.st.st_uid);
  model.group = stored && !stored->group.empty() ? stored->group : SidForGid(t.st.st_gid);
  const bool dir = S_ISDIR(t.st.st_mode);
  const bool dacl_protected =
      stored && stored->dacl.present && (stored->control & SE_DACL_PROTECTED);
  const bool sacl_protected =
      stored && stored->sacl.present && (stored->control & SE_SACL_PROTECTED);
  std::optional<SecurityModel> parent;
  if (!dacl_protected || !sacl_protected) parent = ParentEffective(t.path, depth);

  // DACL.
  if (dacl_protected) {
    model.dacl = stored->dacl;
    model.control |= stored->control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
  } else {
    std::vector<SecurityAce> inherited;
    if (parent) inherited = Inherit(parent->dacl, dir, model.owner, model.group);
    const bool has_explicit = stored && stored->dacl.present;
    if (!has_explicit && inherited.empty()) {
      model.dacl = ModeDacl(t.st, model.owner);
    } else {
      model.dacl.present = true;
      if (has_explicit && stored->dacl.null_acl) {
        model.dacl.null_acl = true;
      } else {
        if (has_explicit) {
          for (const auto& ace : stored->dacl.aces) {
            if (!(ace.flags & INHERITED_ACE)) model.dacl.aces.push_back(ace);
          }
        }
        model.dacl.aces.insert(model.dacl.aces.end(), inherited.begin(), inherited.end());
      }
      if (!inherited.empty() || (has_explicit && (stored->control & SE_DACL_AUTO_INHERITED))) {
        model.control |= SE_DACL_AUTO_INHERITED;
      }
    }
  }

  // SACL (audit entries, labels and trust labels).
  if (sacl_protected) {
    model.sacl = stored->sacl;
    model.control |= stored->control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
  } else {
    std::vector<SecurityAce> inherited;
    if (parent) inherited = Inherit(parent->sacl, dir, model.owner, model.group);
    const bool has_explicit = stored && stored->sacl.present;
    if (has_explicit || !inherited.empty()) {
      model.sacl.present = true;
      if (has_explicit) {
        for (const auto& ace : stored->sacl.aces) {
          if (!(ace.flags & INHERITED_ACE)) model.sacl.aces.push_back(ace);
        }
      }
      model.sacl.aces.insert(model.sacl.aces.end(), inherited.begin(), inherited.end());
      if (!inherited.empty()) model.control |= SE_SACL_AUTO_INHERITED;
    }
  }
  return model;
}

bool IsAdministrativeSid(const std::vector<BYTE>& sid) {
  static const std::vector<BYTE> trusted_installer = [] {
    std::vector<BYTE> s;
    SidFromString("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s);
    return s;
  }();
  return sid == LocalSystemSid() || sid == AdministratorsSid() || sid == CreatorOwnerSid() ||
         sid == trusted_installer;
}

// Sets the Linux permission bits (and, for an administrators-only DACL,
// the root owner) that the object's effective DACL describes. A file keeps
// execute bits only where it had one and the DACL grants execution: a
// descriptor (full control included) never makes a data file a program.
void ApplyLinuxMode(const FileTarget& t, const SecurityModel& effective) {
  if (S_ISLNK(t.st.st_mode)) return;
  const bool dir = S_ISDIR(t.st.st_mode);
  ACCESS_MASK others = 0;
  bool admin_only = true;
  if (effective.dacl.null_acl) {
    others = FILE_ALL_ACCESS;
    admin_only = false;
  }
  for (const auto& ace : effective.dacl.aces) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE)) continue;
    if (!IsAdministrativeSid(ace.sid)) admin_only = false;
    if (ace.sid == EveryoneSid() || ace.sid == AuthenticatedUsersSid() || ace.sid == UsersSid()) {
      others |= MapGenericMask(ace.mask, GenericMappingFor(SE_FILE_OBJECT));
    }
  }
  const bool was_program = (t.st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  const bool r = others & FILE_READ_DATA;
  const bool w = others & FILE_WRITE_DATA;
  const bool x = dir ? (others & FILE_EXECUTE) || r : (others & FILE_EXECUTE) && was_program;
  const mode_t bits = (r ? 4 : 0) | (w ? 2 : 0) | (x ? 1 : 0);
  // A file keeps its read-only state (the owner's write bit) as well.
  const mode_t owner =
      dir ? S_IRWXU : S_IRUSR | (t.st.st_mode & S_IWUSR) | (was_program ? S_IXUSR : 0);
  const mode_t mode = owner | (bits << 3) | bits | (t.st.st_mode & S_ISVTX);
  if (admin_only && t.st.st_uid != 0 && geteuid() == 0) {
    if (t.fd >= 0 && !IsPathDescriptor(t.fd)) {
      (void)!fchown(t.fd, 0, 0);
    } else {
      (void)!chown(t.path.c_str(), 0, 0);
    }
  }
  if (t.fd >= 0 && !IsPathDescriptor(t.fd)) {
    (void)!fchmod(t.fd, mode);
  } else {
    (void)!chmod(t.path.c_str(), mode);
  }
}

void ApplyLinuxOwner(const FileTarget& t, const std::vector<BYTE>& owner) {
  uint32_t uid;
  if (owner.empty() || !LinuxUidForSid(owner, &uid) || uid == t.st.st_uid) return;
  (void)!lchown(t.path.c_str(), uid, static_cast<gid_t>(-1));
}

// The parts of a full model that `information` asks for.
SecurityModel SelectParts(const SecurityModel& full, SECURITY_INFORMATION information) {
  SecurityModel part;
  if (information & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (information & GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (information & DACL_SECURITY_INFORMATION) {
    part.dacl = full.dacl;
    part.control |= full.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED);
  }
  const bool audit = information & SACL_SECURITY_INFORMATION;
  const bool label = information & LABEL_SECURITY_INFORMATION;
  const bool trust = information & PROCESS_TRUST_LABEL_SECURITY_INFORMATION;
  if ((audit || label || trust) && full.sacl.present) {
    part.sacl.present = true;
    part.sacl.null_acl = full.sacl.null_acl && audit;
    for (const auto& ace : full.sacl.aces) {
      const bool is_trust = ace.type == SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE;
      const bool is_label = ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
      if ((is_trust && trust) || (is_label && label) || (!is_trust && !is_label && audit)) {
        part.sacl.aces.push_back(ace);
      }
    }
    part.control |= full.control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
  }
  return part;
}

ACCESS_MASK ReadRights(SECURITY_INFORMATION information) {
  ACCESS_MASK m = 0;
  if (information &
      (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
       LABEL_SECURITY_INFORMATION | PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) {
    m |= READ_CONTROL;
  }
  if (information & SACL_SECURITY_INFORMATION) m |= ACCESS_SYSTEM_SECURITY;
  return m;
}

ACCESS_MASK WriteRights(SECURITY_INFORMATION information) {
  ACCESS_MASK m = 0;
  if (information &
      (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
    m |= WRITE_OWNER;
  }
  if (information & (DACL_SECURITY_INFORMATION | PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) {
    m |= WRITE_DAC;
  }
  if (information & SACL_SECURITY_INFORMATION) m |= ACCESS_SYSTEM_SECURITY;
  return m;
}

DWORD HandOut(const SecurityModel& part, PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
              PSECURITY_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) {
    // Without the descriptor the caller could never free the parts.
    if (owner || group || dacl || sacl) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
  }
  PSECURITY_DESCRIPTOR sd = ModelToLocalDescriptor(part, nullptr);
  if (sd == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const auto* rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(sd);
  BYTE* base = static_cast<BYTE*>(sd);
  if (owner) *owner = rel->Owner ? base + rel->Owner : nullptr;
  if (group) *group = rel->Group ? base + rel->Group : nullptr;
  if (dacl) *dacl = rel->Dacl ? reinterpret_cast<ACL*>(base + rel->Dacl) : nullptr;
  if (sacl) *sacl = rel->Sacl ? reinterpret_cast<ACL*>(base + rel->Sacl) : nullptr;
  *descriptor = sd;
  return ERROR_SUCCESS;
}

// The inputs of a write, read into models.
struct WriteRequest {
  SECURITY_INFORMATION information = 0;
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
  SecurityAcl dacl;
  SecurityAcl sacl;  // null_acl when the caller passed no SACL
};

DWORD ReadRequest(SECURITY_INFORMATION information, PSID owner, PSID group, const ACL* dacl,
                  const ACL* sacl, WriteRequest* request) {
  request->information = information;
  if (information & OWNER_SECURITY_INFORMATION) {
    if (!IsValidSid(owner)) return ERROR_INVALID_OWNER;
    const BYTE* p = static_cast<const BYTE*>(owner);
    request->owner.assign(p, p + GetLengthSid(owner));
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    if (!IsValidSid(group)) return ERROR_INVALID_PRIMARY_GROUP;
    const BYTE* p = static_cast<const BYTE*>(group);
    request->group.assign(p, p + GetLengthSid(group));
  }
  if ((information & DACL_SECURITY_INFORMATION) && !AclToModel(dacl, &request->dacl)) {
    return ERROR_INVALID_ACL;
  }
  if ((information & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
                      PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) &&
      !AclToModel(sacl, &request->sacl)) {
    return ERROR_INVALID_ACL;
  }
  return ERROR_SUCCESS;
}

bool InFamily(const SecurityAce& ace, SECURITY_INFORMATION information) {
  const bool is_trust = ace.type == SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE;
  const bool is_label = ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
  return (is_trust && (information & PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) ||
         (is_label && (information & LABEL_SECURITY_INFORMATION)) ||
         (!is_trust && !is_label && (information & SACL_SECURITY_INFORMATION));
}

// With the access check on, the caller may only write trust labels that its
// own trust level dominates, and only replace such labels.
DWORD CheckTrustLabelWrite(const SecurityModel& current, const WriteRequest& request) {
  if (!IsAccessCheckEnabled() ||
      !(request.information & PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) {
    return ERROR_SUCCESS;
  }
  const std::vector<BYTE> trust = TrustSidForProtection(CurrentProcessIdentity().protection);
  for (const SecurityAcl* acl : {&current.sacl, &request.sacl}) {
    for (const auto& ace : acl->aces) {
      if (ace.type == SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE && !TrustDominates(trust, ace.sid)) {
        return ERROR_ACCESS_DENIED;
      }
    }
  }
  return ERROR_SUCCESS;
}

// Applies a write to stored parts; `stored` may start empty.
void ApplyRequest(SecurityModel& stored, const WriteRequest& request) {
  const SECURITY_INFORMATION info = request.information;
  if (info & OWNER_SECURITY_INFORMATION) stored.owner = request.owner;
  if (info & GROUP_SECURITY_INFORMATION) stored.group = request.group;
  if (info & DACL_SECURITY_INFORMATION) {
    bool protect = (stored.control & SE_DACL_PROTECTED) != 0;
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) protect = true;
    if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) protect = false;
    SecurityAcl acl = request.dacl;
    if (!protect)
      std::erase_if(acl.aces, [](const SecurityAce& a) { return a.flags & INHERITED_ACE; });
    stored.dacl = acl;
    stored.control |= SE_DACL_AUTO_INHERITED;
    stored.control = protect ? (stored.control | SE_DACL_PROTECTED)
                             : (stored.control & static_cast<WORD>(~SE_DACL_PROTECTED));
  }
  if (info & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
              PROCESS_TRUST_LABEL_SECURITY_INFORMATION)) {
    SecurityAcl acl = stored.sacl;
    std::erase_if(acl.aces, [&](const SecurityAce& a) {
      return InFamily(a, info) || (a.flags & INHERITED_ACE);
    });
    for (const auto& ace : request.sacl.aces) {
      if (InFamily(ace, info) && !(ace.flags & INHERITED_ACE)) acl.aces.push_back(ace);
    }
    acl.null_acl = false;
    acl.present = !acl.aces.empty();
    stored.sacl = acl;
    if (info & PROTECTED_SACL_SECURITY_INFORMATION) stored.control |= SE_SACL_PROTECTED;
    if (info & UNPROTECTED_SACL_SECURITY_INFORMATION) {
      stored.control &= static_cast<WORD>(~SE_SACL_PROTECTED);
    }
  }
}

DWORD WriteFileSecurity(const FileTarget& t, const WriteRequest& request) {
  std::optional<SecurityModel> stored = ReadStored(t);
  SecurityModel model = stored.value_or(SecurityModel{});
  const DWORD trust_check = CheckTrustLabelWrite(Effective(t, 0), request);
  if (trust_check != ERROR_SUCCESS) return trust_check;
  ApplyRequest(model, request);
  const DWORD code = WriteStored(t, model);
  if (code != ERROR_SUCCESS) return code;
  if (request.information & OWNER_SECURITY_INFORMATION) ApplyLinuxOwner(t, request.owner);
  if (request.information & DACL_SECURITY_INFORMATION) {
    FileTarget fresh = t;
    if (fstat(t.fd, &fresh.st) != 0 && lstat(t.path.c_str(), &fresh.st) != 0) return ERROR_SUCCESS;
    ApplyLinuxMode(fresh, Effective(fresh, 0));
  }
  return ERROR_SUCCESS;
}

DWORD WriteObject(ObjectSecurity& object, const WriteRequest& request) {
  std::lock_guard<std::mutex> guard(object.lock);
  const DWORD trust_check = CheckTrustLabelWrite(object.model, request);
  if (trust_check != ERROR_SUCCESS) return trust_check;
  ApplyRequest(object.model, request);
  return ERROR_SUCCESS;
}

bool TargetFromHandle(HANDLE handle, FileTarget* t, ACCESS_MASK* granted) {
  auto file = ReferenceHandle<file_internal::FileObject>(handle);
  if (!file) return false;
  t->fd = file->fd;
  *granted = file->access;
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(t->fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
  if (n <= 0 || fstat(t->fd, &t->st) != 0) return false;
  t->path.assign(link, static_cast<size_t>(n));
  return true;
}

DWORD TargetFromName(const char16_t* name, FileTarget* t) {
  if (!DosPathToLinux(name, &t->path)) return ERROR_PATH_NOT_FOUND;
  if (!Examine(t->path, &t->st)) {
    const int err = errno;
    if (err == ENOENT) {
      struct stat parent;
      const std::string up = ParentOf(t->path);
      return !up.empty() && stat(up.c_str(), &parent) == 0 ? ERROR_FILE_NOT_FOUND
                                                           : ERROR_PATH_NOT_FOUND;
    }
    return Win32ErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

// Descriptors of kernel objects that other facilities hand out (tokens,
// events, processes), created on first use and dropped with the object.
struct ForeignObjects {
  std::mutex lock;
  std::map<const void*, std::pair<std::weak_ptr<void>, std::shared_ptr<ObjectSecurity>>> entries;
};
ForeignObjects& Foreign() {
  static ForeignObjects* table = new ForeignObjects;
  return *table;
}

std::shared_ptr<ObjectSecurity> ForeignSecurity(const std::shared_ptr<HandleObject>& object) {
  ForeignObjects& table = Foreign();
  std::lock_guard<std::mutex> guard(table.lock);
  // Forget the entries of objects that are gone (their address may be reused).
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    it = it->second.first.expired() ? table.entries.erase(it) : std::next(it);
  }
  // Handles of one kernel object share its descriptor.
  std::shared_ptr<void> kernel_object = object->KernelObject();
  if (!kernel_object) kernel_object = object;
  auto& entry = table.entries[kernel_object.get()];
  if (!entry.second) {
    entry.first = kernel_object;
    entry.second = std::make_shared<ObjectSecurity>();
    entry.second->type = SE_KERNEL_OBJECT;
    entry.second->model = DefaultObjectModel(SE_KERNEL_OBJECT);
  }
  return entry.second;
}

std::shared_ptr<ObjectSecurity> ObjectFromHandle(HANDLE handle, SE_OBJECT_TYPE type,
                                                 ACCESS_MASK* granted) {
  auto object = ReferenceHandle<SecuredObjectHandle>(handle);
  if (object) {
    if (object->security()->type != NamespaceType(type)) return nullptr;
    *granted = object->granted();
    return object->security();
  }
  if (type != SE_KERNEL_OBJECT) return nullptr;
  auto any = ReferenceHandleObject(handle);
  if (!any || ReferenceHandle<file_internal::FileObject>(handle)) return nullptr;
  // The facility does not record rights in a way this layer can read.
  *granted = ~ACCESS_MASK{0};
  return ForeignSecurity(any);
}

DWORD MissingObjectCode(SE_OBJECT_TYPE type) {
  return type == SE_SERVICE ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_FILE_NOT_FOUND;
}

bool ValidType(SE_OBJECT_TYPE type) {
  return type >= SE_FILE_OBJECT && type <= SE_REGISTRY_WOW64_64KEY;
}

// With the access check on, a name-based call needs what a handle would.
DWORD CheckNamedAccess(const SecurityModel& model, SE_OBJECT_TYPE type, ACCESS_MASK rights) {
  if (!IsAccessCheckEnabled() || rights == 0) return ERROR_SUCCESS;
  ACCESS_MASK granted = 0;
  return CheckAccess(model, CurrentProcessIdentity(), rights, type, &granted);
}

}  // namespace

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                      PSECURITY_DESCRIPTOR* descriptor) {
  if (!ValidType(type)) return ERROR_INVALID_PARAMETER;
  if (!IsValidHandleValue(handle)) return ERROR_INVALID_HANDLE;
  ACCESS_MASK granted = 0;
  SecurityModel full;
  if (type == SE_FILE_OBJECT) {
    FileTarget t;
    if (!TargetFromHandle(handle, &t, &granted)) return ERROR_INVALID_HANDLE;
    const ACCESS_MASK needed = ReadRights(information);
    if ((granted & needed) != needed) return ERROR_ACCESS_DENIED;
    full = Effective(t, 0);
  } else {
    auto object = ObjectFromHandle(handle, type, &granted);
    if (!object) return ERROR_INVALID_HANDLE;
    const ACCESS_MASK needed = ReadRights(information);
    if ((granted & needed) != needed) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(object->lock);
    full = object->model;
  }
  return HandOut(SelectParts(full, information), owner, group, dacl, sacl, descriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID owner, PSID group, const ACL* dacl, const ACL* sacl) {
  if (!ValidType(type)) return ERROR_INVALID_PARAMETER;
  if (!IsValidHandleValue(handle)) return ERROR_INVALID_HANDLE;
  WriteRequest request;
  const DWORD read = ReadRequest(information, owner, group, dacl, sacl, &request);
  if (read != ERROR_SUCCESS) return read;
  ACCESS_MASK granted = 0;
  const ACCESS_MASK needed = WriteRights(information);
  if (type == SE_FILE_OBJECT) {
    FileTarget t;
    if (!TargetFromHandle(handle, &t, &granted)) return ERROR_INVALID_HANDLE;
    if ((granted & needed) != needed) return ERROR_ACCESS_DENIED;
    return WriteFileSecurity(t, request);
  }
  auto object = ObjectFromHandle(handle, type, &granted);
  if (!object) return ERROR_INVALID_HANDLE;
  if ((granted & needed) != needed) return ERROR_ACCESS_DENIED;
  return WriteObject(*object, request);
}

DWORD GetNamedSecurityInfoW(const char16_t* name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID* owner, PSID* group, ACL** dacl,
                            ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (name == nullptr || !ValidType(type)) return ERROR_INVALID_PARAMETER;
  SecurityModel full;
  if (type == SE_FILE_OBJECT) {
    FileTarget t;
    const DWORD code = TargetFromName(name, &t);
    if (code != ERROR_SUCCESS) return code;
    full = Effective(t, 0);
  } else {
    auto object = FindSecuredObject(type, name);
    if (!object) return MissingObjectCode(type);
    std::lock_guard<std::mutex> guard(object->lock);
    full = object->model;
  }
  const DWORD access = CheckNamedAccess(full, type, ReadRights(information));
  if (access != ERROR_SUCCESS) return access;
  return HandOut(SelectParts(full, information), owner, group, dacl, sacl, descriptor);
}

DWORD SetNamedSecurityInfoW(const char16_t* name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID owner, PSID group,
                            const ACL* dacl, const ACL* sacl) {
  if (name == nullptr || !ValidType(type)) return ERROR_INVALID_PARAMETER;
  WriteRequest request;
  const DWORD read = ReadRequest(information, owner, group, dacl, sacl, &request);
  if (read != ERROR_SUCCESS) return read;
  if (type == SE_FILE_OBJECT) {
    FileTarget t;
    const DWORD code = TargetFromName(name, &t);
    if (code != ERROR_SUCCESS) return code;
    const DWORD access = CheckNamedAccess(Effective(t, 0), type, WriteRights(information));
    if (access != ERROR_SUCCESS) return access;
    return WriteFileSecurity(t, request);
  }
  auto object = FindSecuredObject(type, name);
  if (!object) return MissingObjectCode(type);
  SecurityModel current;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    current = object->model;
  }
  const DWORD access = CheckNamedAccess(current, type, WriteRights(information));
  if (access != ERROR_SUCCESS) return access;
  return WriteObject(*object, request);
}

bool EffectiveFileSecurity(const std::string& linux_path, SecurityModel* model) {
  FileTarget t;
  t.path = linux_path;
  if (!Examine(linux_path, &t.st)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  *model = Effective(t, 0);
  return true;
}

NTSTATUS CheckFileOpenAccess(const std::string& linux_path, ACCESS_MASK desired,
                             DWORD create_disposition, DWORD create_options) {
  if (!IsAccessCheckEnabled()) return STATUS_SUCCESS;
  const ProcessIdentity identity = CurrentProcessIdentity();
  FileTarget t;
  t.path = linux_path;
  ACCESS_MASK granted = 0;
  if (Examine(linux_path, &t.st)) {
    if (create_disposition == FILE_CREATE) return STATUS_SUCCESS;  // a collision, not a refusal
    ACCESS_MASK wanted = desired;
    if (create_disposition == FILE_SUPERSEDE || create_disposition == FILE_OVERWRITE ||
        create_disposition == FILE_OVERWRITE_IF) {
      if (!S_ISDIR(t.st.st_mode)) wanted |= FILE_WRITE_DATA;
    }
    const SecurityModel model = Effective(t, 0);
    if ((wanted & ~DELETE) != 0 &&
        CheckAccess(model, identity, wanted & ~DELETE, SE_FILE_OBJECT, &granted) != ERROR_SUCCESS) {
      return STATUS_ACCESS_DENIED;
    }
    if (wanted & DELETE) {
      if (CheckAccess(model, identity, DELETE, SE_FILE_OBJECT, &granted) != ERROR_SUCCESS) {
        SecurityModel parent;
        const std::string up = ParentOf(linux_path);
        if (up.empty() || !EffectiveFileSecurity(up, &parent) ||
            CheckAccess(parent, identity, kFileDeleteChild, SE_FILE_OBJECT, &granted) !=
                ERROR_SUCCESS) {
          return STATUS_ACCESS_DENIED;
        }
      }
    }
    return STATUS_SUCCESS;
  }
  if (create_disposition == FILE_OPEN || create_disposition == FILE_OVERWRITE) {
    return STATUS_SUCCESS;  // the open reports the missing name
  }
  SecurityModel parent;
  const std::string up = ParentOf(linux_path);
  if (up.empty() || !EffectiveFileSecurity(up, &parent)) return STATUS_SUCCESS;
  const ACCESS_MASK need =
      (create_options & FILE_DIRECTORY_FILE) ? kFileAddSubdirectory : FILE_ADD_FILE;
  return CheckAccess(parent, identity, need, SE_FILE_OBJECT, &granted) == ERROR_SUCCESS
             ? STATUS_SUCCESS
             : STATUS_ACCESS_DENIED;
}

void ApplyInheritedMode(const std::string& linux_path, int fd) {
  FileTarget t;
  t.path = linux_path;
  t.fd = fd;
  if (fd >= 0 ? fstat(fd, &t.st) != 0 : !Examine(linux_path, &t.st)) return;
  const std::optional<SecurityModel> parent = ParentEffective(linux_path, 0);
  if (!parent) return;
  // Nothing passed down: the object's descriptor is the one its bits describe.
  const std::vector<SecurityAce> inherited = Inherit(
      parent->dacl, S_ISDIR(t.st.st_mode), SidForLinuxUid(t.st.st_uid), SidForGid(t.st.st_gid));
  if (inherited.empty()) return;
  ApplyLinuxMode(t, Effective(t, 0));
}

DWORD ApplyCreationSecurity(const std::string& linux_path, const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  SecurityModel given;
  if (!ModelFromDescriptor(attributes->lpSecurityDescriptor, &given)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  FileTarget t;
  t.path = linux_path;
  if (!Examine(linux_path, &t.st)) return Win32ErrorFromErrno(errno);
  SecurityModel stored;
  stored.owner = given.owner;
  stored.group = given.group;
  stored.dacl = given.dacl;
  stored.sacl = given.sacl;
  stored.control = given.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SACL_PROTECTED |
                                    SE_SACL_AUTO_INHERITED);
  const DWORD code = WriteStored(t, stored);
  if (code != ERROR_SUCCESS) return code;
  if (!given.owner.empty()) ApplyLinuxOwner(t, given.owner);
  if (given.dacl.present) ApplyLinuxMode(t, Effective(t, 0));
  return ERROR_SUCCESS;
}

}  // namespace winemu
