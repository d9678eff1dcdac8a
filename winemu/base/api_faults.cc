/*
 * Keeps a mutex-guarded map from call name and lower-cased subject to a failure code and its
 * remaining uses; the setters fill it and TakeApiFault looks up a match and uses it up.
 */
#include "winemu/base/api_faults.h"

#include <map>
#include <mutex>
#include <utility>

namespace winemu {
namespace {

struct Fault {
  int64_t code = 0;
  int remaining = -1;  // negative: unlimited
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct Table {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, Fault> faults;
};

Table& GetTable() {
  static Table* table = new Table;
  return *table;
}

}  // namespace

void SetApiFault(std::string_view call, std::string_view subject, int64_t code, int count) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  // A count of zero arms nothing and removes a fault already set.
  if (count == 0) {
    t.faults.erase({std::string(call), Lower(subject)});
    return;
  }
  t.faults[{std::string(call), Lower(subject)}] = Fault{code, count};
}

void ClearApiFault(std::string_view call, std::string_view subject) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  t.faults.erase({std::string(call), Lower(subject)});
}

void ClearApiFaults() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  t.faults.clear();
}

bool TakeApiFault(std::string_view call, std::string_view subject, int64_t* code) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.faults.empty()) return false;
  auto it = t.faults.end();
  // The exact subject is tried first; the entry with an empty subject serves as the fallback for
  // the call.
  if (!subject.empty()) it = t.faults.find({std::string(call), Lower(subject)});
  if (it == t.faults.end()) it = t.faults.find({std::string(call), std::string()});
  if (it == t.faults.end()) return false;
  *code = it->second.code;
  // A count of 2 drops to 1 on the first take and to 0 on the second, which erases the entry.
  // Negative counts skip the decrement and stay.
  if (it->second.remaining > 0 && --it->second.remaining == 0) t.faults.erase(it);
  return true;
}

bool AnyApiFaults() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return !t.faults.empty();
}

}  // namespace winemu
