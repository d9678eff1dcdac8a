#include "Kernel/DriverHost/feeds/registry_feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/registry/registry_callback.h"
#include "winemu/registry/registry.h"

namespace driverhost {

using namespace kernelemu;

NTSTATUS RaiseRegistryOperation(const RegistryOperation& op,
                                std::shared_ptr<const UserThreadContext> context) {
  if (context == nullptr) context = std::make_shared<UserThreadContext>();
  const RegistryKeyObject object{op.key_name};
  const std::u16string* value_name = op.has_value_name ? &op.value_name : nullptr;
  RegSetValueKeyInformation set;
  RegQueryValueKeyInformation query;
  RegSaveKeyInformation save;
  RegPostOperationInformation post;
  post.object = &object;
  post.status = op.status;
  post.return_status = op.status;
  if (op.notify_class == RegNtPostSetValueKey) {
    set.object = &object;
    set.value_name = value_name;
    set.type = op.value_type;
    set.data = op.data.data();
    // The data may be the first bytes of a larger value: its size is the
    // whole value's, and the callback copies at most its field from it.
    set.data_size = op.data_size != 0 ? op.data_size : static_cast<uint32_t>(op.data.size());
    post.pre_information = &set;
  } else if (op.notify_class == RegNtPostQueryValueKey) {
    query.object = &object;
    query.value_name = value_name;
    post.pre_information = &query;
  } else if (op.notify_class == RegNtPostSaveKey) {
    save.object = &object;
    post.pre_information = &save;
  }
  ScopedCallerProcess caller(op.process_id);
  ScopedUserContext over(std::move(context));
  return RaiseRegistryCallback(op.notify_class, &post);
}

namespace {

// The status a kernel caller sees for a read's result.
NTSTATUS NtStatusOfRead(uint32_t result) {
  switch (result) {
    case 0:
      return STATUS_SUCCESS;
    case 2:  // ERROR_FILE_NOT_FOUND
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case 234:  // ERROR_MORE_DATA: the caller's buffer was too small
      return STATUS_BUFFER_OVERFLOW;
    case 5:  // ERROR_ACCESS_DENIED
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The Linux user of a process (its /proc entry's owner); the host's own
// when the writer has gone.
uint32_t UserOf(uint32_t pid) {
  uid_t uid = 0;
  return ReadProcOwner(static_cast<int>(pid), &uid) ? uid : geteuid();
}

}  // namespace

bool RegistryFeed::Start(std::string* error) {
  Stop();
  watch_ = winemu::WatchRegistryValueWrites([](const winemu::RegistryValueWrite& write) {
    RegistryOperation op;
    op.notify_class = RegNtPostSetValueKey;
    op.process_id = write.process_id;
    op.key_name = KernelKeyName(write.key_path, UserOf(write.process_id));
    op.value_name = write.value_name;
    op.value_type = write.type;
    op.data = write.data;
    op.data_size = write.data_size;
    (void)RaiseRegistryOperation(op);
  });
  if (watch_ == 0) {
    if (error != nullptr) *error = "the registry store cannot be watched";
    return false;
  }
  // Value reads: another watcher of the same root (a second host) keeps
  // them, and this feed raises writes alone.
  read_watch_ = winemu::WatchRegistryValueReads([](const winemu::RegistryValueRead& read) {
    // Nothing is read of the reader while the driver reports no reads.
    if (!windriver::RegistryReadsReported()) return;
    RegistryOperation op;
    op.notify_class = RegNtPostQueryValueKey;
    op.status = NtStatusOfRead(read.status);
    op.process_id = read.process_id;
    op.key_name = read.key_name;
    op.value_name = read.value_name;
    (void)RaiseRegistryOperation(op);
  });
  return true;
}

void RegistryFeed::Stop() {
  if (read_watch_ != 0) winemu::UnwatchRegistryValueReads(read_watch_);
  read_watch_ = 0;
  if (watch_ != 0) winemu::UnwatchRegistryValueWrites(watch_);
  watch_ = 0;
}

}  // namespace driverhost
