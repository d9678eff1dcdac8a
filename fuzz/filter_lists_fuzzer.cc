// Fuzz target of the filter-list documents (the trust, exception and event
// filter lists of the policy): the input is the list document's JSON text,
// optionally followed by a zero byte and the JSON of an event to ask about.
// The document is loaded as each kind of list, as the policy apply hands
// lists over, and every list is asked about the event and a few fixed
// ones. Loading the same document again gives the same answers, and the
// entry counts of the lists can always be read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "document/values/quorvel_map.h"
#include "fuzz/fuzz_support.h"
#include "policy/lists/policy_lists.h"

namespace {

using tkfuzz::Check;

struct Answers {
  std::vector<bool> trusted, ancestor, exception, filtered;
  std::vector<int> which;
  bool operator==(const Answers&) const = default;
};

const std::vector<Quorvel::QuorvelMap>& FixedEvents() {
  static const std::vector<Quorvel::QuorvelMap> events = [] {
    std::vector<Quorvel::QuorvelMap> made;
    for (const char* json : {
             R"({"process":{"name":"a.exe","executable":"C:\\Tools\\a.exe","pid":400,)"
             R"("hash":{"sha256":"00ff"},"parent":{"name":"explorer.exe"}},)"
             R"("event":{"kind":"process","type":"start"},"file":{"path":"C:\\x.txt"}})",
             R"({"process":{"name":"B.EXE","pid":-1,"args":["-x","y"]},"rule":{"id":"r1"},)"
             R"("user":{"name":"alice"},"destination":{"port":443,"ip":"10.0.0.1"}})",
             R"({})",
         }) {
      Quorvel::QuorvelMap event;
      Check(event.FromJson(json, 0) == kStatusSuccess);
      made.push_back(std::move(event));
    }
    return made;
  }();
  return events;
}

Answers Ask(const std::vector<const Quorvel::QuorvelMap*>& events) {
  Answers answers;
  for (const Quorvel::QuorvelMap* event : events) {
    answers.trusted.push_back(Trust::IsTrusted(*event));
    answers.ancestor.push_back(Trust::IsTrustedAncestor(*event));
    int which = 0;
    answers.exception.push_back(Exceptionlist::IsException(*event, &which));
    answers.which.push_back(which);
    answers.filtered.push_back(EventFilterList::IsFiltered(*event));
  }
  Quorvel::QuorvelMap counts;
  (void)Exceptionlist::GetGlobalEntryCounts(counts);
  Quorvel::QuorvelMap filter_counts;
  (void)EventFilterList::GetGlobalEntryCounts(filter_counts);
  return answers;
}

Answers Load(const PolicyLists::ListDocument& list,
             const std::vector<const Quorvel::QuorvelMap*>& events) {
  (void)Trust::LoadTrustLists(list, list);
  (void)Trust::LoadAncestorTrustList(list);
  (void)Exceptionlist::LoadExceptionLists(list, list);
  (void)EventFilterList::LoadEventFilterList(list, EventFilterList::kUser);
  (void)EventFilterList::LoadEventFilterList(list, EventFilterList::kGlobal);
  return Ask(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  auto list = std::make_shared<Quorvel::QuorvelMap>();
  if (list->FromJson(input.substr(0, split), 0) != kStatusSuccess) return 0;

  std::vector<const Quorvel::QuorvelMap*> events;
  for (const Quorvel::QuorvelMap& event : FixedEvents()) events.push_back(&event);
  Quorvel::QuorvelMap own;
  if (split != std::string_view::npos &&
      own.FromJson(input.substr(split + 1), 0) == kStatusSuccess) {
    events.push_back(&own);
  }

  PolicyLists::TEST_ResetAll();
  const Answers first = Load(list, events);
  const Answers again = Load(list, events);
  Check(first == again);
  PolicyLists::TEST_ResetAll();
  return 0;
}
