#include "eventlib/ruleview/event_schema.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace EventLib {
namespace {

using TyqLib::Types::FieldMap;
using TyqLib::Types::PrimitiveType;
using TyqLib::Types::TypeInfo;

// One field of a document in pre-order: its depth below the document, its
// shape ('s' scalar, 'a' array of scalars, 'o' object, 'A' array of objects)
// and, for scalars and their arrays, the primitive kind.
struct SchemaRow {
  uint8_t depth;
  char shape;
  uint8_t kind;
  const char* name;
};

struct SchemaDocument {
  const SchemaRow* rows;
  size_t count;
};

struct SchemaCategory {
  const char* name;
  uint32_t eventType;
  size_t document;
};

#include "eventlib/event_schema_table.inc"

// Fills `fields` with the rows from `next` on that stand at `depth`, with
// their members below them; `next` ends on the first row above `depth`.
void BuildFields(const SchemaDocument& document, size_t& next, uint8_t depth, FieldMap& fields) {
  while (next < document.count && document.rows[next].depth == depth) {
    const SchemaRow& row = document.rows[next++];
    TypeInfo type;
    if (row.shape == 's' || row.shape == 'a') {
      type = TypeInfo::Scalar(static_cast<PrimitiveType>(row.kind));
      if (row.shape == 'a') type = TypeInfo::ArrayOf(std::move(type));
    } else {
      FieldMap members;
      BuildFields(document, next, static_cast<uint8_t>(depth + 1), members);
      type = TypeInfo::ObjectOf(members);
      if (row.shape == 'A') type = TypeInfo::ArrayOf(std::move(type));
    }
    fields[row.name] = std::move(type);
  }
}

}  // namespace

TyqLib::Types::TypeSchema BuildEventSchema() {
  TypeInfo documents[std::size(kDocuments)];
  for (size_t i = 0; i < std::size(kDocuments); ++i) {
    FieldMap fields;
    size_t next = 0;
    BuildFields(kDocuments[i], next, 0, fields);
    documents[i] = TypeInfo::ObjectShared(std::make_shared<FieldMap>(std::move(fields)));
  }
  std::map<std::string, TyqLib::Types::EventTypeEntry> categories;
  for (const SchemaCategory& category : kCategories) {
    TyqLib::Types::EventTypeEntry& entry = categories[category.name];
    entry.mask = uint64_t{1} << category.eventType;
    entry.type = documents[category.document];
  }
  return TyqLib::Types::TypeSchema(std::move(categories));
}

}  // namespace EventLib
