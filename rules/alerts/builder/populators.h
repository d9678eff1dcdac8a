// The general alert populators, each adding one group of fields to an alert
// document as an AlertPopulator of an AlertBuilder: the process map of a pid
// with its parent (ProcessInfo), the same with the process's user
// (ProcessAndUserInfo), one thread of a process with its call stack and
// start address (ThreadInfo), and any populator moved under a dotted path
// such as "Target" (RootPath).
//
// Callers: the process templates (rules/alerts/builder/process_templates.h), the
// rules engine, memory scanning and thread monitoring, through builders.
//
// Thread-safety: a populator is a plain value; copies share nothing but a
// thread's captured stack, which is only read. A call runs on the build's
// thread and may block (the wait for a process record when the lookup
// flags ask for it, a stack walk, queries of the live thread and process).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/alerts/builder/alert_builder.h"

namespace Alerts::Populator {

// "process": the process fields of `pid` as a main process, "pid" signed,
// "ppid" and "parent" (see AlertBuilder::AddProcessWithParent). Fails only
// for a null document (kStatusInvalidParameter) or when "process" cannot be
// had (its status); the field writes inside are best-effort.
struct ProcessInfo {
  uint64_t pid = 0;
  uint32_t lookupFlags = 0;  // AlertDetails::LookupFlags; producers pass 11

  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production) const;
};

// ProcessInfo, then user.name and user.domain (empty when unknown) of the
// process's user when its name is known.
struct ProcessAndUserInfo {
  uint64_t pid = 0;
  uint32_t lookupFlags = 0;

  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production) const;
};

// process.thread: "id", and under "Ext" the call-stack fields of the
// installed stack writer (Alerts::Host()->WriteThreadStack), the summary of
// the frames' modules ("call_stack_summary": consecutive frames of one
// module named once, in order, joined by ", "), the thread's
// "start_address" and the file mapped there ("start_address_module"; or
// "Unknown", or "Unbacked" for memory that is no image). A thread whose
// start address cannot be had gets neither of the last two. Fails only for
// a null document (kStatusInvalidParameter).
struct ThreadInfo {
  uint64_t pid = 0;
  uint32_t tid = 0;
  // The stack the producer captured (the stack writer's layout); may be null.
  std::shared_ptr<const void> stack;
  // A value some producers attach; the populator does not read it.
  std::optional<uint8_t> extra;

  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production) const;
};

// Runs `inner` on the map under the dotted `path` of the document, each map
// on the way created when missing ("a.b" makes a and a.b; an empty part is
// the empty key). kStatusInvalidParameter for an empty path; otherwise 0,
// whatever the walk met (its failures are traced).
struct RootPath {
  std::string path;
  AlertPopulator inner;

  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& document, bool production) const;
};

}  // namespace Alerts::Populator
