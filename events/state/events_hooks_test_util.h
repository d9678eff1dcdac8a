// Image facts and an upper layer that a test steers with functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "events/state/events_hooks.h"

namespace Events {

class ScriptedUpperLayer final : public UpperLayer {
 public:
  // Empty: no CPU limit, nothing counted.
  std::function<bool()> cpuLimit;
  std::function<void(int kind, uint64_t size, bool suppressed, const std::string& source_name,
                     bool diagnostic)>
      documentVolume;

  bool CpuLimitInForce() override { return cpuLimit && cpuLimit(); }
  void RecordDocumentVolume(int kind, uint64_t size, bool suppressed,
                            const std::string& source_name, bool diagnostic) override {
    if (documentVolume) documentVolume(kind, size, suppressed, source_name, diagnostic);
  }
};

// A layer whose CPU limit is in force, or not: under a limit the queue
// thread never pauses between passes, so a test's events go at once.
inline std::shared_ptr<UpperLayer> CpuLimitedLayer(bool limited = true) {
  auto layer = std::make_shared<ScriptedUpperLayer>();
  layer->cpuLimit = [limited] { return limited; };
  return layer;
}

class ScriptedImageFacts final : public ImageFacts {
 public:
  using Reader =
      std::function<NimboStatus(const WString& path, uint32_t kinds, ImageInformation& out)>;
  explicit ScriptedImageFacts(Reader reader) : reader_(std::move(reader)) {}
  NimboStatus Read(const WString& path, uint32_t kinds, ImageInformation& out) const override {
    return reader_(path, kinds, out);
  }

 private:
  Reader reader_;
};

inline std::shared_ptr<const ImageFacts> ImageFactsFrom(ScriptedImageFacts::Reader reader) {
  return std::make_shared<ScriptedImageFacts>(std::move(reader));
}

}  // namespace Events
