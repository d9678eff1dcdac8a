// The data the record walk test runs on: one WalkClass per record class and
// one WalkField per field of every class, generated from the field tables
// (record_walk_cases.h), and the per-type sample values and comparisons the
// cases use. Thread-compatible; tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "document/buffer.h"
#include "eventlib/amsi_runtime_log_nested.h"
#include "eventlib/captured_call_stack.h"
#include "eventlib/record_core.h"
#include "eventlib/record_refs.h"
#include "eventlib/signature_nested.h"
#include "eventlib/stack_frame_nested.h"
#include "winemu/base/wstring.h"

namespace tktest {

struct WalkWords {
  std::vector<uint64_t> presence, hidden, detail;
};

struct WalkClass {
  enum Kind { kRoot, kNested, kEvent };
  const char* name;
  Kind kind;
  std::shared_ptr<RecordCore> (*make)();
  WalkWords (*words)(const RecordCore&);
  unsigned field_count;
  unsigned word_bits;
  int32_t type_code;
};

struct WalkField {
  enum Flags { kRawGet = 1, kPreset = 2, kNoDoc = 4, kAlways = 8 };
  unsigned class_index;
  const char* name;
  const char* kind;
  unsigned bit;
  bool hidden;
  bool detail;
  unsigned flags;
  void (*set)(RecordCore&);
  bool (*move_leaves_empty)(RecordCore&);
  bool (*has)(const RecordCore&);
  bool (*get_matches)(const RecordCore&);
  void (*get)(const RecordCore&);
  bool (*is_hidden)(const RecordCore&);
  const char* count_field;
  // The field's dotted key in the output document ("" when never written)
  // and its gate ("", "hidden", "stacks" or "always").
  const char* key;
  const char* gate;
};

// True when the dotted path names a value of the document (every part
// before the last a map).
inline bool HasPath(const Quorvel::QuorvelMap& document, const std::string& path) {
  Quorvel::QuorvelMap map;
  map.ShareFrom(document);
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    if (dot == std::string::npos) return map.HasKey(path.substr(start));
    Quorvel::QuorvelMap next;
    if (map.GetMap(path.substr(start, dot - start), next) != 0) return false;
    map.ShareFrom(next);
    start = dot + 1;
  }
}

template <class Word, size_t N>
std::vector<uint64_t> Widen(const std::array<Word, N>& bits) {
  return std::vector<uint64_t>(bits.begin(), bits.end());
}

// A value of type T that differs from T's empty value and, for numbers, from
// the sample of another bit.
template <class T>
T Sample(unsigned bit);

template <>
inline std::string Sample<std::string>(unsigned bit) {
  return "sample-" + std::to_string(bit);
}
template <>
inline WString Sample<WString>(unsigned bit) {
  WString text = u"wide-";
  for (char c : std::to_string(bit)) text.push_back(static_cast<char16_t>(c));
  return text;
}
template <>
inline bool Sample<bool>(unsigned) {
  return true;
}
template <>
inline int32_t Sample<int32_t>(unsigned bit) {
  return -static_cast<int32_t>(bit) - 1;
}
template <>
inline uint32_t Sample<uint32_t>(unsigned bit) {
  return 0x80000000u + bit;
}
template <>
inline uint16_t Sample<uint16_t>(unsigned bit) {
  return static_cast<uint16_t>(65535 - bit);
}
template <>
inline int64_t Sample<int64_t>(unsigned bit) {
  return -(int64_t{1} << 40) - bit;
}
template <>
inline uint64_t Sample<uint64_t>(unsigned bit) {
  return (uint64_t{1} << 63) + bit;
}
template <>
inline double Sample<double>(unsigned bit) {
  return bit + 0.25;
}
template <>
inline std::vector<std::string> Sample<std::vector<std::string>>(unsigned bit) {
  return {Sample<std::string>(bit), "second"};
}
template <>
inline std::vector<WString> Sample<std::vector<WString>>(unsigned bit) {
  return {Sample<WString>(bit), u"second"};
}
template <>
inline std::vector<uint64_t> Sample<std::vector<uint64_t>>(unsigned bit) {
  return {Sample<uint64_t>(bit), 7};
}
template <>
inline std::vector<uint8_t> Sample<std::vector<uint8_t>>(unsigned bit) {
  return {static_cast<uint8_t>(bit), 0, 0xff};
}
template <>
inline CapturedCallStack Sample<CapturedCallStack>(unsigned bit) {
  CapturedCallStack stack;
  CapturedStackFrame& frame = stack.frames.emplace_back();
  frame.address = 0x10000 + bit;
  frame.offset = bit;
  frame.image = true;
  stack.processId = bit;
  return stack;
}
template <>
inline Buffer Sample<Buffer>(unsigned bit) {
  return Buffer(Sample<std::string>(bit));
}
template <>
inline std::vector<SignatureNested> Sample<std::vector<SignatureNested>>(unsigned bit) {
  SignatureNested signature;
  signature.SetSigner(Sample<WString>(bit));
  signature.SetTrusted(true);
  return {signature};
}
template <>
inline std::vector<StackFrameNested> Sample<std::vector<StackFrameNested>>(unsigned bit) {
  StackFrameNested frame;
  frame.SetInstructionPointer(Sample<uint64_t>(bit));
  frame.SetModulePath(u"C:\\Windows\\System32\\ntdll.dll");
  return {frame, frame};
}
template <>
inline std::vector<AmsiRuntimeLogNested> Sample<std::vector<AmsiRuntimeLogNested>>(unsigned bit) {
  AmsiRuntimeLogNested log;
  log.SetAmsiApplication(u"PowerShell");
  log.SetAmsiLogs({Sample<WString>(bit)});
  return {log};
}
// Shared references: a pointer that owns a small block and names it as the
// referenced type (the types are only declared here).
template <>
inline PerformanceEntryRef Sample<PerformanceEntryRef>(unsigned bit) {
  static auto owner = std::make_shared<uint64_t>(0);
  return PerformanceEntryRef(
      owner, reinterpret_cast<EventPerformanceMonitor::Measurement*>(owner.get() + (bit % 1)));
}
template <>
inline ProceedEventRef Sample<ProceedEventRef>(unsigned) {
  struct Unheld final : ProceedEventHandle {
    void Set() override {}
  };
  static const auto owner = std::make_shared<Unheld>();
  return owner;
}

template <class T>
bool SameValue(const T& a, const T& b) {
  return a == b;
}
inline bool SameValue(const Buffer& a, const Buffer& b) { return a.View() == b.View(); }
template <class Nested>
bool SameNested(std::vector<Nested> a, std::vector<Nested> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string ja, jb;
    if (a[i].PresenceBits() != b[i].PresenceBits()) return false;
    if (a[i].ToJson(ja, false, false, false) != 0 || b[i].ToJson(jb, false, false, false) != 0) {
      return false;
    }
    if (ja != jb) return false;
  }
  return true;
}
inline bool SameValue(const std::vector<SignatureNested>& a,
                      const std::vector<SignatureNested>& b) {
  return SameNested(a, b);
}
inline bool SameValue(const std::vector<StackFrameNested>& a,
                      const std::vector<StackFrameNested>& b) {
  return SameNested(a, b);
}
inline bool SameValue(const std::vector<AmsiRuntimeLogNested>& a,
                      const std::vector<AmsiRuntimeLogNested>& b) {
  return SameNested(a, b);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.Empty(); }) {
    return v.Empty();
  } else if constexpr (std::is_same_v<T, CapturedCallStack>) {
    return v == CapturedCallStack{};
  } else {
    return v == nullptr;
  }
}

}  // namespace tktest
