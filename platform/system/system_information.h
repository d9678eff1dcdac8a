// System::WriteSystemInformation: the plain-text system information report
// of the diagnostics bundle: memory, processor, board and system identity,
// and one block per volume. The report never fails: a section whose facts
// cannot be read is left out (memory) or written with empty fields.
// Thread-safety: no shared state; may be called from any thread.
#pragma once

#include <ostream>

namespace System {

// Appends the report to `out`.
void WriteSystemInformation(std::ostream& out);

}  // namespace System
