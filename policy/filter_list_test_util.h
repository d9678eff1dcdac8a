// A small filter-list compiler for the policy tests, standing in for the
// query engine: an entry {"id": text, "field": dotted path, "value": text}
// matches a document whose text at that path equals the value; an entry
// without "field" does not compile (the whole list fails with -3). Each entry
// counts its matches. ScopedTestCompiler installs it for one test and
// restores the compiler that was there before.
// Thread-safety: the compiled lists count matches atomically; install and
// remove the compiler while no load runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "document/quorvel_map.h"
#include "policy/interfaces/filter_list.h"

namespace tktest {

class TestCompiledList final : public FilterLib::CompiledExceptionList {
 public:
  struct Entry {
    std::string id;
    std::string field;
    std::string value;
    mutable std::atomic<uint64_t> count{0};
  };

  bool Match(const Quorvel::QuorvelMap& document) const override {
    bool matched = false;
    for (const auto& entry : entries_) {
      std::string text;
      if (document.GetStringByPath(entry->field, text) == kStatusSuccess && text == entry->value) {
        entry->count.fetch_add(1);
        matched = true;
      }
    }
    return matched;
  }

  NimboStatus GetEntryCounts(Quorvel::QuorvelMap& out) const override {
    if (entries_.empty()) {
      return kStatusNotFound;
    }
    for (const auto& entry : entries_) {
      Quorvel::QuorvelMap item;
      (void)item.SetString("id", entry->id);
      (void)item.SetU64("count", entry->count.load());
      (void)out.AppendMap("entries", item);
    }
    return kStatusSuccess;
  }

  std::vector<std::unique_ptr<Entry>> entries_;
};

inline NimboStatus TestCompileFilterList(
    const Quorvel::QuorvelMap& document,
    std::shared_ptr<const FilterLib::CompiledExceptionList>& out, size_t& total, size_t& loaded) {
  auto compiled = std::make_shared<TestCompiledList>();
  uint64_t count = 0;
  (void)document.GetVectorSize("entries", count);
  total = static_cast<size_t>(count);
  loaded = 0;
  for (uint64_t index = 0; index < count; ++index) {
    Quorvel::QuorvelMap element;
    auto entry = std::make_unique<TestCompiledList::Entry>();
    if (document.GetMapAt("entries", index, element) != kStatusSuccess ||
        element.GetString("field", entry->field) != kStatusSuccess) {
      return kStatusInvalidInput;
    }
    (void)element.GetString("id", entry->id);
    (void)element.GetString("value", entry->value);
    compiled->entries_.push_back(std::move(entry));
    ++loaded;
  }
  out = std::move(compiled);
  return kStatusSuccess;
}

class ScopedTestCompiler {
 public:
  ScopedTestCompiler() : previous_(RawQuery::SetFilterListCompiler(&TestCompileFilterList)) {}
  ~ScopedTestCompiler() { RawQuery::SetFilterListCompiler(previous_); }
  ScopedTestCompiler(const ScopedTestCompiler&) = delete;
  ScopedTestCompiler& operator=(const ScopedTestCompiler&) = delete;

 private:
  RawQuery::FilterListCompiler previous_;
};

// A list document from JSON text (an empty holder when the text does not
// parse).
inline std::shared_ptr<const Quorvel::QuorvelMap> ListFromJson(const std::string& json) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  if (document->FromJson(json, 0) != kStatusSuccess) {
    return nullptr;
  }
  return document;
}

}  // namespace tktest
