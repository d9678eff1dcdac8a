/*
 * Checks the service enumeration against entries that each test puts in the emulated list itself,
 * through a manager handle opened by the fixture. The list is emptied before and after each test
 * and armed faults are cleared, so no test sees another's state. ListAll repeats the call with one
 * resume handle until it succeeds, and hands each buffer to Read, which copies the records out and
 * checks where their texts lie. The tests that look at a single call, its sizes or its error codes
 * call the enumeration directly.
 */
#include "winemu/system/services/service_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/security/security_services.h"

namespace winemu {
namespace {

// One listed service as the caller reads it back from the buffer.
struct Listed {
  // Owned copies of the texts, so an entry stays valid when the buffer is filled again by the next
  // call.
  WString name;
  WString display;
  DWORD type;
  DWORD state;
  DWORD pid;
};

class ServiceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServiceDatabase();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    // A fatal failure in SetUp keeps the test body from running without a handle.
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    (void)CloseServiceHandle(manager_);
    ResetServiceDatabase();
    ClearApiFaults();
  }

  // Stores the pid as given even for a stopped service, which lets a test see that the enumeration
  // itself reports 0.
  static EmulatedService Make(const WString& name, DWORD type, DWORD state, DWORD pid,
                              const WString& display = {}) {
    EmulatedService service;
    service.name = name;
    service.displayName = display;
    service.type = type;
    service.state = state;
    service.processId = pid;
    return service;
  }

  // Reads the `returned` records of a buffer; checks that every text lies
  // inside the buffer, after the records.
  static std::vector<Listed> Read(const std::vector<uint64_t>& buffer, DWORD returned) {
    // The buffer is made of 64-bit units because the records hold pointers and are read in place.
    std::vector<Listed> out;
    const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
    const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    // The texts may begin right after the last record: two records end at byte 112.
    const uint8_t* texts_from = base + returned * sizeof(ENUM_SERVICE_STATUS_PROCESSW);
    const uint8_t* end = base + buffer.size() * sizeof(uint64_t);
    for (DWORD i = 0; i < returned; ++i) {
      const auto* name = reinterpret_cast<const uint8_t*>(records[i].lpServiceName);
      const auto* display = reinterpret_cast<const uint8_t*>(records[i].lpDisplayName);
      EXPECT_TRUE(name >= texts_from && name < end);
      EXPECT_TRUE(display >= texts_from && display < end);
      // The list element copies each text up to its terminator, so a missing one would show as a
      // wrong name.
      out.push_back({records[i].lpServiceName, records[i].lpDisplayName,
                     records[i].ServiceStatusProcess.dwServiceType,
                     records[i].ServiceStatusProcess.dwCurrentState,
                     records[i].ServiceStatusProcess.dwProcessId});
    }
    return out;
  }

  // Every service of the filter, with a buffer of `bytes` per call.
  std::vector<Listed> ListAll(DWORD type, DWORD state, size_t bytes, int* calls) {
    std::vector<Listed> all;
    DWORD resume = 0;
    // Rounded up to whole units; 200 bytes give 25 units, which is 200 again.
    std::vector<uint64_t> buffer((bytes + 7) / 8);
    // The bound ends the loop if a buffer cannot hold even one record, when each call would return
    // nothing and leave the resume index in place.
    for (*calls = 1; *calls < 100; ++*calls) {
      DWORD needed = 0;
      DWORD returned = 0;
      const bool done = EnumServicesStatusExW(
          manager_, SC_ENUM_PROCESS_INFO, type, state, reinterpret_cast<uint8_t*>(buffer.data()),
          static_cast<DWORD>(buffer.size() * 8), &needed, &returned, &resume, nullptr);
      // Read before `done` is looked at, since a call that fails with ERROR_MORE_DATA has still
      // delivered records.
      for (Listed& one : Read(buffer, returned)) all.push_back(std::move(one));
      if (done) {
        EXPECT_EQ(needed, 0u);
        EXPECT_EQ(resume, 0u);
        return all;
      }
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
      EXPECT_GT(needed, 0u);
    }
    ADD_FAILURE() << "the enumeration does not end";
    return all;
  }

  HANDLE manager_ = nullptr;
};

