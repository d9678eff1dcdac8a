#include "platform/process/service_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "winemu/base/api_faults.h"
#include "winemu/system/services/service_database.h"

namespace {

using winemu::EmulatedService;

EmulatedService Make(const WString& name, uint32_t pid,
                     winemu::DWORD state = winemu::SERVICE_RUNNING,
                     winemu::DWORD type = winemu::SERVICE_WIN32_OWN_PROCESS) {
  EmulatedService service;
  service.name = name;
  service.type = type;
  service.state = state;
  service.processId = pid;
  return service;
}

uint32_t ParentOf(uint32_t pid) {
  ProcessInfo info;
  info.pid = pid;
  if (PlatformProcesses::GetProcessInfo(info, ProcessInfoPart::Ids, {}) != kStatusSuccess) return 0;
  return static_cast<uint32_t>(info.parentPid);
}

class ServiceProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winemu::ResetServiceDatabase();
    Service::TEST_ForgetServiceManagerPids();
  }
  void TearDown() override {
    winemu::ResetServiceDatabase();
    Service::TEST_ForgetServiceManagerPids();
    winemu::ClearApiFaults();
  }
  const uint32_t self_ = static_cast<uint32_t>(::getpid());
};

TEST_F(ServiceProcessesTest, GroupsTheRunningWin32ServicesByTheirHost) {
  // Long names and many services: far more than the first buffer holds, so
  // the enumeration resumes in a grown one.
  std::map<uint32_t, std::vector<WString>> expected;
  for (int i = 0; i < 300; ++i) {
    WString name = u"TestService_" + WString(60, u'x');
    name += static_cast<char16_t>(u'A' + i / 26 / 26 % 26);
    name += static_cast<char16_t>(u'A' + i / 26 % 26);
    name += static_cast<char16_t>(u'A' + i % 26);
    const uint32_t host = 1000 + static_cast<uint32_t>(i % 7);
    winemu::SetEmulatedService(Make(name, host));
    expected[host].push_back(name);
  }
  // Not listed: a stopped service, a driver, a service of no host yet.
  winemu::SetEmulatedService(Make(u"StoppedOne", 1000, winemu::SERVICE_STOPPED));
  winemu::SetEmulatedService(
      Make(u"SomeDriver", 1000, winemu::SERVICE_RUNNING, winemu::SERVICE_KERNEL_DRIVER));
  winemu::SetEmulatedService(Make(u"Starting", 0, winemu::SERVICE_START_PENDING));
  winemu::SetEmulatedService(
      Make(u"Shared", 2000, winemu::SERVICE_RUNNING, winemu::SERVICE_WIN32_SHARE_PROCESS));
  expected[2000].push_back(u"Shared");

  std::map<uint32_t, std::vector<WString>> all;
  ASSERT_EQ(Service::EnumerateServicesByPid(all, 0), kStatusSuccess);
  EXPECT_EQ(all, expected);

  // One pid: its entry alone; a pid without services: no entry. The map is
  // replaced, not added to.
  std::map<uint32_t, std::vector<WString>> one = {{7, {u"stale"}}};
  ASSERT_EQ(Service::EnumerateServicesByPid(one, 1003), kStatusSuccess);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[1003], expected[1003]);
  ASSERT_EQ(Service::EnumerateServicesByPid(one, 4242), kStatusSuccess);
  EXPECT_TRUE(one.empty());
}

TEST_F(ServiceProcessesTest, AFailedEnumerationGivesNoNames) {
  winemu::SetEmulatedService(Make(u"Listed", 1000));
  std::map<uint32_t, std::vector<WString>> out = {{7, {u"stale"}}};
  {
    const winemu::ScopedApiFault fault("EnumServicesStatusEx", "", winemu::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Service::EnumerateServicesByPid(out, 0), kStatusExternalFailure);
    EXPECT_TRUE(out.empty());
  }
  ASSERT_EQ(Service::EnumerateServicesByPid(out, 0), kStatusSuccess);
  EXPECT_EQ(out.size(), 1u);
}

