// Walks every field of every record class, from the same tables the classes
// are generated from: a field starts absent (its getter warns), its setter
// raises exactly its own presence bit and the dirty flag, the value comes
// back, the move setter empties its argument, the constructor's hidden and
// detail bits are the table's, and the document carries the field only
// under the flags its hidden and detail marks call for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/record_walk_cases.h"

namespace {

using tktest::HasPath;
using tktest::WalkClass;
using tktest::WalkField;
using tktest::WalkWords;

std::vector<uint64_t> MaskOf(const WalkClass& cls, unsigned class_index, bool WalkField::*attr) {
  std::vector<uint64_t> words((cls.field_count + cls.word_bits - 1) / cls.word_bits, 0);
  for (const WalkField& f : tktest::WalkFields()) {
    if (f.class_index == class_index && f.*attr) {
      words[f.bit / cls.word_bits] |= uint64_t{1} << (f.bit % cls.word_bits);
    }
  }
  return words;
}

std::vector<uint64_t> PresetMask(const WalkClass& cls, unsigned class_index,
                                 const std::vector<std::string>& also) {
  std::vector<uint64_t> words((cls.field_count + cls.word_bits - 1) / cls.word_bits, 0);
  for (const WalkField& f : tktest::WalkFields()) {
    if (f.class_index != class_index) continue;
    bool preset = (f.flags & WalkField::kPreset) != 0;
    for (const std::string& name : also) preset = preset || name == f.name;
    if (preset) words[f.bit / cls.word_bits] |= uint64_t{1} << (f.bit % cls.word_bits);
  }
  return words;
}

unsigned RootIndex() {
  const auto& classes = tktest::WalkClasses();
  for (unsigned i = 0; i < classes.size(); ++i) {
    if (classes[i].kind == WalkClass::kRoot) return i;
  }
  return 0;
}

bool IsReference(const WalkField& f) {
  return std::string(f.kind) == "perf" || std::string(f.kind) == "proceed";
}

// The walk of one field on records made by `make`, whose own bit words
// `words` reads.
void WalkOne(const WalkClass& owner, unsigned owner_index, const WalkField& f,
             std::shared_ptr<RecordCore> (*make)(), const std::vector<uint64_t>& start_presence) {
  const std::string qualified = std::string(owner.name) + "::" + f.name;
  SCOPED_TRACE(qualified);
  const bool preset = (start_presence[f.bit / owner.word_bits] >> (f.bit % owner.word_bits)) & 1;

  std::shared_ptr<RecordCore> record = make();
  if (f.has != nullptr) {
    EXPECT_EQ(f.has(*record), preset);
  }
  if (f.get != nullptr) {
    tktest::LogCapture capture;
    f.get(*record);
    const size_t warned =
        capture.Count(kLogDebug, "Accessing [" + qualified + "] when unassigned!!!");
    const size_t traced = capture.Count(kLogTrace, "Cleanup status (Unexpected failure)");
    if ((f.flags & WalkField::kRawGet) != 0 || preset) {
      EXPECT_EQ(warned, 0u);
      EXPECT_EQ(traced, 0u);
    } else {
      EXPECT_EQ(warned, 1u);
      EXPECT_EQ(traced, 1u);
    }
  }
  if (f.is_hidden != nullptr) {
    EXPECT_EQ(f.is_hidden(*record), f.hidden);
  }

  Quorvel::QuorvelMap document;
  ASSERT_EQ(record->GetDocument(document, false, false, false), 0);
  ASSERT_FALSE(record->IsDirty());
  if ((f.flags & WalkField::kAlways) != 0) {
    EXPECT_TRUE(HasPath(document, f.key)) << "an always-written list is missing while absent";
  }
  const WalkWords before = owner.words(*record);
  EXPECT_EQ(before.presence, start_presence);
  f.set(*record);
  const WalkWords after = owner.words(*record);
  std::vector<uint64_t> expected = before.presence;
  expected[f.bit / owner.word_bits] |= uint64_t{1} << (f.bit % owner.word_bits);
  EXPECT_EQ(after.presence, expected) << "a setter changed another field's presence bit";
  EXPECT_EQ(after.hidden, before.hidden);
  EXPECT_EQ(after.detail, before.detail);
  EXPECT_TRUE(record->IsDirty());
  if (f.has != nullptr) {
    EXPECT_TRUE(f.has(*record));
  }
  if (f.get_matches != nullptr) {
    tktest::LogCapture capture;
    EXPECT_TRUE(f.get_matches(*record));
    EXPECT_EQ(capture.Count(kLogDebug, "when unassigned"), 0u);
  }

  if ((f.flags & WalkField::kNoDoc) != 0) {
    ASSERT_EQ(record->GetDocument(document, false, true, true), 0);
    EXPECT_EQ(document.HasKey(f.name), false) << "a field kept out of documents was written";
  } else if (!IsReference(f)) {
    ASSERT_EQ(record->GetDocument(document, false, true, true), 0);
    EXPECT_TRUE(HasPath(document, f.key)) << "a present field is missing from the full document";
    const std::string gate = f.gate;
    ASSERT_EQ(record->GetDocument(document, false, false, false), 0);
    EXPECT_EQ(HasPath(document, f.key), gate != "hidden" && gate != "stacks");
    ASSERT_EQ(record->GetDocument(document, false, true, false), 0);
    EXPECT_EQ(HasPath(document, f.key), gate != "stacks");
    ASSERT_EQ(record->GetDocument(document, false, false, true), 0);
    EXPECT_EQ(HasPath(document, f.key), gate != "hidden");
  }

  if (f.move_leaves_empty != nullptr) {
    std::shared_ptr<RecordCore> moved = make();
    EXPECT_TRUE(f.move_leaves_empty(*moved)) << "the move setter left its argument filled";
    if (f.get_matches != nullptr) {
      EXPECT_TRUE(f.get_matches(*moved));
    }
  }
  (void)owner_index;
}

TEST(RecordWalk, EveryClassHasCases) {
  const auto& classes = tktest::WalkClasses();
  EXPECT_EQ(classes.size(), 14u);
  size_t fields = 0;
  for (const WalkField& f : tktest::WalkFields()) {
    ASSERT_LT(f.class_index, classes.size());
    ++fields;
  }
  EXPECT_EQ(fields, 546u);
}

TEST(RecordWalk, ConstructorBitsFollowTheTables) {
  const auto& classes = tktest::WalkClasses();
  const unsigned root = RootIndex();
  for (unsigned i = 0; i < classes.size(); ++i) {
    const WalkClass& cls = classes[i];
    if (cls.make == nullptr) continue;
    SCOPED_TRACE(cls.name);
    std::shared_ptr<RecordCore> record = cls.make();
    const WalkWords own = cls.words(*record);
    EXPECT_EQ(own.presence, PresetMask(cls, i, {}));
    EXPECT_EQ(own.hidden, MaskOf(cls, i, &WalkField::hidden));
    EXPECT_EQ(own.detail, MaskOf(cls, i, &WalkField::detail));
    if (cls.kind == WalkClass::kEvent) {
      const WalkClass& base = classes[root];
      const WalkWords words = base.words(*record);
      EXPECT_EQ(words.presence,
                PresetMask(base, root, {"EventIdString", "EventKind", "EventOutcome"}));
      EXPECT_EQ(words.hidden, MaskOf(base, root, &WalkField::hidden));
      EXPECT_EQ(words.detail, MaskOf(base, root, &WalkField::detail));
      EXPECT_EQ(static_cast<Event&>(*record).EventType, cls.type_code);
    }
  }
}

TEST(RecordWalk, EveryOwnField) {
  const auto& classes = tktest::WalkClasses();
  for (const WalkField& f : tktest::WalkFields()) {
    const WalkClass& cls = classes[f.class_index];
    if (cls.make == nullptr) continue;
    WalkOne(cls, f.class_index, f, cls.make, PresetMask(cls, f.class_index, {}));
  }
}

TEST(RecordWalk, EveryBaseFieldOnEveryEventClass) {
  const auto& classes = tktest::WalkClasses();
  const unsigned root = RootIndex();
  const std::vector<uint64_t> start =
      PresetMask(classes[root], root, {"EventIdString", "EventKind", "EventOutcome"});
  for (const WalkClass& cls : classes) {
    if (cls.kind != WalkClass::kEvent) continue;
    SCOPED_TRACE(cls.name);
    for (const WalkField& f : tktest::WalkFields()) {
      if (f.class_index != root) continue;
      WalkOne(classes[root], root, f, cls.make, start);
    }
  }
}

}  // namespace
