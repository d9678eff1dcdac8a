// Tier-1: the protection guards through the filter: the reparse-point
// guard of the protected directory, the cloud-placeholder image guard, the
// network catalog guard, and the install-directory query-open guard.
#include "Kernel/WinDriver/protection/protection_guards.h"

#include <filesystem>

#include "Kernel/KernelEmu/kernel_file_facts.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;

constexpr char16_t kLocal[] = u"\\Device\\HarddiskVolume3";
constexpr char16_t kShare[] = u"\\Device\\Mup\\server\\share";
// An ordinary, unprotected process, neither the agent nor process 4, so no exemption by process
// applies to it.
constexpr uint64_t kUser = 801;
constexpr uint64_t kSystem = 4;

// Sets up a local volume, a network share and a set of processes with different protection, then
// raises operations through the filter so that the guards are tested as the driver calls them.
class ProtectionGuardsTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ClearFileReparseTags();
    ResetSystemModules();
    // The query-open guard needs at least this build.
    SetBuildNumberForTesting(26100);
    // In the protection byte the low three bits are the type and the high four the signer: 0x21 is
    // type 1, signer 2; 0x31 is signer 3, anti-malware; 0x22 is type 2 with the same signer as
    // 0x21.
    const struct {
      uint64_t pid;
      uint8_t protection;
    } processes[] = {{kUser, 0},  {802, 0x21}, {803, 0x31}, {804, 0x41},
                     {805, 0x11}, {806, 0x22}, {807, 0x41}};
    for (const auto& p : processes) {
      ProcessFacts facts;
      facts.process_id = p.pid;
      facts.parent_process_id = 1;
      facts.create_time = 1000 + p.pid;
      facts.protection = p.protection;
      facts.image_path = u"\\Device\\HarddiskVolume3\\tool.exe";
      InjectProcess(facts);
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(&sink_), STATUS_SUCCESS);
    // Process 807 has the same protection as 804, so a different outcome between them comes from
    // this table flag alone.
    ASSERT_EQ(windriver::g_process_table.SetFlags(807, windriver::kProcessNoFileReports), 0);
    local_root_ = root_ + "/local";
    share_root_ = root_ + "/share";
    // The directories are created on disk because the tests open file objects on them, and Raise
    // gives up with STATUS_OBJECT_PATH_NOT_FOUND when that fails.
    std::filesystem::create_directories(local_root_ + "/Program Files/Tarnvik");
    std::filesystem::create_directories(local_root_ + "/Users");
    std::filesystem::create_directories(share_root_);
    VolumeFacts local;
    local.device_name = kLocal;
    local.dos_name = u"C:";
    local.linux_root = local_root_;
    ASSERT_EQ(AttachVolume(local), STATUS_SUCCESS);
    VolumeFacts share;
    share.device_name = kShare;
    share.linux_root = share_root_;
    // The share is marked as a network volume by both its file-system type and its device type,
    // the properties the remote-volume check looks at.
    share.filesystem_type = FLT_FSTYPE_MUP;
    share.device_type = FILE_DEVICE_NETWORK_FILE_SYSTEM;
    share.has_disk_device = false;
    ASSERT_EQ(AttachVolume(share), STATUS_SUCCESS);
  }
  // Reparse tags, the module list and the build number live outside the fixture. They are put back
  // here so that a test that changes them, such as the one using build 22631, does not affect the
  // next.
  void TearDown() override {
    ClearFileReparseTags();
    ResetSystemModules();
    SetBuildNumberForTesting(26100);
    DriverFixture::TearDown();
  }
  // Goes through command 0x3c instead of writing the setting, so the driver's own handling of the
  // flags is exercised as well.
  void SetFlags(uint32_t flags) {
    std::vector<uint8_t> payload(4);
    std::memcpy(payload.data(), &flags, 4);
    auto command = CommandBuffer(0x3c, payload);
    ASSERT_EQ(Command(command), STATUS_SUCCESS);
  }
  // Raises one operation on `path` as `pid` from a user thread (or from a
  // system thread with the given kernel frames).
  NTSTATUS Raise(CallbackData data, const std::u16string& path, uint64_t pid, bool kernel,
                 std::vector<uint64_t> kernel_frames = {}) {
    auto file = MakeFileObject(path);
    if (file == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
    // The thread context answers the guards' questions about the current thread: whether it is a
    // system thread and which kernel frames are on its stack.
    auto context = std::make_shared<UserThreadContext>();
    context->system_thread = kernel;
    context->kernel_frames = std::move(kernel_frames);
    ScopedUserContext over(context);
    ScopedCallerProcess caller(pid);
    // The process and mode are set on the request as well as on the thread, because the guards
    // read both. The placeholder guard, for instance, checks the system-thread state and the
    // request's mode.
    data.requestor_process_id = pid;
    data.kernel_mode = kernel;
    data.file_object = file.get();
    const NTSTATUS status = RaiseOperation(data, STATUS_SUCCESS, 0);
    // Closed only after the operation has returned, since the request carries a raw pointer to
    // this file object.
    CloseFileObject(file.get());
    return status;
  }
  NTSTATUS SetReparse(const std::u16string& path, uint64_t pid, bool kernel,
                      uint32_t code = windriver::FSCTL_SET_REPARSE_POINT) {
    CallbackData data;
    data.major = IRP_MJ_FILE_SYSTEM_CONTROL;
    data.fsctl.control_code = code;
    return Raise(data, path, pid, kernel);
  }
  NTSTATUS MapSection(const std::u16string& path, uint64_t pid, uint32_t protection,
                      uint32_t attributes, bool kernel = false,
                      std::vector<uint64_t> kernel_frames = {}) {
    // The sync type and the forced access check keep their defaults. The cases that expect a
    // refusal depend on the default type being the create-section one.
    CallbackData data;
    data.major = IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
    data.section.page_protection = protection;
    data.section.allocation_attributes = attributes;
    return Raise(data, path, pid, kernel, std::move(kernel_frames));
  }

  tktest::ScriptedSink sink_;
  std::string local_root_;
  std::string share_root_;
};

