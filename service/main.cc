// Entry of tarnvik-endpoint: the service program and command-line tool.
// The process heap is set up first (freed blocks are kept for reuse, as the
// Windows heap keeps them). Console control events (Ctrl+C, SIGTERM) are set up before any thread
// starts, the argument vector is handed to the process entry in UTF-16, and
// the process ends with the negated status as its exit code without running
// the destructors of global objects (threads of features may still hold
// them). The artifact service is installed into the policy manager first.
#include <string>
#include <vector>

#include "artifacts/artifact_manager.h"
#include "core/logging/logging.h"
#include "service/entry/entry.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/system/console/console_control.h"

int main(int argc, char** argv) {
  winemu::InitializeProcessHeap();
  winemu::StartConsoleControl();
  std::vector<WString> arguments;
  for (int index = 0; index < argc; ++index) arguments.push_back(winemu::Utf8ToUtf16(argv[index]));
  std::vector<const char16_t*> vector;
  for (const WString& argument : arguments) vector.push_back(argument.c_str());
  vector.push_back(nullptr);

  // The policy manager downloads and installs artifacts through the
  // artifact service, not its built-in manager.
  Artifacts::InstallArtifactManager();
  const NimboStatus status = Entry::ProcessEntry(argc, vector.data());
  Logging::RemoveAllSinks();
  winemu::ExitProcess(Entry::ExitCodeFor(status));
}