TEST_F(ServiceDatabaseTest, ListsTheFilteredServicesInNameOrderIgnoringCase) {
  SetEmulatedService(
      Make(u"zeta", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 40, u"Zeta Service"));
  SetEmulatedService(Make(u"Alpha", SERVICE_WIN32_SHARE_PROCESS, SERVICE_RUNNING, 41));
  // Stopped, yet entered with a pid, for the check of the zero process id below.
  SetEmulatedService(Make(u"beta", SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 42));
  SetEmulatedService(Make(u"Driver", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING, 0));
  // Start-pending is neither running nor stopped; the filter has to treat it as active.
  SetEmulatedService(Make(u"gamma", SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 43));

  struct Case {
    DWORD type;
    DWORD state;
    std::vector<WString> names;
  };
  const Case cases[] = {
      {SERVICE_WIN32, SERVICE_ACTIVE, {u"Alpha", u"gamma", u"zeta"}},
      {SERVICE_WIN32, SERVICE_INACTIVE, {u"beta"}},
      {SERVICE_WIN32, SERVICE_STATE_ALL, {u"Alpha", u"beta", u"gamma", u"zeta"}},
      {SERVICE_KERNEL_DRIVER, SERVICE_STATE_ALL, {u"Driver"}},
      {SERVICE_WIN32_SHARE_PROCESS, SERVICE_ACTIVE, {u"Alpha"}},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const std::vector<Listed> listed = ListAll(c.type, c.state, 64 * 1024, &calls);
    // The buffer holds the whole list, so no resumed call is needed.
    EXPECT_EQ(calls, 1);
    std::vector<WString> names;
    for (const Listed& one : listed) names.push_back(one.name);
    EXPECT_EQ(names, c.names) << "type " << c.type << " state " << c.state;
  }

  int calls = 0;
  const std::vector<Listed> all = ListAll(SERVICE_WIN32, SERVICE_STATE_ALL, 64 * 1024, &calls);
  ASSERT_EQ(all.size(), 4u);
  // The display name stands in for an empty one; a stopped service has no host.
  EXPECT_EQ(all[0].display, u"Alpha");
  EXPECT_EQ(all[0].pid, 41u);
  EXPECT_EQ(all[0].type, SERVICE_WIN32_SHARE_PROCESS);
  // This is "beta", entered with pid 42.
  EXPECT_EQ(all[1].pid, 0u);
  EXPECT_EQ(all[1].state, SERVICE_STOPPED);
  EXPECT_EQ(all[2].state, SERVICE_START_PENDING);
  EXPECT_EQ(all[3].display, u"Zeta Service");
  EXPECT_EQ(all[3].pid, 40u);
}

TEST_F(ServiceDatabaseTest, AShortBufferResumesWhereItStoppedUntilEveryServiceIsListed) {
  std::vector<WString> expected;
  for (int i = 0; i < 30; ++i) {
    // Numbers 0 to 29 become five-unit names from "svcA0" to "svcC9"; 17 gives "svcB7". Their name
    // order equals the order of entry, so `expected` needs no sorting.
    const WString name = u"svc" + WString(1, static_cast<char16_t>(u'A' + i / 10)) +
                         WString(1, static_cast<char16_t>(u'0' + i % 10));
    SetEmulatedService(Make(name, SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 100 + i));
    expected.push_back(name);
  }
  // One record and its texts take 56 + 2 * 2 * 6 bytes: 200 bytes hold two.
  int calls = 0;
  // Each service takes 56 + 24 = 80 bytes, so a call places two in 160 and leaves 40 unused.
  const std::vector<Listed> listed = ListAll(SERVICE_WIN32, SERVICE_ACTIVE, 200, &calls);
  std::vector<WString> names;
  for (const Listed& one : listed) names.push_back(one.name);
  EXPECT_EQ(names, expected);
  // Thirty services at two a call. The fifteenth call places the last pair and succeeds, so no
  // empty call follows.
  EXPECT_EQ(calls, 15);
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].pid, 100 + i);
}

