// What the translation hands to the events feature and asks of its process
// cache, in one interface: the events queue's intake of each built record,
// the process cache's entry of a new process at its synchronous build, and
// the questions the process builders ask (was this creation reported
// already as a running process; the facts of a process's image file) and
// the file trust check's (the image of a writer it knows). The
// events feature implements it once and installs it while its process
// source runs; with none installed a built record goes nowhere and every
// question answers "no".
//
// Callers: the events feature's process source (SetEventsIntake at its
// start and stop); the kernel-message thread, the synchronous pre-callback
// and the process builders call the installed intake.
// Thread-safety: the intake is called on several threads at once; the
// installed pointer is atomic, and an installed intake must outlive every
// call in flight (install one that lives as long as the program).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"
#include "eventlib/record_refs.h"
#include "platform/process/process_info.h"

namespace Kernel {

class EventsIntake {
 public:
  virtual ~EventsIntake() = default;
  // The events queue's intake of a built record.
  virtual void Enqueue(std::shared_ptr<Event> event) = 0;
  // The intake of a creation whose record the process cache took already.
  virtual void EnqueueEntered(std::shared_ptr<Event> event) { Enqueue(std::move(event)); }
  // A creation's record the kernel-message queue refused (full): it never
  // reaches the intake, so the process's events, which wait for the record
  // of a process the cache took at its verdict, need not wait for it.
  virtual void CreationRecordLost(const ProcessEvent& record) { (void)record; }
  // Enters a new process into the process cache (after the synchronous
  // build): 0, or kStatusAlreadyExists when the same process is there already, count as entered.
  virtual NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>& event) {
    (void)event;
    return kStatusNotSupported;
  }
  // True when the cache holds `pid` as reported running (opcode 3) with
  // this creation time: the creation was reported already.
  virtual bool ReportedAsRunning(uint32_t pid, uint64_t creation_time) {
    (void)pid, (void)creation_time;
    return false;
  }
  // The start key the process cache holds for the process `pid` created
  // at `creation_time` (an exit's body carries none); 0 when it holds none.
  virtual uint64_t StartKeyOf(uint32_t pid, uint64_t creation_time) {
    (void)pid, (void)creation_time;
    return 0;
  }
  // Adds the facts of the process's image file and token (user, digests,
  // signature) to a creation or running-process event.
  virtual void AddImageFileFacts(ProcessEvent& event, const WString& image_path, uint32_t pid) {
    (void)event, (void)image_path, (void)pid;
  }
  // The image of the live process `pid` as the service knows it (the
  // process cache's entry), which the trust check of a file message takes
  // before it asks the system: false when it knows none.
  virtual bool ProcessImageOf(uint32_t pid, WString& image) {
    (void)pid, (void)image;
    return false;
  }
  // A new per-event performance measurement of `source_id` (its processing
  // time running, its queue wait paused), which the record built from a
  // queue entry carries on; null: none is kept.
  virtual PerformanceEntryRef StartMeasurement(int32_t source_id) {
    (void)source_id;
    return nullptr;
  }
  // Switches a measurement to its wait in the kernel-message queue, and
  // back to processing when the kernel-message thread takes the entry.
  virtual void BeginQueueWait(const PerformanceEntryRef& measurement) { (void)measurement; }
  virtual void EndQueueWait(const PerformanceEntryRef& measurement) { (void)measurement; }
  // The last name-change time (100-ns units since 1601) of the image file
  // at `path` with this identity (16-byte file id, USN, file reference), as
  // its volume's master file table keeps it: false when it cannot be had.
  virtual bool NameChangeTime(const WString& path, const std::array<uint8_t, 16>& file_id,
                              uint64_t usn, uint64_t file_reference, uint64_t& time) {
    (void)path, (void)file_id, (void)usn, (void)file_reference, (void)time;
    return false;
  }
  // Reorders the running processes of the start-up report, sorted by
  // creation time, so that a parent started in the same tick as its child
  // comes first.
  virtual void OrderByStartTime(std::vector<ProcessInfo>& processes) { (void)processes; }
};

// Installs the intake (null withdraws it).
void SetEventsIntake(EventsIntake* intake);
// The installed intake, or null.
EventsIntake* InstalledEventsIntake();

}  // namespace Kernel
