// A skeleton builder for tests of documents that are numbered as they are
// built: every use (read-only and unsent too) gets BuildDocumentSkeleton's
// base with its own sequence number, and the text skeletons serve it as
// they serve the program's builder. Tests only; stateless.
#pragma once

#include <cstdint>

#include "rules/common_schema/document_skeletons.h"

namespace tktest {

class NumberedSkeletonBuilder final : public Orx::SkeletonDocumentBuilder {
 public:
  NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind) override {
    return Orx::BuildDocumentSkeleton(document, kind);
  }
  NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document, int32_t kind) override {
    return Orx::BuildDocumentSkeleton(document, kind);
  }
};

}  // namespace tktest