TEST_F(ServiceDatabaseTest, AnEmptyBufferGivesTheBytesOfTheWholeList) {
  SetEmulatedService(Make(u"one", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 7));
  SetEmulatedService(Make(u"three", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 8, u"Third"));
  DWORD needed = 0;
  // Starts at a value the call must overwrite, so the later check for 0 proves something.
  DWORD returned = 99;
  DWORD resume = 0;
  EXPECT_FALSE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                     nullptr, 0, &needed, &returned, &resume, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(resume, 0u);
  const size_t record = sizeof(ENUM_SERVICE_STATUS_PROCESSW);
  // "one" serves as its own display name: 56 + 16 = 72. "three" with "Third" takes 56 + 24 = 80.
  // The total is 152.
  EXPECT_EQ(needed, record + (4 + 4) * 2 + record + (6 + 6) * 2);

  // A buffer of exactly that size holds both.
  std::vector<uint64_t> buffer((needed + 7) / 8);
  // `needed` goes in by value as the size and by address as the result, so the call may overwrite
  // it. `resume` is still 0, and the listing starts at the first service.
  EXPECT_TRUE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                    reinterpret_cast<uint8_t*>(buffer.data()), needed, &needed,
                                    &returned, &resume, nullptr));
  ASSERT_EQ(returned, 2u);
  const std::vector<Listed> listed = Read(buffer, returned);
  EXPECT_EQ(listed[1].name, u"three");
  EXPECT_EQ(listed[1].display, u"Third");
}

TEST_F(ServiceDatabaseTest, RefusesBadArgumentsAndReportsAnArmedFault) {
  SetEmulatedService(Make(u"one", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 7));
  std::vector<uint64_t> buffer(512);
  auto* data = reinterpret_cast<uint8_t*>(buffer.data());
  DWORD needed = 0;
  DWORD returned = 0;
  struct Case {
    HANDLE manager;
    SC_ENUM_TYPE level;
    DWORD type;
    DWORD state;
    uint8_t* buffer;
    DWORD* returned;
    DWORD error;
  };
  // Each row spoils one argument of a call that would otherwise succeed, so the error can come
  // only from that argument.
  const Case cases[] = {
      {nullptr, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, data, &returned,
       ERROR_INVALID_HANDLE},
      {manager_, static_cast<SC_ENUM_TYPE>(1), SERVICE_WIN32, SERVICE_ACTIVE, data, &returned,
       ERROR_INVALID_LEVEL},
      {manager_, SC_ENUM_PROCESS_INFO, 0, SERVICE_ACTIVE, data, &returned, ERROR_INVALID_PARAMETER},
      {manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, 0, data, &returned, ERROR_INVALID_PARAMETER},
      {manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, nullptr, &returned,
       ERROR_INVALID_PARAMETER},
      {manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, data, nullptr,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clears the code left by the previous row, which could otherwise hide a call that sets none.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(EnumServicesStatusExW(c.manager, c.level, c.type, c.state, c.buffer, 4096, &needed,
                                       c.returned, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }

  // A load-order group: the emulated services belong to none.
  EXPECT_TRUE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                    data, 4096, &needed, &returned, nullptr, u"NetworkProvider"));
  // Success with no records: an unknown group is an empty result, not an error.
  EXPECT_EQ(returned, 0u);

  {
    const ScopedApiFault fault("EnumServicesStatusEx", "", ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                       SERVICE_ACTIVE, data, 4096, &needed, &returned, nullptr,
                                       nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // Outside the fault's scope the same call works again, and a null group lists the service that
  // the named group left out.
  EXPECT_TRUE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                    data, 4096, &needed, &returned, nullptr, nullptr));
  EXPECT_EQ(returned, 1u);
}

TEST_F(ServiceDatabaseTest, AnEntryIsReplacedByNameIgnoringCaseAndRemovedByName) {
  SetEmulatedService(Make(u"Spooler", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 5));
  SetEmulatedService(Make(u"SPOOLER", SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0));
  std::vector<EmulatedService> now = EmulatedServices();
  ASSERT_EQ(now.size(), 1u);
  // The replacing entry brings its own spelling as well as its state.
  EXPECT_EQ(now[0].name, u"SPOOLER");
  EXPECT_EQ(now[0].state, SERVICE_STOPPED);

  EXPECT_TRUE(RemoveEmulatedService(u"spooler"));
  // The first removal used a third spelling and took the only entry, so nothing is left to remove.
  EXPECT_FALSE(RemoveEmulatedService(u"spooler"));
  EXPECT_TRUE(EmulatedServices().empty());
}

}  // namespace
}  // namespace winemu
