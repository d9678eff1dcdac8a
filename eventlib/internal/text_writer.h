// The writer behind RecordCore::WriteDocumentText: an event's document
// written as JSON text straight from its record's fields, in one pass in key
// order, merged with the kind's text skeleton (rules/common_schema/document_skeletons.h),
// so that no document map is built, copied, serialised and freed. The text
// is byte for byte what ToJson gives for the same record (the document's
// own sequence number aside), because the writer follows the rules the map
// path follows: a group appears once something is written into it (a
// present list, even empty, counts), its members come in ascending byte
// order, and the skeleton is overlaid as BuildDocumentSkeleton overlays it
// (a value replaces the record's, a list gets the texts it lacks appended,
// a map is merged into the record's group, a section the record lacks is
// written whole). Whatever the map path would store differently (a text
// that needs repair, kept with a raw companion; a skeleton value in place
// of a whole group; a skeleton list beside a list of numbers or maps)
// fails the writer, and the caller builds the map instead.
//
// The generated WriteText of each record class drives it: Enter and Leave
// around each group, one writer per value kind of the field tables.
//
// Thread-safety: not thread-safe; one writer per document, on one thread,
// while the record's field lock is held shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eventlib/record_core.h"
#include "rules/common_schema/document_skeletons.h"
#include "winemu/base/wstring.h"

namespace EventLibInternal {

struct DocOptions;

class TextDocument {
 public:
  explicit TextDocument(std::string& out);
  TextDocument(const TextDocument&) = delete;
  TextDocument& operator=(const TextDocument&) = delete;

  // Starts the document over skeleton (null: none).
  void Begin(std::shared_ptr<const Orx::SkeletonText> skeleton);
  // Ends it: the skeleton's remaining sections, the closing brace, and the
  // document's sequence number taken. False when the writer failed (out
  // unspecified, no number taken).
  bool Finish();
  // After a Finish that succeeded: the whole text, the sequence number in
  // its place, into text (replacing what it held) in one copy of its exact
  // size. out holds the text without the number.
  void CopyTo(std::string& text) const;
  void Fail() { failed_ = true; }

  // The group under key in the current group; written once something is
  // written into it.
  void Enter(std::string_view key);
  void Leave();

  // The writers of the value kinds (see document_writer.h for what each
  // writes).
  void String(std::string_view key, const std::string& value);
  void Wide(std::string_view key, const WString& value);
  void Strict(std::string_view key, const WString& value);
  void Time(std::string_view key, uint64_t value);
  void Unsigned(std::string_view key, uint64_t value);
  void Signed(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);
  void Double(std::string_view key, double value);
  void Strings(std::string_view key, const std::vector<std::string>& value, bool always);
  void Wides(std::string_view key, const std::vector<WString>& value, bool always);
  void Bytes(std::string_view key, const std::vector<uint8_t>& value, bool always);
  void EmptyList(std::string_view key);
  // maps: each element's members as its own document (no skeleton).
  template <class Record>
  void Nested(std::string_view key, const std::vector<Record>& value, bool always,
              const DocOptions& options) {
    if (value.empty()) {
      if (always) {
        EmptyList(key);
      } else {
        (void)Current();
      }
      return;
    }
    if (!BeginList(key, false)) return;
    out_.push_back('[');
    bool first = true;
    for (const Record& element : value) {
      if (!first) out_.push_back(',');
      first = false;
      BeginElement();
      element.WriteTextMembers(*this, options);
      Leave();
    }
    out_.push_back(']');
  }

  // The captured facts; complete once Finish succeeded.
  const DocumentTextFacts& Facts() const { return facts_; }

 private:
  using Node = Orx::SkeletonText::Node;
  struct Frame {
    std::string_view key;
    const Node* members = nullptr;
    size_t count = 0;
    size_t next = 0;
    bool open = false;
    bool first = true;
  };
  static constexpr size_t kMaxDepth = 24;

  // The current group, opened (with its parents) if it was not.
  Frame& Current();
  void Open(size_t depth);
  // Writes the skeleton members of frame before key; answers the one under
  // key (consumed) or null.
  const Node* Advance(Frame& frame, std::string_view key);
  void Separate(Frame& frame);
  void PutKey(Frame& frame, std::string_view key);
  void PutSkeleton(Frame& frame, const Node& node);
  void PutNodeValue(const Node& node);
  void PutText(std::string_view text);
  // A UTF-16 value: up to its first NUL, or whole (NULs included).
  void PutWide(std::string_view key, const WString& value, bool whole);
  // A scalar's slot: false when the skeleton's value is written in its
  // place (or the skeleton's map is skipped: the record's value stays).
  bool BeginScalar(std::string_view key);
  // A list's slot: true when the caller writes the list; texts_ then
  // holds the skeleton list to append (null for none). textual: the list's
  // elements are texts the skeleton's can be compared with.
  bool BeginList(std::string_view key, bool textual);
  void AppendSkeletonTexts(const std::vector<std::string>& written);
  // A list of texts under key, with the skeleton's texts it lacks.
  void PutTextList(std::string_view key, const std::vector<std::string>& texts);
  void BeginElement();
  void CaptureKind(std::string_view key, std::string_view text);

  std::string& out_;
  std::shared_ptr<const Orx::SkeletonText> skeleton_;
  Frame frames_[kMaxDepth];
  size_t depth_ = 0;
  const Node* list_ = nullptr;
  size_t sequence_at_ = std::string::npos;
  char sequence_[24] = {};
  size_t sequence_size_ = 0;
  bool failed_ = false;
  bool kind_from_skeleton_ = false;
  DocumentTextFacts facts_;
};

// The group of a generated writer: entered for its scope.
class TextGroup {
 public:
  TextGroup(TextDocument& document, std::string_view key) : document_(document) {
    document_.Enter(key);
  }
  ~TextGroup() { document_.Leave(); }
  TextGroup(const TextGroup&) = delete;
  TextGroup& operator=(const TextGroup&) = delete;

 private:
  TextDocument& document_;
};

}  // namespace EventLibInternal
