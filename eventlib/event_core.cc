// The hand-written part of the base record: construction with the event id,
// the shared defaults step and destruction.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "eventlib/event.h"
#include "eventlib/internal/text_writer.h"
#include "foundation/unique_id.h"
#include "policy/interfaces/document_builders.h"

namespace {
constexpr unsigned kEventDocTypeBit = 29;
}  // namespace

Event::Event(int32_t event_type, bool assign_id) : EventType(event_type) {
  if (assign_id) {
    std::string id = UniqueId::Generate();
    SetEventIdStringMove(std::move(id));
  }
  hidden_ = kHiddenDefaults;
  detail_ = kDetailDefaults;
}

Event::~Event() = default;

// Called by every record's generated constructor that applies defaults
// (the generated classes in the build tree).
void Event::SetDefaults() {
  constexpr unsigned kEventIdBit = 60;
  constexpr unsigned kEventKindBit = 31;
  constexpr unsigned kEventOutcomeBit = 34;
  field_lock_.LockExclusive();
  if (!TestBit(presence_, kEventIdBit)) {
    event_id_string_ = UniqueId::Generate();
    RaiseBit(presence_, kEventIdBit);
    MarkDirty();
  }
  if (!TestBit(presence_, kEventKindBit)) {
    event_kind_ = "event";
    RaiseBit(presence_, kEventKindBit);
    MarkDirty();
  }
  if (!TestBit(presence_, kEventOutcomeBit)) {
    event_outcome_ = "unknown";
    RaiseBit(presence_, kEventOutcomeBit);
    MarkDirty();
  }
  field_lock_.Unlock();
}

// Called by the conversions under their FieldReadHold.
void Event::InitCommonPartOf(Quorvel::QuorvelMap& document) const {
  if (const int32_t* kind = PresentField(event_doc_type_, presence_, kEventDocTypeBit)) {
    // A kind without a skeleton (or no builder installed) leaves the fields
    // written so far as they are; the conversion still succeeds. The
    // document is matched and read before its send, which numbers it (the
    // events queue's dispatch): it takes no sequence number here.
    (void)Orx::InitUnsentDocument(document, *kind);
  }
}

namespace {

// The top-level keys the common part of one document kind writes, as the
// skeleton inputs of one generation make it: those it writes into an empty
// document, which are all it can write (it adds what a document lacks and
// overlays its sections, whatever else the document holds).
struct CommonPartKeys {
  uint64_t generation = 0;
  std::vector<std::string> keys;
};

constexpr int32_t kCommonPartKinds = 32;

struct CommonParts {
  Mutex::CriticalSectionLock lock;
  std::array<CommonPartKeys, kCommonPartKinds> kinds;
};

// Process-wide, never destroyed (a thread still building at exit finds it).
CommonParts& CommonPartTable() {
  static auto* table = new CommonParts();
  return *table;
}

bool WantsAny(const EventLib::DocumentPart& part, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (part.Wants(key)) return true;
  }
  return false;
}

// Whether the common part of the kind writes a key the part wants.
bool CommonPartWanted(int32_t kind, const EventLib::DocumentPart& part) {
  if (kind < 0 || kind >= kCommonPartKinds) return true;
  CommonParts& table = CommonPartTable();
  // Read before the keys are made: a publish while they are made moves the
  // generation on, and the next build makes them again.
  const uint64_t generation = Orx::SkeletonInputsGeneration();
  {
    Mutex::LockGuard hold(table.lock);
    const CommonPartKeys& known = table.kinds[static_cast<size_t>(kind)];
    if (known.generation == generation) return WantsAny(part, known.keys);
  }
  Quorvel::QuorvelMap common;
  (void)Orx::InitUnsentDocument(common, kind);  // none installed: it writes nothing
  CommonPartKeys made;
  made.generation = generation;
  (void)common.GetKeys(made.keys);
  const bool wanted = WantsAny(part, made.keys);
  Mutex::LockGuard hold(table.lock);
  table.kinds[static_cast<size_t>(kind)] = std::move(made);
  return wanted;
}

}  // namespace

void Event::InitCommonPartFor(Quorvel::QuorvelMap& document,
                              const EventLib::DocumentPart& part) const {
  const int32_t* kind = PresentField(event_doc_type_, presence_, kEventDocTypeBit);
  if (kind != nullptr && CommonPartWanted(*kind, part)) InitCommonPartOf(document);
}

void Event::BeginDocumentPart(Quorvel::QuorvelMap& out) const {
  (void)out.Clear();
  // The extra document is rare and small: it is copied whole, as the whole
  // build copies it, and the fields written after it give way as there.
  if (!extra_.IsEmpty()) (void)out.Merge(extra_);  // deep copies; no failure to act on
}

// Called by the text writers under their FieldReadHold.
bool Event::BeginText(EventLibInternal::TextDocument& document) const {
  std::shared_ptr<const Orx::SkeletonText> skeleton;
  if (const int32_t* kind = PresentField(event_doc_type_, presence_, kEventDocTypeBit)) {
    // A kind whose common part the text skeleton cannot give is built in
    // the map instead.
    skeleton = Orx::SkeletonTextOf(*kind);
    if (skeleton == nullptr) return false;
  }
  document.Begin(std::move(skeleton));
  return true;
}

// A seam for tests only: no producer of the program adds to a record's
// extra document, which the conversions still carry into every document.
void Event::SetExtraDocument(const Quorvel::QuorvelMap& extra) {
  Quorvel::QuorvelMap copy;
  (void)copy.CopyFrom(extra);  // a deep copy of a map cannot fail
  {
    Mutex::LockGuard hold(document_lock_);
    extra_.MoveAssign(copy);
  }
  MarkDirty();
}
