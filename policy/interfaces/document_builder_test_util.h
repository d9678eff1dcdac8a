// Document builders for tests: FakeDocumentBuilder gives every document
// base through the test's own function (InitDocument's answer serves the
// read-only and unsent documents too), and ScopedDocumentBuilder installs a
// builder for a test's scope and puts the previous one back. The function
// is set before any thread builds; any thread may then build.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "document/values/quorvel_map.h"
#include "policy/interfaces/document_builders.h"

namespace tktest {

class FakeDocumentBuilder final : public Orx::DocumentBuilder {
 public:
  using BuildFunction = NimboStatus (*)(Quorvel::QuorvelMap& document, int32_t kind);

  explicit FakeDocumentBuilder(BuildFunction build) : build_(build) {}

  NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind) override {
    return build_(document, kind);
  }

 private:
  const BuildFunction build_;
};

class ScopedDocumentBuilder {
 public:
  // Installs `builder` (null: none) until the end of the scope.
  explicit ScopedDocumentBuilder(std::shared_ptr<Orx::DocumentBuilder> builder)
      : previous_(Orx::UseDocumentBuilder(std::move(builder))) {}
  // Installs a FakeDocumentBuilder of `build`.
  explicit ScopedDocumentBuilder(FakeDocumentBuilder::BuildFunction build)
      : ScopedDocumentBuilder(std::make_shared<FakeDocumentBuilder>(build)) {}
  ~ScopedDocumentBuilder() { (void)Orx::UseDocumentBuilder(std::move(previous_)); }
  ScopedDocumentBuilder(const ScopedDocumentBuilder&) = delete;
  ScopedDocumentBuilder& operator=(const ScopedDocumentBuilder&) = delete;

 private:
  std::shared_ptr<Orx::DocumentBuilder> previous_;
};

}  // namespace tktest
