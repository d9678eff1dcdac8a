// Test helpers of the rule environment: events that fit the small schema of
// tyq/ast/query_test_util.h (process, file and authentication types) with
// a process name, ids and a process event kind, and the name read back.
#pragma once

#include <memory>
#include <string>

#include "tyq/ast/query_test_util.h"
#include "tyq/event/data_element.h"

namespace tktest {

// A "process", "file" or "authentication" event: process {name, pid,
// parent {pid}}, and for files file {name}.
inline std::shared_ptr<TyqLib::RuleEvent> EngineEvent(
    const std::string& type, const std::string& name, uint64_t pid, uint64_t ppid = 0,
    TyqLib::ProcessEventKind kind = TyqLib::kProcessOther) {
  auto event = std::make_shared<TyqLib::RuleEvent>();
  event->pid = pid;
  event->ppid = ppid;
  event->processKind = kind;
  std::vector<TyqLib::DataEntry> entries;
  entries.push_back({"process", Obj({{"name", Text(name.c_str())},
                                     {"pid", Num(pid)},
                                     {"parent", Obj({{"pid", Num(ppid)}})}})});
  if (type == "process") {
    event->typeBit = 0x10;
  } else if (type == "file") {
    event->typeBit = 0x4;
    entries.push_back({"file", Obj({{"name", Text(name.c_str())}, {"size", Num(1)}})});
  } else {
    event->typeBit = 0x80;
    entries.push_back({"user", Obj({{"name", Text(name.c_str())}})});
  }
  event->root = Obj(std::move(entries));
  return event;
}

// The process name of an event made by EngineEvent.
inline std::string EventName(const TyqLib::RuleEvent& event) {
  const TyqLib::DataElement* process = nullptr;
  const TyqLib::DataElement* name = nullptr;
  if (!event.root.FindMember("process", 7, &process)) return std::string();
  if (!process->FindMember("name", 4, &name)) return std::string();
  return name->AsString();
}

}  // namespace tktest
