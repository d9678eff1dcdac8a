#include "eventlib/internal/text_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "document/internal/quorvel_utf8_scan.h"
#include "document/json/json_append.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/utf_codec.h"

namespace EventLibInternal {
namespace {

using Node = Orx::SkeletonText::Node;

// Room for a whole event document, most of them at once.
constexpr size_t kExpectedSize = 3072;

// Text the document map stores as it is (no repair, no raw companion).
bool Clean(std::string_view text) {
  bool escape = false;
  return Quorvel::internal::ScanUtf8(text.data(), text.size(), escape);
}

const Node* MemberOf(const Node* node, std::string_view key) {
  if (node == nullptr || node->type != Node::Type::kMap) return nullptr;
  for (const Node& member : node->members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

const Node* Section(const Orx::SkeletonText& skeleton, std::string_view key) {
  for (const Node& member : skeleton.members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// The order of two keys as std::string_view compares them (bytes unsigned,
// a prefix first): below 0, 0 or above 0.
int KeyOrder(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1 : 1;
  }
  return a.compare(b);
}

std::string_view TextOf(const Node* node) {
  if (node == nullptr || node->type != Node::Type::kValue || node->texts.empty()) return {};
  return node->texts.front();
}

template <typename Integer>
void PutInteger(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// UTF-16 text up to its first NUL (all of it with whole) as UTF-8; false
// when it is not valid UTF-16.
bool Convert(const WString& value, bool whole, std::string& out) {
  const size_t nul = whole ? WString::npos : value.find(u'\0');
  const std::u16string_view units(value.data(), nul == WString::npos ? value.size() : nul);
  return winemu::Utf16ToUtf8Reusing(units, winemu::UtfMode::kStrict, out);
}

// Appends units as a quoted JSON string when every unit is printable ASCII
// (a quote or backslash escaped): text that needs no conversion beyond
// narrowing, and no escape but those two. False, with out as it was, at any
// other unit (a NUL, a control, anything from 0x80); the caller then takes
// the general road. The text goes through a small buffer on the stack, a
// block of units at a time, so the document's own room is never filled
// ahead of the text; narrow text without escapes is appended as it is.
// Appends UTF-16 units as a quoted JSON string when every unit is printable
// ASCII other than a quote and a backslash (most paths and command lines),
// eight units at a time: the check and the narrowing of each block are a few
// vector instructions. False, with out as it was, at any other text.
bool PutPlainWide(std::string& out, const char16_t* units, size_t count) {
#if defined(__SSE2__)
  const size_t at = out.size();
  out.append(count + 2, '"');
  char* to = &out[at + 1];
  size_t i = 0;
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000 - 0x20));
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(0x8000 + 0x60 - 0x10000));
  const __m128i quote = _mm_set1_epi16('"');
  const __m128i backslash = _mm_set1_epi16('\\');
  for (; i + 8 <= count; i += 8) {
    __m128i block;
    std::memcpy(&block, units + i, sizeof block);
    // unit - 0x20 below 0x60 (unsigned) as a signed comparison of the
    // biased units.
    const __m128i printable = _mm_cmplt_epi16(_mm_add_epi16(block, bias), limit);
    const __m128i escaped =
        _mm_or_si128(_mm_cmpeq_epi16(block, quote), _mm_cmpeq_epi16(block, backslash));
    if (_mm_movemask_epi8(_mm_andnot_si128(escaped, printable)) != 0xFFFF) {
      out.resize(at);
      return false;
    }
    const __m128i narrow = _mm_packus_epi16(block, block);
    std::memcpy(to + i, &narrow, 8);
  }
  for (; i < count; ++i) {
    const uint32_t unit = units[i];
    if (unit < 0x20 || unit >= 0x80 || unit == '"' || unit == '\\') {
      out.resize(at);
      return false;
    }
    to[i] = static_cast<char>(unit);
  }
  return true;
#else
  (void)out;
  (void)units;
  (void)count;
  return false;
#endif
}

template <class Unit>
bool PutAscii(std::string& out, const Unit* units, size_t count) {
  if constexpr (sizeof(Unit) == 2) {
    if (PutPlainWide(out, units, count)) return true;
  }
  if constexpr (sizeof(Unit) == 1) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte below 0x20 (one from 0x80 compares
    // below it too, signed), a quote or a backslash ends the quick look.
    bool quick = true;
    size_t i = 0;
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; quick && i + 16 <= count; i += 16) {
      __m128i block;
      std::memcpy(&block, units + i, sizeof block);
      const __m128i other = _mm_or_si128(
          _mm_cmplt_epi8(block, space),
          _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
      quick = _mm_movemask_epi8(other) == 0;
    }
    for (; quick && i < count; ++i) {
      const uint32_t unit = static_cast<unsigned char>(units[i]);
      quick = unit >= 0x20 && unit < 0x80 && unit != '"' && unit != '\\';
    }
    if (quick) {
      const size_t at = out.size();
      out.append(count + 2, '"');
      if (count != 0) std::memcpy(&out[at + 1], units, count);
      return true;
    }
#endif
    bool plain = true;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t unit = static_cast<std::make_unsigned_t<Unit>>(units[i]);
      if (unit < 0x20 || unit >= 0x80) return false;
      plain &= unit != '"' && unit != '\\';
    }
    if (plain) {
      // The quotes and the text in one append.
      const size_t at = out.size();
      out.append(count + 2, '"');
      if (count != 0) std::memcpy(&out[at + 1], units, count);
      return true;
    }
  }
  if (count == 0) {
    out.append("\"\"", 2);
    return true;
  }
  // The opening quote goes out with the first block, the closing one with
  // the last.
  constexpr size_t kBlockUnits = 128;
  const size_t at = out.size();
  char chunk[kBlockUnits * 2 + 2];
  size_t used = 0;
  chunk[used++] = '"';
  for (size_t done = 0; done < count;) {
    const size_t take = std::min(count - done, kBlockUnits);
    for (size_t i = done; i < done + take; ++i) {
      const uint32_t unit = static_cast<std::make_unsigned_t<Unit>>(units[i]);
      if (unit < 0x20 || unit >= 0x80) {
        out.resize(at);
        return false;
      }
      if (unit == '"' || unit == '\\') chunk[used++] = '\\';
      chunk[used++] = static_cast<char>(unit);
    }
    done += take;
    if (done == count) chunk[used++] = '"';
    out.append(chunk, used);
    used = 0;
  }
  return true;
}

// A time's text shows its millisecond and nothing finer: the file times
// (100 ns units, counted from an epoch that falls on a whole millisecond) of
// one millisecond share one text.
constexpr uint64_t kFileTimeUnitsPerMs = 10000;

// The timestamp texts of the last few milliseconds written on this thread:
// a document carries the same time under several keys, and the events of a
// burst share their milliseconds, so a text is formatted about once per
// millisecond rather than once per time.
const std::string& TimeText(uint64_t value) {
  struct Entry {
    uint64_t millisecond = 0;
    std::string text;
  };
  thread_local Entry entries[4];
  thread_local unsigned next = 0;
  const uint64_t millisecond = value / kFileTimeUnitsPerMs;
  for (const Entry& entry : entries) {
    if (entry.millisecond == millisecond && !entry.text.empty()) return entry.text;
  }
  Entry& entry = entries[next++ % 4];
  // Copied into the entry's own room, which it keeps.
  entry.text.assign(OrxUtilities::FormatFileTime(value));
  entry.millisecond = millisecond;
  return entry.text;
}

}  // namespace

TextDocument::TextDocument(std::string& out) : out_(out) {}

void TextDocument::Begin(std::shared_ptr<const Orx::SkeletonText> skeleton) {
  skeleton_ = std::move(skeleton);
  out_.clear();
  out_.reserve(kExpectedSize);
  out_.push_back('{');
  depth_ = 0;
  frames_[0] = Frame();
  frames_[0].open = true;
  failed_ = false;
  sequence_at_ = std::string::npos;
  facts_ = DocumentTextFacts();
  kind_from_skeleton_ = false;
  if (skeleton_ != nullptr) {
    facts_.skeleton = skeleton_;
    frames_[0].members = skeleton_->members.data();
    frames_[0].count = skeleton_->members.size();
    const Node* stream = Section(*skeleton_, "data_stream");
    facts_.type = TextOf(MemberOf(stream, "type"));
    facts_.dataset = TextOf(MemberOf(stream, "dataset"));
    facts_.nameSpace = TextOf(MemberOf(stream, "namespace"));
    const Node* kind = MemberOf(Section(*skeleton_, "event"), "kind");
    if (kind != nullptr && kind->type == Node::Type::kValue) {
      facts_.kind.assign(TextOf(kind));
      kind_from_skeleton_ = true;
    }
  }
}

bool TextDocument::Finish() {
  if (depth_ != 0) failed_ = true;
  if (failed_) return false;
  Frame& root = frames_[0];
  while (root.next < root.count) PutSkeleton(root, root.members[root.next++]);
  out_.push_back('}');
  if (failed_) return false;
  sequence_size_ = 0;
  if (sequence_at_ != std::string::npos) {
    // Taken once the text is sure to be sent as written, so a writer that
    // fails takes none from the documents' count.
    const auto result =
        std::to_chars(sequence_, sequence_ + sizeof(sequence_), Agent::NextDocumentSequence());
    sequence_size_ = static_cast<size_t>(result.ptr - sequence_);
  }
  return true;
}

void TextDocument::CopyTo(std::string& text) const {
  if (sequence_at_ == std::string::npos) {
    text.assign(out_);
    return;
  }
  const std::string_view written(out_);
  text.clear();
  text.reserve(written.size() + sequence_size_);
  text.append(written.substr(0, sequence_at_));
  text.append(sequence_, sequence_size_);
  text.append(written.substr(sequence_at_));
}

void TextDocument::Enter(std::string_view key) {
  if (depth_ + 1 >= kMaxDepth) {
    failed_ = true;
    return;
  }
  Frame& frame = frames_[++depth_];
  frame = Frame();
  frame.key = key;
}

void TextDocument::BeginElement() {
  if (depth_ + 1 >= kMaxDepth) {
    failed_ = true;
    return;
  }
  Frame& frame = frames_[++depth_];
  frame = Frame();
  frame.open = true;
  out_.push_back('{');
}

void TextDocument::Leave() {
  if (depth_ == 0) {
    failed_ = true;
    return;
  }
  Frame& frame = frames_[depth_];
  if (frame.open) {
    while (frame.next < frame.count) PutSkeleton(frame, frame.members[frame.next++]);
    out_.push_back('}');
  }
  --depth_;
}

TextDocument::Frame& TextDocument::Current() {
  Frame& frame = frames_[depth_];
  if (!frame.open) Open(depth_);
  return frame;
}

void TextDocument::Open(size_t depth) {
  Frame& frame = frames_[depth];
  Frame& parent = frames_[depth - 1];
  if (!parent.open) Open(depth - 1);
  const Node* section = Advance(parent, frame.key);
  if (section != nullptr) {
    if (section->type == Node::Type::kMap) {
      frame.members = section->members.data();
      frame.count = section->members.size();
    } else if (section->type != Node::Type::kList) {
      // The skeleton's value would replace the whole group.
      failed_ = true;
    }
  }
  PutKey(parent, frame.key);
  out_.push_back('{');
  frame.open = true;
}

const Node* TextDocument::Advance(Frame& frame, std::string_view key) {
  // One three-way comparison per member passed, most of them decided by the
  // first bytes without a call.
  while (frame.next < frame.count) {
    const Node& member = frame.members[frame.next];
    const int order = KeyOrder(member.key, key);
    if (order > 0) return nullptr;
    ++frame.next;
    if (order == 0) return &member;
    PutSkeleton(frame, member);
  }
  return nullptr;
}

void TextDocument::Separate(Frame& frame) {
  if (!frame.first) out_.push_back(',');
  frame.first = false;
}

void TextDocument::PutKey(Frame& frame, std::string_view key) {
  // The separator, the quoted key and its colon in one append.
  char text[64];
  if (key.size() > sizeof(text) - 4) {
    Separate(frame);
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
    return;
  }
  size_t used = 0;
  if (!frame.first) text[used++] = ',';
  frame.first = false;
  text[used++] = '"';
  std::memcpy(text + used, key.data(), key.size());
  used += key.size();
  text[used++] = '"';
  text[used++] = ':';
  out_.append(text, used);
}

void TextDocument::PutSkeleton(Frame& frame, const Node& node) {
  Separate(frame);
  out_.append(node.keyJson);
  PutNodeValue(node);
}

void TextDocument::PutNodeValue(const Node& node) {
  if (node.type == Node::Type::kSequence) {
    sequence_at_ = out_.size();
    return;
  }
  if (node.type == Node::Type::kMap && node.dynamic) {
    out_.push_back('{');
    bool first = true;
    for (const Node& member : node.members) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(member.keyJson);
      PutNodeValue(member);
    }
    out_.push_back('}');
    return;
  }
  out_.append(node.json);
}

