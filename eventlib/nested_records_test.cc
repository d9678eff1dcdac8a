// The nested records: copies get a fresh core, assignment replaces, the
// field-wise merge keeps what the source lacks, and storing a list in an
// event record replaces it whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlib/image_load_event.h"
#include "eventlib/process_event.h"

namespace {

// Reading the unset pointer answers zero instead of failing. With no presence bit set, no member
// is written, so the text is the bare braces.
TEST(NestedRecords, DefaultFrameIsEmpty) {
  StackFrameNested frame;
  EXPECT_EQ(frame.PresenceBits()[0], 0u);
  EXPECT_EQ(frame.HiddenBits()[0], 0u);
  EXPECT_EQ(frame.GetInstructionPointer(), 0u);
  std::string json;
  ASSERT_EQ(frame.ToJson(json, false, false, false), 0);
  EXPECT_EQ(json, "{}");
}

TEST(NestedRecords, CopyGetsAFreshCore) {
  SignatureNested source;
  source.SetSigner(u"Signer");
  source.SetTrusted(true);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(source.GetDocument(document, true, true, true), 0);
  // The source has to be clean at this point: a dirty mark on the copy then can't have been
  // carried over from it.
  ASSERT_FALSE(source.IsDirty());
  SignatureNested copy(source);
  EXPECT_EQ(copy.PresenceBits(), source.PresenceBits());
  EXPECT_TRUE(copy.IsDirty());
  EXPECT_EQ(copy.RebuildCount(), 0u);
  EXPECT_EQ(copy.GetSigner(), u"Signer");
  // Two requests in a row must cost one rebuild: the first finds the fresh copy dirty and builds,
  // the second finds nothing changed, so the count goes from 0 to 1 and stays there.
  ASSERT_EQ(copy.GetDocument(document, false, false, false), 0);
  ASSERT_EQ(copy.GetDocument(document, false, false, false), 0);
  EXPECT_EQ(copy.RebuildCount(), 1u);
}

TEST(NestedRecords, MergeFromKeepsWhatTheSourceLacks) {
  SignatureNested target, source;
  target.SetSigner(u"kept");
  source.SetStatus(u"Valid");
  target.MergeFrom(source);
  EXPECT_EQ(target.GetSigner(), u"kept");
  EXPECT_EQ(target.GetStatus(), u"Valid");
  EXPECT_TRUE(target.IsDirty());
  // Source and target are one object here; the merge must still return and leave the value as it
  // was.
  target.MergeFrom(target);
  EXPECT_EQ(target.GetSigner(), u"kept");
}

// Unlike the merge, assignment also takes over absence: the signer that only the target had is
// gone afterwards.
TEST(NestedRecords, AssignmentReplacesEveryField) {
  SignatureNested target, source;
  target.SetSigner(u"stale");
  source.SetStatus(u"Valid");
  target = source;
  EXPECT_FALSE(target.HasSigner());
  EXPECT_EQ(target.GetStatus(), u"Valid");
  Quorvel::QuorvelMap document;
  // Building the document clears the dirty mark, so the mark seen after the self-assignment was
  // set by that assignment.
  ASSERT_EQ(target.GetDocument(document, false, false, false), 0);
  target = target;  // self-assignment keeps the values and marks the record
  EXPECT_TRUE(target.IsDirty());
  EXPECT_EQ(target.GetStatus(), u"Valid");
}

// Storing a shorter or longer list over a longer one: the stored elements
// are exact copies of the new ones, never old elements merged with new.
TEST(NestedRecords, StoringAListReplacesItWhole) {
  struct Row {
    // The pairs cover shrinking, growing, equal length, filling an empty list and emptying a full
    // one.
    size_t old_count, new_count;
  } rows[] = {{3, 2}, {1, 3}, {2, 2}, {0, 1}, {2, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.old_count) + " -> " + std::to_string(row.new_count));
    ImageLoadEvent record;
    SignatureNested old_element;
    // Old and new elements set different fields, so anything left of an old element shows up as an
    // extra presence bit, the thumbprint included.
    old_element.SetSigner(u"old");
    old_element.SetThumbprint("old-thumb");
    record.SetDllSignature(std::vector<SignatureNested>(row.old_count, old_element));
    SignatureNested new_element;
    new_element.SetStatus(u"new");
    const std::vector<SignatureNested> fresh(row.new_count, new_element);
    record.SetDllSignature(fresh);
    const std::vector<SignatureNested> stored = record.GetDllSignature();
    // For the pair 2 -> 0 the loop below has nothing to visit, and this size check is the whole
    // test.
    ASSERT_EQ(stored.size(), row.new_count);
    for (const SignatureNested& element : stored) {
      EXPECT_EQ(element.PresenceBits(), new_element.PresenceBits());
      EXPECT_FALSE(element.HasSigner());
      EXPECT_EQ(element.GetStatus(), u"new");
    }
  }
}

TEST(NestedRecords, GetterHandsOutIndependentCopies) {
  ImageLoadEvent record;
  SignatureNested signature;
  signature.SetSigner(u"a");
  record.SetDllSignature({signature, signature});
  std::vector<SignatureNested> copy = record.GetDllSignature();
  copy[0].SetSigner(u"changed");
  EXPECT_EQ(record.GetDllSignature()[0].GetSigner(), u"a");
}

TEST(NestedRecords, ElementDocumentsTakePartInTheRecordDocument) {
  ProcessEvent record(false);
  StackFrameNested frame;
  frame.SetInstructionPointer(0x1000);
  record.SetParentCallStack({frame});
  std::string json;
  ASSERT_EQ(record.ToJson(json, false, false, false), 0);
  // The search text has no opening quote, so it matches every key that ends in call_stack,
  // whatever its prefix.
  EXPECT_EQ(json.find("call_stack\""), std::string::npos) << "call-stack field written";
  // Only the last argument differs from the call above and no setter ran in between, so the text
  // has to follow the arguments and not an earlier result. The pointer 0x1000 is written in
  // decimal, as 4096.
  ASSERT_EQ(record.ToJson(json, false, false, true), 0);
  EXPECT_NE(json.find("\"call_stack\":[{\"instruction_pointer\":4096}]"), std::string::npos)
      << json;
}

}  // namespace
