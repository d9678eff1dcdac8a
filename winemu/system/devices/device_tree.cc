#include "winemu/system/devices/device_tree.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

constexpr char16_t kRootId[] = u"HTREE\\ROOT\\0";
constexpr DEVINST kRootDevinst = 1;

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

WString Key(WStringView id) {
  WString key(id);
  for (char16_t& c : key) c = Fold(c);
  return key;
}

struct StoredNode {
  DeviceNode node;
  DEVINST devinst;
};

struct Tree {
  std::mutex lock;
  // By upper-case instance id.
  std::map<WString, StoredNode> nodes;
  DEVINST next = kRootDevinst + 1;
};

Tree& GetTree() {
  static Tree* tree = new Tree;
  return *tree;
}

// Lookups with the tree's lock held.
StoredNode* ByDevinst(Tree& tree, DEVINST devinst) {
  for (auto& [key, stored] : tree.nodes) {
    if (stored.devinst == devinst) return &stored;
  }
  return nullptr;
}

StoredNode* ById(Tree& tree, WStringView id) {
  auto it = tree.nodes.find(Key(id));
  return it == tree.nodes.end() ? nullptr : &it->second;
}

// The status a node reads as.
void EffectiveStatus(const DeviceNode& node, ULONG* status, ULONG* problem) {
  ULONG s = node.status;
  ULONG p = node.problem;
  if (!node.present) {
    s &= ~DN_STARTED;
    if (p != CM_PROB_DISABLED) {
      s |= DN_HAS_PROBLEM;
      p = CM_PROB_PHANTOM;
    }
  }
  *status = s;
  *problem = (s & DN_HAS_PROBLEM) ? p : 0;
}

bool TakeFault(const char* call, WStringView subject, int64_t* code) {
  return AnyApiFaults() && TakeApiFault(call, Utf16ToUtf8(subject), code);
}

GUID ParseGuid(WStringView text) {
  GUID guid{};
  std::string narrow = Utf16ToUtf8(text);
  if (!narrow.empty() && narrow.front() == '{') narrow = narrow.substr(1);
  unsigned int parts[11] = {};
  if (std::sscanf(narrow.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &parts[0], &parts[1],
                  &parts[2], &parts[3], &parts[4], &parts[5], &parts[6], &parts[7], &parts[8],
                  &parts[9], &parts[10]) == 11) {
    guid.Data1 = parts[0];
    guid.Data2 = static_cast<uint16_t>(parts[1]);
    guid.Data3 = static_cast<uint16_t>(parts[2]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(parts[3 + i]);
  }
  return guid;
}

struct SetDevice {
  DEVINST devinst;
  WString id;
  GUID class_guid;
};

struct SetInterface {
  size_t device;  // index into devices
  DeviceInterface interface;
};

class DeviceInfoSet : public HandleObject {
 public:
  std::vector<SetDevice> devices;
  std::vector<SetInterface> interfaces;
};

}  // namespace

