#include "Kernel/DriverHost/feeds/registry_feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_services.h"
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
  return true;
}

void RegistryFeed::Stop() {
  if (watch_ != 0) winemu::UnwatchRegistryValueWrites(watch_);
  watch_ = 0;
}

}  // namespace driverhost
