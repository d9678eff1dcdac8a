// The hand-written part of the process record's rule document: the parent
// process id and the lifecycle that the rule engine's ancestry checks read.
#include "eventlib/process_event.h"
#include "tyq/event/data_element.h"

void ProcessEvent::CompleteRuleEvent(TyqLib::RuleEvent& event) const {
  if (const uint32_t* ppid = PresentField(ppid_, presence_, kPpidBit)) event.ppid = *ppid;
  // The opcode as stored, present or not (0 in a record that never got one).
  switch (opcode_) {
    case 1:
      event.processKind = TyqLib::kProcessStart;
      break;
    case 9:
      event.processKind = TyqLib::kProcessFork;
      break;
    case 5:
      event.processKind = TyqLib::kProcessExec;
      break;
    case 3:
      event.processKind = TyqLib::kProcessAlreadyRunning;
      break;
    case 2:
      event.processKind = TyqLib::kProcessEnd;
      break;
    default:
      event.processKind = TyqLib::kProcessOther;
      break;
  }
}