CONFIGRET CM_Locate_DevNodeW(DEVINST* devinst, const char16_t* instance_id, ULONG flags) {
  if (devinst == nullptr) return CR_INVALID_POINTER;
  if ((flags & ~CM_LOCATE_DEVNODE_PHANTOM) != 0) return CR_INVALID_FLAG;
  if (instance_id == nullptr || instance_id[0] == 0 || Key(instance_id) == Key(kRootId)) {
    *devinst = kRootDevinst;
    return CR_SUCCESS;
  }
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ById(tree, instance_id);
  if (stored == nullptr || (!stored->node.present && (flags & CM_LOCATE_DEVNODE_PHANTOM) == 0)) {
    return CR_NO_SUCH_DEVNODE;
  }
  *devinst = stored->devinst;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST devinst, ULONG /*flags*/) {
  if (parent == nullptr) return CR_INVALID_POINTER;
  if (devinst == kRootDevinst) return CR_NO_SUCH_DEVNODE;
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ByDevinst(tree, devinst);
  if (stored == nullptr) return CR_INVALID_DEVNODE;
  StoredNode* up = stored->node.parent_id.empty() ? nullptr : ById(tree, stored->node.parent_id);
  *parent = up == nullptr ? kRootDevinst : up->devinst;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devinst, char16_t* buffer, ULONG length, ULONG /*flags*/) {
  if (buffer == nullptr) return CR_INVALID_POINTER;
  WString id;
  if (devinst == kRootDevinst) {
    id = kRootId;
  } else {
    Tree& tree = GetTree();
    std::lock_guard<std::mutex> hold(tree.lock);
    StoredNode* stored = ByDevinst(tree, devinst);
    if (stored == nullptr) return CR_INVALID_DEVNODE;
    id = stored->node.instance_id;
  }
  if (length < id.size() + 1) return CR_BUFFER_SMALL;
  std::memcpy(buffer, id.c_str(), (id.size() + 1) * sizeof(char16_t));
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG /*flags*/) {
  if (status == nullptr || problem == nullptr) return CR_INVALID_POINTER;
  if (devinst == kRootDevinst) {
    *status = DN_STARTED | DN_DRIVER_LOADED;
    *problem = 0;
    return CR_SUCCESS;
  }
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ByDevinst(tree, devinst);
  if (stored == nullptr) return CR_INVALID_DEVNODE;
  int64_t fault = 0;
  if (TakeFault("CM_Get_DevNode_Status", stored->node.instance_id, &fault)) {
    return static_cast<CONFIGRET>(fault);
  }
  EffectiveStatus(stored->node, status, problem);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devinst, ULONG property, ULONG* type,
                                            void* buffer, ULONG* length, ULONG /*flags*/) {
  if (length == nullptr) return CR_INVALID_POINTER;
  WString text;
  {
    Tree& tree = GetTree();
    std::lock_guard<std::mutex> hold(tree.lock);
    StoredNode* stored = ByDevinst(tree, devinst);
    if (stored == nullptr) return devinst == kRootDevinst ? CR_NO_SUCH_VALUE : CR_INVALID_DEVNODE;
    auto it = stored->node.properties.find(property);
    if (it == stored->node.properties.end()) return CR_NO_SUCH_VALUE;
    text = it->second;
  }
  const ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
  if (type != nullptr) *type = kRegSz;
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *length = needed;
  return CR_SUCCESS;
}

CONFIGRET CM_Disable_DevNode(DEVINST devinst, ULONG /*flags*/) {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ByDevinst(tree, devinst);
  if (stored == nullptr) return CR_INVALID_DEVNODE;
  int64_t fault = 0;
  if (TakeFault("CM_Disable_DevNode", stored->node.instance_id, &fault)) {
    return static_cast<CONFIGRET>(fault);
  }
  if ((stored->node.status & DN_DISABLEABLE) == 0) return CR_NOT_DISABLEABLE;
  stored->node.status = (stored->node.status & ~DN_STARTED) | DN_HAS_PROBLEM;
  stored->node.problem = CM_PROB_DISABLED;
  return CR_SUCCESS;
}