void TextDocument::PutText(std::string_view text) { StringLib::AppendJsonString(out_, text); }

bool TextDocument::BeginScalar(std::string_view key) {
  Frame& frame = Current();
  const Node* node = Advance(frame, key);
  if (node != nullptr &&
      (node->type == Node::Type::kValue || node->type == Node::Type::kSequence)) {
    PutSkeleton(frame, *node);
    return false;
  }
  // A skeleton map or list beside a value leaves the record's value.
  PutKey(frame, key);
  return true;
}

bool TextDocument::BeginList(std::string_view key, bool textual) {
  Frame& frame = Current();
  const Node* node = Advance(frame, key);
  list_ = nullptr;
  if (node != nullptr) {
    if (node->type == Node::Type::kValue || node->type == Node::Type::kSequence) {
      PutSkeleton(frame, *node);
      return false;
    }
    if (node->type == Node::Type::kList) {
      if (!textual) {
        failed_ = true;
        return false;
      }
      list_ = node;
    }
  }
  PutKey(frame, key);
  return true;
}

void TextDocument::AppendSkeletonTexts(const std::vector<std::string>& written) {
  if (list_ == nullptr) return;
  bool any = !written.empty();
  const std::vector<std::string>& texts = list_->texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (std::find(written.begin(), written.end(), texts[i]) != written.end()) continue;
    if (std::find(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(i), texts[i]) !=
        texts.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (any) out_.push_back(',');
    any = true;
    out_.append(list_->elementJson[i]);
  }
  list_ = nullptr;
}