TEST_F(ProtectionGuardsTest, AProtectedDirectoryCannotBecomeAJunction) {
  const std::u16string protected_dir = std::u16string(kLocal) + u"\\Program Files\\Tarnvik";
  const std::u16string other_dir = std::u16string(kLocal) + u"\\Users";
  auto file = MakeFileObject(protected_dir);
  uint8_t identity[FileIdInformationBytes];
  // The lock is keyed by file identity, not by path, so the identity is read from the directory
  // first.
  ASSERT_EQ(FltQueryFileIdInformation(file.get(), identity), STATUS_SUCCESS);
  CloseFileObject(file.get());
  // The same request succeeds before the lock is set, which ties the refusals below to the lock.
  EXPECT_EQ(SetReparse(protected_dir, kUser, false), STATUS_SUCCESS) << "nothing protected yet";
  // The command's payload is the 24-byte file identity.
  auto lock = CommandBuffer(0x35, std::vector<uint8_t>(identity, identity + 24));
  ASSERT_EQ(Command(lock), STATUS_SUCCESS);

  EXPECT_EQ(SetReparse(protected_dir, kUser, false), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(SetReparse(protected_dir, kUser, false, windriver::FSCTL_SET_REPARSE_POINT_EX),
            STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(SetReparse(protected_dir, kUser, true), STATUS_SUCCESS) << "from kernel mode";
  // The test process itself is the connected agent, so its own id is the exempt one.
  EXPECT_EQ(SetReparse(protected_dir, PsGetCurrentProcessId(), false), STATUS_SUCCESS)
      << "by the agent";
  EXPECT_EQ(SetReparse(other_dir, kUser, false), STATUS_SUCCESS) << "another directory";
  auto unlock = CommandBuffer(0x36);
  ASSERT_EQ(Command(unlock), STATUS_SUCCESS);
  EXPECT_EQ(SetReparse(protected_dir, kUser, false), STATUS_SUCCESS) << "after 0x36";
}

TEST_F(ProtectionGuardsTest, ProtectedLightProcessesMayNotMapCloudPlaceholdersAsCode) {
  const std::u16string placeholder = std::u16string(kLocal) + u"\\Users\\cloud.dll";
  const std::u16string plain = std::u16string(kLocal) + u"\\Users\\plain.dll";
  // Both files are created empty; the placeholder guard looks at the tag, not at the contents.
  for (const auto& p : {placeholder, plain}) {
    std::string linux_path =
        local_root_ + "/Users/" + (p == placeholder ? "cloud.dll" : "plain.dll");
    std::FILE* f = std::fopen(linux_path.c_str(), "w");
    ASSERT_NE(f, nullptr) << linux_path;
    std::fclose(f);
  }
  // The 3 in 0x9000301A falls in the bits the guard masks off, so the case also checks that tag
  // variants are recognised.
  SetFileReparseTag(placeholder, 0x9000301A);
  // `protection` here is the page protection of the section; the process protection comes from
  // `pid`, through the table in SetUp.
  struct Case {
    const char* name;
    uint64_t pid;
    uint32_t flags;
    const std::u16string* path;
    uint32_t protection;
    uint32_t attributes;
    NTSTATUS expected;
  };
  const uint32_t on = windriver::kHardenPlaceholderImages;
  const uint32_t with_am = on | windriver::kHardenPlaceholderAntimalware;
  const Case cases[] = {
      {"signer 2 maps code", 802, on, &placeholder, 0x20, 0, STATUS_ACCESS_DENIED},
      {"signer 4 maps an image", 804, on, &placeholder, 0x02, SEC_IMAGE, STATUS_ACCESS_DENIED},
      {"anti-malware is exempt", 803, on, &placeholder, 0x20, 0, STATUS_SUCCESS},
      {"anti-malware with bit 3", 803, with_am, &placeholder, 0x20, 0, STATUS_ACCESS_DENIED},
      {"signer 1", 805, on, &placeholder, 0x20, 0, STATUS_SUCCESS},
      {"fully protected", 806, on, &placeholder, 0x20, 0, STATUS_SUCCESS},
      {"unprotected", kUser, on, &placeholder, 0x20, 0, STATUS_SUCCESS},
      {"process flag 0x100", 807, on, &placeholder, 0x20, 0, STATUS_SUCCESS},
      {"not a placeholder", 802, on, &plain, 0x20, 0, STATUS_SUCCESS},
      {"data, not code", 802, on, &placeholder, 0x04, 0, STATUS_SUCCESS},
      {"guard off", 802, 0, &placeholder, 0x20, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are sent again for each case, so the cases do not depend on their order.
    SetFlags(c.flags);
    EXPECT_EQ(MapSection(*c.path, c.pid, c.protection, c.attributes), c.expected);
  }
  SetFlags(on);
  EXPECT_EQ(MapSection(placeholder, 802, 0x20, 0, /*kernel=*/true), STATUS_SUCCESS)
      << "a system thread's request";
}

TEST_F(ProtectionGuardsTest, CodeIntegrityMayNotReadACatalogFromAShare) {
  // 64 bytes is exactly what the guard reads, so the marker's position and the header bytes decide
  // the outcome, not a short read.
  std::vector<uint8_t> catalog(64, 0);
  catalog[0] = 0x30;
  catalog[1] = 0x82;
  const uint8_t marker[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x01};
  // Writes a copy of the template with the marker at offset `at` and `second` as the DER length
  // byte.
  auto write = [&](const std::string& dir, const char* name, size_t at, uint8_t second) {
    std::vector<uint8_t> bytes = catalog;
    bytes[1] = second;
    std::memcpy(bytes.data() + at, marker, sizeof marker);
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  write(share_root_, "a.cat", 40, 0x82);
  // At 53 the marker still fits in the file, as 53 + 11 = 64, so only the end of the scan range
  // keeps it from matching.
  write(share_root_, "late.cat", 53, 0x82);
  // The marker is in range here; the 0x81 length byte alone lets the file through.
  write(share_root_, "short.cat", 40, 0x81);
  // 52 is the last offset scanned, paired with the other accepted length byte.
  write(share_root_, "three.cat", 52, 0x83);
  // The same bytes as the refused share file, so only the volume differs.
  write(local_root_, "a.cat", 40, 0x82);
  // The guard skips five frames, so the sixth is the first one it sees. This address is 0x40 into
  // the module.
  const std::vector<uint64_t> in_ci = {1, 2, 3, 4, 5, kDefaultCodeIntegrityBase + 0x40};
  const std::vector<uint64_t> not_ci = {1, 2, 3, 4, 5, 6, 7};
  // The module's address is the first of five frames, all of them skipped, so it must not count.
  const std::vector<uint64_t> ci_skipped = {kDefaultCodeIntegrityBase + 0x40, 2, 3, 4, 5};
  const std::u16string share(kShare);
  struct Case {
    const char* name;
    std::u16string path;
    uint64_t pid;
    uint32_t protection;
    const std::vector<uint64_t>* frames;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"catalog on a share", share + u"\\a.cat", kSystem, PAGE_READONLY, &in_ci,
       STATUS_ACCESS_DENIED},
      {"three-byte length", share + u"\\three.cat", kSystem, PAGE_READONLY, &in_ci,
       STATUS_ACCESS_DENIED},
      {"marker past offset 52", share + u"\\late.cat", kSystem, PAGE_READONLY, &in_ci,
       STATUS_SUCCESS},
      {"one-byte length", share + u"\\short.cat", kSystem, PAGE_READONLY, &in_ci, STATUS_SUCCESS},
      {"local disk", std::u16string(kLocal) + u"\\a.cat", kSystem, PAGE_READONLY, &in_ci,
       STATUS_SUCCESS},
      {"Code Integrity not on the stack", share + u"\\a.cat", kSystem, PAGE_READONLY, &not_ci,
       STATUS_SUCCESS},
      {"only in the skipped frames", share + u"\\a.cat", kSystem, PAGE_READONLY, &ci_skipped,
       STATUS_SUCCESS},
      {"not read-only", share + u"\\a.cat", kSystem, 0x04, &in_ci, STATUS_SUCCESS},
      {"not the System process", share + u"\\a.cat", kUser, PAGE_READONLY, &in_ci, STATUS_SUCCESS},
  };
  SetFlags(windriver::kHardenNetworkCatalogs);
  // The module range is looked up once, by the first case to get as far as the stack check; later
  // cases use the remembered range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests are raised in kernel mode, which the catalog guard requires. The last case
    // differs from the first only in its process id.
    EXPECT_EQ(MapSection(c.path, c.pid, c.protection, 0, true, *c.frames), c.expected);
  }
}

// Without Code Integrity in the module list nothing is refused, and the
// failed search is remembered until the driver loads again.
TEST_F(ProtectionGuardsTest, AMissingCodeIntegrityModuleIsRememberedUntilTheNextLoad) {
  std::vector<uint8_t> bytes(64, 0);
  bytes[0] = 0x30;
  bytes[1] = 0x82;
  const uint8_t marker[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x01};
  // Offset 36 is the first one scanned, the opposite end of the range from the 52 used above.
  std::memcpy(bytes.data() + 36, marker, sizeof marker);
  std::FILE* f = std::fopen((share_root_ + "/a.cat").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const std::u16string catalog = std::u16string(kShare) + u"\\a.cat";
  // The address equals the module's base, distance 0, and has to count as inside.
  const std::vector<uint64_t> in_ci = {1, 2, 3, 4, 5, kDefaultCodeIntegrityBase};
  SetFlags(windriver::kHardenNetworkCatalogs);
  SetSystemModules({});
  // This first check finds no module and records it as absent.
  EXPECT_EQ(MapSection(catalog, kSystem, PAGE_READONLY, 0, true, in_ci), STATUS_SUCCESS);
  ResetSystemModules();
  // The module is listed again, but the remembered absence still lets the read through.
  EXPECT_EQ(MapSection(catalog, kSystem, PAGE_READONLY, 0, true, in_ci), STATUS_SUCCESS);
  windriver::ResetProtectionGuards();  // what the next driver entry does
  // After the reset the search runs again and finds the module. The same request is now refused,
  // so the two successes above came from the remembered state.
  EXPECT_EQ(MapSection(catalog, kSystem, PAGE_READONLY, 0, true, in_ci), STATUS_ACCESS_DENIED);
}

TEST_F(ProtectionGuardsTest, QueryOpenOfTheInstallDirectoryIsMarked) {
  const std::u16string local(kLocal);
  // `marked` says whether the guard should touch the parameter. The cases depend on 77 being the
  // information class the guard accepts; 68 stands for any other class.
  struct Case {
    const char* name;
    std::u16string path;
    uint64_t pid;
    uint32_t information_class;
    size_t parameter_size;
    bool marked;
  };
  const Case cases[] = {
      {"install directory", local + u"\\Program Files\\Tarnvik\\agent.exe", kUser, 77, 8, true},
      {"any case", local + u"\\PROGRAM FILES\\tarnvik\\x.dll", kUser, 77, 8, true},
      {"elsewhere", local + u"\\Users\\agent.exe", kUser, 77, 8, false},
      {"another class", local + u"\\Program Files\\Tarnvik\\agent.exe", kUser, 68, 8, false},
      {"the System process", local + u"\\Program Files\\Tarnvik\\agent.exe", kSystem, 77, 8, false},
      {"the agent", local + u"\\Program Files\\Tarnvik\\agent.exe", PsGetCurrentProcessId(), 77, 8,
       false},
      {"process flag 0x100", local + u"\\Program Files\\Tarnvik\\agent.exe", 807, 77, 8, false},
      {"empty parameter", local + u"\\Program Files\\Tarnvik\\agent.exe", kUser, 77, 0, false},
  };
  SetFlags(windriver::kHardenInstallQueryOpen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parameter for each case, so a mark left by an earlier one cannot be mistaken for a
    // result.
    ExtraCreateParameter parameter;
    parameter.data.assign(c.parameter_size, 0);
    CallbackData data;
    data.major = IRP_MJ_QUERY_OPEN;
    data.query_open.information_class = c.information_class;
    data.query_open.stat_parameter = &parameter;
    // Success is expected for marked cases too, because this guard never refuses the operation.
    EXPECT_EQ(Raise(data, c.path, c.pid, false), STATUS_SUCCESS);
    EXPECT_EQ(parameter.acknowledged, c.marked);
    // With no data there is no first byte to read; that case is judged by the acknowledgement
    // alone.
    if (c.parameter_size != 0) {
      EXPECT_EQ(parameter.data[0], c.marked ? 1 : 0);
    }
  }
  // On a build below 26100 the guard does nothing, even when asked for.
  SetBuildNumberForTesting(22631);
  SetFlags(windriver::kHardenInstallQueryOpen);
  // The command handler drops the bit on this build, so sending the command cannot show what the
  // guard does by itself.
  EXPECT_EQ(windriver::g_settings.HardeningFlags.load() & windriver::kHardenInstallQueryOpen, 0u);
  // Writing the setting directly gets past the command handler, so the guard's own build check is
  // what is tested here.
  windriver::g_settings.HardeningFlags = windriver::kHardenInstallQueryOpen;
  ExtraCreateParameter parameter;
  parameter.data.assign(8, 0);
  CallbackData data;
  data.major = IRP_MJ_QUERY_OPEN;
  data.query_open.information_class = 77;
  data.query_open.stat_parameter = &parameter;
  EXPECT_EQ(Raise(data, local + u"\\Program Files\\Tarnvik\\agent.exe", kUser, false),
            STATUS_SUCCESS);
  // The request matches the first marked case except for the build, so the missing acknowledgement
  // comes from the build check.
  EXPECT_FALSE(parameter.acknowledged);
}

}  // namespace
