#include "responseactions/getfile/quarantine_sample.h"

#include <utility>

#include "core/sync/installed.h"

namespace ResponseActions::GetFile {
namespace {

Mutex::Installed<QuarantineSamples>& Installed() {
  static auto* const installed = new Mutex::Installed<QuarantineSamples>();
  return *installed;
}

}  // namespace

std::shared_ptr<QuarantineSamples> SetQuarantineSamples(
    std::shared_ptr<QuarantineSamples> samples) {
  return Installed().Use(std::move(samples));
}

std::shared_ptr<QuarantineSamples> CurrentQuarantineSamples() { return Installed().Get(); }

}  // namespace ResponseActions::GetFile