void TextDocument::CaptureKind(std::string_view key, std::string_view text) {
  if (kind_from_skeleton_ || depth_ != 1 || key != "kind" || frames_[1].key != "event") return;
  facts_.kind.assign(text);
}

void TextDocument::String(std::string_view key, const std::string& value) {
  CaptureKind(key, value);
  if (!BeginScalar(key)) {
    // The skeleton's value stands in its place, but the map would still
    // have kept a text needing repair beside it.
    if (!Clean(value)) failed_ = true;
    return;
  }
  if (PutAscii(out_, value.data(), value.size())) return;
  if (!Clean(value)) {
    failed_ = true;
    return;
  }
  PutText(value);
}

void TextDocument::PutWide(std::string_view key, const WString& value, bool whole) {
  thread_local std::string text;
  if (!BeginScalar(key)) {
    if (!Convert(value, whole, text)) failed_ = true;
    return;
  }
  // Printable ASCII holds no NUL: its text up to the first NUL is all of it.
  if (PutAscii(out_, value.data(), value.size())) return;
  if (!Convert(value, whole, text) || (whole && !Clean(text))) {
    failed_ = true;
    return;
  }
  PutText(text);
}

void TextDocument::Wide(std::string_view key, const WString& value) { PutWide(key, value, false); }

