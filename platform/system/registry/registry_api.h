// RegistryApi: walks a key tree below HKEY_LOCAL_MACHINE one entry at a
// time (a key, then its values, then the next key, breadth first), and
// deletes a key with all its subkeys. The walk serves the lookup of the
// cloud-join e-mail domain; the deletion serves the installer's clean-up.
// Both use the 64-bit view.
// Thread-safety: a KeyWalker belongs to one thread. DeleteKeyTree keeps no
// state; concurrent deletions of one tree may see subkeys vanish, which its
// not-found rules absorb.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <variant>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/registry/registry.h"

enum RegistryValueKind : int32_t {
  kRegistryKindCleared = -1,  // also a value whose enumeration failed
  kRegistryKindKey = 0,
  kRegistryKindBytes = 1,           // REG_BINARY: byte string
  kRegistryKindDword = 2,           // REG_DWORD: the number
  kRegistryKindDwordBigEndian = 3,  // REG_DWORD_BIG_ENDIAN: the 4 bytes as stored
  kRegistryKindQword = 4,           // REG_QWORD: an 8-byte block
  kRegistryKindString = 5,          // REG_SZ: wide string
  kRegistryKindExpandString = 6,    // REG_EXPAND_SZ: wide string, not expanded
  kRegistryKindMultiString = 7,     // REG_MULTI_SZ: every unit, NULs included
  kRegistryKindLink = 8,            // REG_LINK: wide string
  kRegistryKindResourceList = 9,    // REG_RESOURCE_LIST: byte string
  kRegistryKindRaw = -10,           // a number longer than its width (bytes), or another type
  kRegistryKindNone = 255,          // REG_NONE
};

// One key or value of a walk. The data is held by kind: a byte string for
// kinds 1, 9 and -10, the number for 2 and 3, the 8-byte block for 4, a
// wide string for 5 to 8, nothing otherwise. Copies are deep.
struct RegistryEntry {
  using Data =
      std::variant<std::monostate, std::vector<uint8_t>, uint32_t, std::array<uint8_t, 8>, WString>;

  WString path;  // key path below the root; for a value, key path \ value name
  WString name;  // the key's last component, or the value name
  RegistryValueKind kind = kRegistryKindCleared;
  Data data;
  // Characters for the string kinds, UTF-16 units for the multi-string,
  // bytes otherwise.
  uint32_t size = 0;
  uint32_t parentSerial = 0;
  int32_t serial = 0;  // running number within one walk, 0 for the start key
  uint32_t depth = 0;  // 0 for the start key
  winemu::HKEY rootKey = winemu::HKEY_LOCAL_MACHINE;
  uint64_t lastWriteTime = 0;  // of the key (a value's: of its key)

  // Empties path, name and data; size, depth and time 0; kind -1.
  void Clear();
  const WString* Text() const { return std::get_if<WString>(&data); }
  const std::vector<uint8_t>* Bytes() const { return std::get_if<std::vector<uint8_t>>(&data); }
  const uint32_t* Number() const { return std::get_if<uint32_t>(&data); }
  const std::array<uint8_t, 8>* Block() const { return std::get_if<std::array<uint8_t, 8>>(&data); }
};

// The information of one open key.
struct RegistryKeyInfo {
  static constexpr uint32_t kClassCapacity = 260;

  winemu::HKEY key = nullptr;
  char16_t className[kClassCapacity] = {};
  uint32_t classLength = 0;
  uint32_t subkeyCount = 0;
  uint32_t maxSubkeyLength = 0;  // with room for the NUL after QueryKeyInfo
  uint32_t maxClassLength = 0;   // idem
  uint32_t valueCount = 0;
  uint32_t maxValueNameLength = 0;  // idem
  uint32_t maxValueDataSize = 0;    // bytes
  uint32_t securityDescriptorSize = 0;
  uint64_t lastWriteTime = 0;

  // Closes the key (if open) and zeroes the record.
  void Clear();
};

namespace RegistryApi {

// Fills the record for its open key. The class buffer's whole capacity is
// offered, so that a key with a class name is read as well. On success the
// class length and the longest subkey, class and value name lengths are
// each increased by 1 (room for the NUL). kStatusInvalidParameter for a null record;
// kStatusExternalFailure when the query fails (system error recorded).
NimboStatus QueryKeyInfo(RegistryKeyInfo* info);

// Reads the value at `index` of the key into `entry` (whose path is the
// key's path): name, path + "\" + name, kind and data by type. kStatusInvalidParameter for a
// null entry or info, an invalid key or an index past the last value; kStatusInvalidState
// when the value cannot be enumerated; kStatusInvalidValue for a 32-bit or 64-bit value
// shorter than its width.
NimboStatus ReadValueAt(const RegistryKeyInfo* info, uint32_t index, RegistryEntry* entry);

// Deletes a key below HKEY_LOCAL_MACHINE with all its subkeys, deepest
// first. A key that does not exist gives 0. An empty path, or one that
// consists only of backslashes (which would name HKEY_LOCAL_MACHINE
// itself), gives kStatusInvalidParameter and deletes nothing. kStatusExternalFailure when a key
// cannot be opened or deleted.
NimboStatus DeleteKeyTree(const WString& sub_key);

// The breadth-first walker: Begin, then Next until kStatusOutOfRange (no more entries) or
// another negative status, reading the output entry after each 0, then
// Reset (also done by destruction).
class KeyWalker {
 public:
  KeyWalker() = default;
  ~KeyWalker() { Reset(); }
  KeyWalker(const KeyWalker&) = delete;
  KeyWalker& operator=(const KeyWalker&) = delete;

  // Starts a walk at sub_key (empty: HKEY_LOCAL_MACHINE itself), restarting
  // a started walker; the maximum depth is 1. kStatusNotFound when the start key cannot
  // be opened (the walk does not start).
  NimboStatus Begin(const WString& sub_key);
  // The next entry into output(): kStatusOutOfRange when the walk is over. A key that
  // cannot be opened is handed out without values; a value that cannot be
  // enumerated is handed out with an empty name and kind -1.
  NimboStatus Next();
  // Closes the open key and frees every entry.
  void Reset();

  const RegistryEntry& output() const { return output_; }
  uint32_t maxDepth() const { return maxDepth_; }

 private:
  // Queues the subkeys of the front entry (unless it is at the maximum
  // depth): 0, kStatusOutOfRange for an empty queue, kStatusInvalidState when the key cannot be
  // opened, kStatusExternalFailure when a subkey cannot be enumerated.
  NimboStatus ExpandFront();

  bool started_ = false;
  int32_t serialCounter_ = 0;
  uint32_t maxDepth_ = 1;
  std::deque<RegistryEntry> queue_;
  RegistryEntry current_;
  uint32_t valueIndex_ = 0;
  RegistryKeyInfo keyInfo_;
  RegistryEntry output_;
  bool valuesPending_ = false;
};

}  // namespace RegistryApi