CONFIGRET CM_Enable_DevNode(DEVINST devinst, ULONG /*flags*/) {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ByDevinst(tree, devinst);
  if (stored == nullptr) return CR_INVALID_DEVNODE;
  int64_t fault = 0;
  if (TakeFault("CM_Enable_DevNode", stored->node.instance_id, &fault)) {
    return static_cast<CONFIGRET>(fault);
  }
  stored->node.status &= ~DN_HAS_PROBLEM;
  stored->node.problem = 0;
  if (stored->node.present) stored->node.status |= DN_STARTED;
  return CR_SUCCESS;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const char16_t* /*enumerator*/,
                              void* /*parent*/, DWORD flags) {
  const bool all_classes = (flags & DIGCF_ALLCLASSES) != 0;
  if (class_guid == nullptr && !all_classes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int64_t fault = 0;
  if (TakeFault("SetupDiGetClassDevs", u"", &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceInfoSet>();
  {
    Tree& tree = GetTree();
    std::lock_guard<std::mutex> hold(tree.lock);
    std::vector<const StoredNode*> nodes;
    for (const auto& [key, stored] : tree.nodes) nodes.push_back(&stored);
    // Devices are listed in the order they were added.
    std::sort(nodes.begin(), nodes.end(),
              [](const StoredNode* a, const StoredNode* b) { return a->devinst < b->devinst; });
    for (const StoredNode* stored : nodes) {
      const DeviceNode& node = stored->node;
      if ((flags & DIGCF_PRESENT) && !node.present) continue;
      auto guid_property = node.properties.find(CM_DRP_CLASSGUID);
      const GUID setup_class =
          guid_property == node.properties.end() ? GUID{} : ParseGuid(guid_property->second);
      std::vector<const DeviceInterface*> matching;
      if (flags & DIGCF_DEVICEINTERFACE) {
        for (const DeviceInterface& interface : node.interfaces) {
          if (all_classes || interface.interface_class == *class_guid)
            matching.push_back(&interface);
        }
        if (matching.empty()) continue;
      } else if (!all_classes && !(setup_class == *class_guid)) {
        continue;
      }
      const size_t index = set->devices.size();
      set->devices.push_back({stored->devinst, node.instance_id, setup_class});
      for (const DeviceInterface* interface : matching)
        set->interfaces.push_back({index, *interface});
    }
  }
  return InsertHandle(set);
}

bool SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* data) {
  auto set = ReferenceHandle<DeviceInfoSet>(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  if (index >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return false;
  }
  data->ClassGuid = set->devices[index].class_guid;
  data->DevInst = set->devices[index].devinst;
  data->Reserved = index;
  return true;
}

bool SetupDiGetDeviceInstanceIdW(HDEVINFO handle, const SP_DEVINFO_DATA* data, char16_t* id,
                                 DWORD size, DWORD* required) {
  auto set = ReferenceHandle<DeviceInfoSet>(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (data == nullptr || data->Reserved >= set->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const WString& text = set->devices[data->Reserved].id;
  if (required != nullptr) *required = static_cast<DWORD>(text.size() + 1);
  if (id == nullptr || size < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(id, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return true;
}

bool SetupDiEnumDeviceInterfaces(HDEVINFO handle, const SP_DEVINFO_DATA* device,
                                 const GUID* interface_class, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto set = ReferenceHandle<DeviceInfoSet>(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      interface_class == nullptr) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  DWORD seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    const SetInterface& entry = set->interfaces[i];
    if (device != nullptr && entry.device != device->Reserved) continue;
    if (!(entry.interface.interface_class == *interface_class)) continue;
    if (seen++ == index) {
      data->InterfaceClassGuid = entry.interface.interface_class;
      data->Flags = 0x1;  // SPINT_ACTIVE
      data->Reserved = i;
      return true;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return false;
}

bool SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* device) {
  auto set = ReferenceHandle<DeviceInfoSet>(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (data == nullptr || data->Reserved >= set->interfaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const SetInterface& entry = set->interfaces[data->Reserved];
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (entry.interface.path.size() + 1) * sizeof(char16_t));
  if (required != nullptr) *required = needed;
  if (detail == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (detail->cbSize != kDeviceInterfaceDetailFixedSize) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  std::memcpy(detail->DevicePath, entry.interface.path.c_str(),
              (entry.interface.path.size() + 1) * sizeof(char16_t));
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return false;
    }
    device->ClassGuid = set->devices[entry.device].class_guid;
    device->DevInst = set->devices[entry.device].devinst;
    device->Reserved = entry.device;
  }
  return true;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  if (!ReferenceHandle<DeviceInfoSet>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return CloseHandle(handle);
}

void AddDeviceNode(const DeviceNode& node) {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  const WString key = Key(node.instance_id);
  auto it = tree.nodes.find(key);
  if (it != tree.nodes.end()) {
    it->second.node = node;
    return;
  }
  tree.nodes.emplace(key, StoredNode{node, tree.next++});
}

void RemoveDeviceNode(WStringView instance_id) {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  tree.nodes.erase(Key(instance_id));
}

std::optional<DeviceNode> FindDeviceNode(WStringView instance_id) {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  StoredNode* stored = ById(tree, instance_id);
  if (stored == nullptr) return std::nullopt;
  return stored->node;
}

void ClearDeviceTreeForTesting() {
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  tree.nodes.clear();
}

std::optional<DeviceInterface> FindDeviceInterface(WStringView path) {
  const WString wanted = Key(path);
  Tree& tree = GetTree();
  std::lock_guard<std::mutex> hold(tree.lock);
  for (const auto& [key, stored] : tree.nodes) {
    for (const DeviceInterface& interface : stored.node.interfaces) {
      if (Key(interface.path) == wanted) return interface;
    }
  }
  return std::nullopt;
}

}  // namespace winemu
