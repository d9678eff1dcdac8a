// Records with every field set, for the golden documents and the JSON
// round trip: each field of the class (and, for an event class, of the base
// record) gets the walk test's sample value of its bit, and the time fields
// get times that the timestamp text can carry (whole milliseconds after
// 1970). Thread-compatible; tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eventlib/api_event.h"
#include "eventlib/event.h"
#include "eventlib/record_walk_cases.h"

namespace tktest {

// 2024-03-05T07:08:09.123Z and one day later, as FILETIMEs.
inline constexpr uint64_t kSampleTime = 133540960891230000ull;
inline constexpr uint64_t kSampleTimeLater = kSampleTime + 864000000000ull;

inline const WalkClass* FindWalkClass(const std::string& name, unsigned* index = nullptr) {
  const auto& classes = WalkClasses();
  for (unsigned i = 0; i < classes.size(); ++i) {
    if (name == classes[i].name) {
      if (index != nullptr) *index = i;
      return &classes[i];
    }
  }
  return nullptr;
}

// Sets every field of the class at class_index (and of the base record when
// it is an event class) to its sample; EventDocType stays absent.
inline void SetEverySample(RecordCore& record, unsigned class_index, bool with_base) {
  unsigned root = 0;
  (void)FindWalkClass("Event", &root);
  for (const WalkField& f : WalkFields()) {
    // EventDocType stays absent: the common part depends on the host.
    if (f.class_index == root && std::string(f.name) == "EventDocType") continue;
    if (f.class_index == class_index || (with_base && f.class_index == root)) f.set(record);
  }
  if (!with_base) return;
  auto& event = static_cast<Event&>(record);
  event.SetTimestamp(kSampleTime);
  event.SetEventCreated(kSampleTimeLater);
  if (auto* api = dynamic_cast<ApiEvent*>(&event)) {
    api->SetCachedProcessCreationTime(kSampleTime - 10000);
    api->SetClientProcessCreationTime(kSampleTimeLater + 10000);
  }
}

// A new record of the named class with every field set.
inline std::shared_ptr<RecordCore> FullRecord(const std::string& class_name) {
  unsigned index = 0;
  const WalkClass* cls = FindWalkClass(class_name, &index);
  if (cls == nullptr || cls->make == nullptr) return nullptr;
  std::shared_ptr<RecordCore> record = cls->make();
  SetEverySample(*record, index, cls->kind == WalkClass::kEvent);
  return record;
}

}  // namespace tktest
