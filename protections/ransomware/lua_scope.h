// RansomwareLuaScope::Environment: the native functions a behaviour script
// may call, one environment for each script state. `lemit` packs a script
// value into MessagePack and hands the bytes to the state's emit callback
// (the production or diagnostic handler, or a validator's own); `lversion`,
// `lproduct`, `ListDir` and `GetKnownFolderPath` answer questions about the
// agent and the host; the canary functions pass their work to the canary
// seam of ransomware_state.h.
// Thread-safety: the functions run on the thread inside the script call,
// under the scripts lock that thread holds; the counters are touched only
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/status.h"
#include "protections/ransomware/lua/script_state.h"
#include "winemu/base/wstring.h"

namespace RansomwareLuaScope {

// Receives the bytes of one emitted document.
using EmitCallback = NimboStatus (*)(const uint8_t* bytes, size_t length, void* context);

// What a slot's script planted: canonical file paths, their directories and
// the SHA-256 (lower-case hex) of the contents written at each path. Touched
// only inside a script call or by a removal, both under the scripts lock.
struct CanaryBookkeeping {
  std::set<WString> files;
  std::set<WString> directories;
  std::map<WString, std::string> digests;
  // Removes every recorded directory's unchanged canaries (in ascending
  // order), then forgets the files and directories; the digests stay.
  void Clear();
};

inline constexpr const char* kInterfaceVersion = "1.2.0";
inline constexpr const char* kProductWord = "tarnvik";

class Environment : public LuaLib::ScriptEnvironment {
 public:
  Environment(EmitCallback emit, void* context, bool diagnostic, bool canaries);
  // Removes the canaries it still records.
  ~Environment() override;

  EmitCallback emit() const { return emit_; }
  void* context() const { return context_; }
  uint64_t emitted_total() const { return emitted_total_; }
  void add_emitted(uint64_t bytes) { emitted_total_ += bytes; }
  bool diagnostic() const { return diagnostic_; }
  bool canaries() const { return canaries_; }
  CanaryBookkeeping& canary_bookkeeping() { return bookkeeping_; }
  bool canaries_initialised() const { return canaries_initialised_; }
  void set_canaries_initialised(bool value) { canaries_initialised_ = value; }

 private:
  EmitCallback emit_;
  void* context_;
  uint64_t emitted_total_ = 0;
  bool diagnostic_;
  bool canaries_;
  bool canaries_initialised_ = false;
  CanaryBookkeeping bookkeeping_;
};

}  // namespace RansomwareLuaScope