void TextDocument::Strict(std::string_view key, const WString& value) { PutWide(key, value, true); }

void TextDocument::Time(std::string_view key, uint64_t value) {
  if (BeginScalar(key)) PutText(TimeText(value));
}

void TextDocument::Unsigned(std::string_view key, uint64_t value) {
  if (BeginScalar(key)) PutInteger(out_, value);
}

void TextDocument::Signed(std::string_view key, int64_t value) {
  if (BeginScalar(key)) PutInteger(out_, value);
}

void TextDocument::Bool(std::string_view key, bool value) {
  if (!BeginScalar(key)) return;
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void TextDocument::Double(std::string_view key, double value) {
  if (BeginScalar(key)) StringLib::AppendJsonDouble(out_, value);
}

void TextDocument::PutTextList(std::string_view key, const std::vector<std::string>& texts) {
  if (!BeginList(key, true)) return;
  out_.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out_.push_back(',');
    if (!PutAscii(out_, texts[i].data(), texts[i].size())) PutText(texts[i]);
  }
  AppendSkeletonTexts(texts);
  out_.push_back(']');
}

void TextDocument::Strings(std::string_view key, const std::vector<std::string>& value,
                           bool always) {
  if (value.empty() && !always) {
    // A present empty list makes its groups.
    (void)Current();
    return;
  }
  for (const std::string& item : value) {
    if (!Clean(item)) {
      failed_ = true;
      return;
    }
  }
  PutTextList(key, value);
}

void TextDocument::Wides(std::string_view key, const std::vector<WString>& value, bool always) {
  if (value.empty() && !always) {
    (void)Current();
    return;
  }
  // The thread's own texts, which keep their room from one list to the
  // next.
  thread_local std::vector<std::string> written;
  written.resize(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!Convert(value[i], false, written[i])) {
      failed_ = true;
      return;
    }
  }
  PutTextList(key, written);
}

void TextDocument::Bytes(std::string_view key, const std::vector<uint8_t>& value, bool always) {
  if (value.empty() && !always) {
    (void)Current();
    return;
  }
  if (!BeginList(key, value.empty())) return;
  out_.push_back('[');
  for (size_t i = 0; i < value.size(); ++i) {
    if (i != 0) out_.push_back(',');
    PutInteger(out_, static_cast<unsigned>(value[i]));
  }
  AppendSkeletonTexts({});
  out_.push_back(']');
}

void TextDocument::EmptyList(std::string_view key) { PutTextList(key, {}); }

}  // namespace EventLibInternal
