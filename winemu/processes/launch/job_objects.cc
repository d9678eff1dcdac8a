// Job objects over process groups.
#include "winemu/processes/launch/job_objects.h"

#include <signal.h>

#include <memory>
#include <mutex>
#include <vector>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

class JobObject : public HandleObject {
 public:
  // Runs once the last reference is gone, so no other call can be using the members; the flag is
  // read without the lock, which Terminate then takes itself.
  ~JobObject() override {
    if (kill_on_close_) Terminate(0);
  }

  void Add(DWORD pid) {
    std::lock_guard<std::mutex> hold(lock_);
    members_.push_back(pid);
  }

  void Terminate(DWORD exit_code) {
    std::lock_guard<std::mutex> hold(lock_);
    for (DWORD pid : members_) {
      // Recorded before the signals, as SIGKILL cannot carry an exit code of the caller's
      // choosing.
      RecordTerminationCode(pid, exit_code);
      // The member's group (its tree), then the member itself in case it
      // left the group.
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void SetKillOnClose(bool value) {
    std::lock_guard<std::mutex> hold(lock_);
    kill_on_close_ = value;
  }

 private:
  std::mutex lock_;
  // Process ids in order of assignment; one assigned twice is listed twice and signalled twice.
  std::vector<DWORD> members_;
  bool kill_on_close_ = false;
};

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

HANDLE CreateJobObjectW(const SECURITY_ATTRIBUTES* /*attributes*/, const char16_t* name) {
  // Null and an empty string both count as unnamed.
  if (name != nullptr && name[0] != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return InsertHandle(std::make_shared<JobObject>());
}

bool AssignProcessToJobObject(HANDLE job, HANDLE process) {
  // The reference keeps the job alive for the whole call, even if another thread closes the handle
  // meanwhile.
  auto object = ReferenceHandle<JobObject>(job);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  DWORD error = 0;
  // The 0 means no alternative rights are asked for; both named ones are required.
  auto member = internal::ResolveProcess(process, PROCESS_TERMINATE | PROCESS_SET_QUOTA, 0, &error);
  if (!member) return Fail(error);
  // The calling process is refused as well as an ended one: as a member, it would be killed by its
  // own TerminateJobObject call.
  if (member->IsCurrent() || !member->IsAlive()) return Fail(ERROR_ACCESS_DENIED);
  object->Add(member->pid());
  return true;
}

bool TerminateJobObject(HANDLE job, DWORD exit_code) {
  auto object = ReferenceHandle<JobObject>(job);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  object->Terminate(exit_code);
  return true;
}

bool SetJobObjectKillOnClose(HANDLE job, bool kill_on_close) {
  auto object = ReferenceHandle<JobObject>(job);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // Affects just what happens at the job's destruction; no member is signalled here.
  object->SetKillOnClose(kill_on_close);
  return true;
}

}  // namespace winemu