// The enumeration starts with a 32 KiB buffer, asks again from the start in
// one of the size the list needs, and gives up after five calls. Each case
// first turns away `refusals` calls as if the list had grown under them.
TEST_F(ServiceProcessesTest, TheEnumerationTakesFiveCallsAtMostFromA32KiBBuffer) {
  const struct {
    const char* name;
    int services;  // some 300 bytes each
    int refusals;
    NimboStatus status;
  } kCases[] = {
      {"fits 32 KiB, not 16: the fifth call", 70, 4, kStatusSuccess},
      {"five calls refused", 3, 5, kStatusExternalFailure},
      {"grown once after three refusals", 300, 3, kStatusSuccess},
      {"grown too late", 300, 4, kStatusExternalFailure},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    winemu::ResetServiceDatabase();
    for (int i = 0; i < c.services; ++i) {
      WString name = u"TestService_" + WString(60, u'x');
      name += static_cast<char16_t>(u'A' + i / 26 % 26);
      name += static_cast<char16_t>(u'A' + i % 26);
      winemu::SetEmulatedService(Make(name, 1000));
    }
    const winemu::ScopedApiFault grown("EnumServicesStatusEx", "", winemu::ERROR_MORE_DATA,
                                       c.refusals);
    std::map<uint32_t, std::vector<WString>> out;
    EXPECT_EQ(Service::EnumerateServicesByPid(out, 0), c.status);
    if (c.status == kStatusSuccess) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[1000].size(), static_cast<size_t>(c.services));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(ServiceProcessesTest, AChildOfTheManagerOrOfItsParentIsAServiceProcess) {
  // This test process hosts the boot service, so its parent counts as the
  // manager and the parent's parent as the process that started it.
  const uint32_t manager = static_cast<uint32_t>(::getppid());
  const uint32_t manager_parent = ParentOf(manager);
  winemu::SetEmulatedService(Make(u"DcomLaunch", self_));
  tktest::SleepingChild child;

  EXPECT_TRUE(Service::IsServiceProcess(self_, 0));  // parent read: the manager
  EXPECT_FALSE(
      Service::IsServiceProcess(child.pid(), 0));  // parent read: the host, not the manager
  EXPECT_TRUE(Service::IsServiceProcess(child.pid(), manager));
  if (manager_parent != 0) {
    EXPECT_TRUE(Service::IsServiceProcess(child.pid(), manager_parent));
  }
  EXPECT_FALSE(Service::IsServiceProcess(child.pid(), self_));

  // A process whose parent cannot be read (it has ended) is given the
  // benefit of the doubt.
  tktest::SleepingChild ended;
  ended.Kill();
  EXPECT_TRUE(Service::IsServiceProcess(ended.pid(), 0));
}

TEST_F(ServiceProcessesTest, TheBootServicesAreLookedForInTheirOrderIgnoringCase) {
  tktest::SleepingChild host;
  tktest::SleepingChild probe;
  // The probe is a child of this process: a service process exactly when
  // the chosen boot service is hosted by a child of this process too.
  struct Case {
    std::vector<EmulatedService> services;
    bool probe_is_service;
  };
  const Case cases[] = {
      {{Make(u"DcomLaunch", self_), Make(u"RpcEptMapper", host.pid())}, false},
      {{Make(u"DcomLaunch", host.pid()), Make(u"CryptSvc", self_)}, true},
      {{Make(u"DcomLaunch", host.pid(), winemu::SERVICE_STOPPED), Make(u"CryptSvc", self_)}, false},
      {{Make(u"CryptSvc", host.pid()), Make(u"RpcEptMapper", self_)}, true},
      {{Make(u"RpcEptMapper", host.pid())}, true},
      {{Make(u"rpceptmapper", self_)}, false},
      {{Make(u"cryptsvc", self_)}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    winemu::ResetServiceDatabase();
    Service::TEST_ForgetServiceManagerPids();
    for (const EmulatedService& service : cases[i].services) winemu::SetEmulatedService(service);
    EXPECT_EQ(Service::IsServiceProcess(probe.pid(), 0), cases[i].probe_is_service) << "case " << i;
  }
}

TEST_F(ServiceProcessesTest, TheManagerIsKeptOnceFoundAndLookedForAgainWhileUnknown) {
  tktest::SleepingChild probe;
  tktest::SleepingChild ended;
  ended.Kill();

  // No boot service, then one whose host has ended: the manager cannot be
  // told, so every process may host services.
  EXPECT_TRUE(Service::IsServiceProcess(probe.pid(), 0));
  winemu::SetEmulatedService(Make(u"DcomLaunch", ended.pid()));
  EXPECT_TRUE(Service::IsServiceProcess(probe.pid(), 0));

  // Once the host can be read, the manager is found at the next call.
  winemu::SetEmulatedService(Make(u"DcomLaunch", self_));
  EXPECT_FALSE(Service::IsServiceProcess(probe.pid(), 0));

  // Found once, it is kept: a later change of the list does not move it.
  tktest::SleepingChild host;
  winemu::SetEmulatedService(Make(u"DcomLaunch", host.pid()));
  EXPECT_FALSE(Service::IsServiceProcess(probe.pid(), 0));
  Service::TEST_ForgetServiceManagerPids();
  EXPECT_TRUE(Service::IsServiceProcess(probe.pid(), 0));
}

}  // namespace
