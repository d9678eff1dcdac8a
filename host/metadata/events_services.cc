/*
 * Answers the events queue's questions through one shared adapter object: the CPU limit from the
 * job handle, document counts by forwarding to the volume monitor.
 */
#include "host/metadata/events_services.h"

#include "host/limits/utilization_limits.h"
#include "host/metrics/document_volume_monitor.h"
#include "winemu/base/handles.h"

namespace Host {
namespace {

class HostEventsServices final : public Events::UpperLayer {
 public:
  bool CpuLimitInForce() override {
    void* const job = JobRestrictions::JobHandle();
    // Both null and INVALID_HANDLE_VALUE count as no job, so neither reports a limit.
    return job != nullptr && job != winemu::INVALID_HANDLE_VALUE;
  }

  void RecordDocumentVolume(int kind, uint64_t size, bool suppressed, const std::string& source,
                            bool diagnostic) override {
    // An empty source goes on as a null pointer, not as an empty text.
    DocumentVolumeMonitor::Instance().RecordDocument(kind, size, suppressed,
                                                     source.empty() ? nullptr : source.c_str(),
                                                     diagnostic, std::string());
  }
};

}  // namespace

std::shared_ptr<Events::UpperLayer> EventsServices() {
  static const auto services = std::make_shared<HostEventsServices>();
  return services;
}

}  // namespace Host
