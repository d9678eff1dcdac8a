#include "platform/system/wmi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"

namespace {

using winemu::WmiCell;

// Runs a body on a thread of its own, so that its COM state starts clean.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

class WmiTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    winemu::WmiClass probe;
    probe.name = u"Test_Probe";
    probe.properties = {
        {u"Text", winemu::CIM_STRING},
        {u"When", winemu::CIM_DATETIME},
        {u"Ref", winemu::CIM_REFERENCE},
        {u"Flag", winemu::CIM_BOOLEAN},
        {u"Big", winemu::CIM_UINT64},
        {u"Neg64", winemu::CIM_SINT64},
        {u"U32", winemu::CIM_UINT32},
        {u"U16", winemu::CIM_UINT16},
        {u"U8", winemu::CIM_UINT8},
        {u"S32", winemu::CIM_SINT32},
        {u"S16", winemu::CIM_SINT16},
        {u"S8", winemu::CIM_SINT8},
        {u"Real", winemu::CIM_REAL64},
        {u"Char", winemu::CIM_CHAR16},
        {u"List", winemu::CIM_STRING | winemu::CIM_FLAG_ARRAY},
        {u"Missing", winemu::CIM_STRING},
        {u"Refused", winemu::CIM_STRING},
    };
    probe.rows = {{
        WmiCell::Text(u"h\u00e9llo"),
        WmiCell::Text(u"20260101000000.000000+000"),
        WmiCell::Text(u"Win32_Thing.Id=1"),
        WmiCell::Boolean(true),
        WmiCell::Unsigned(18446744073709551615ULL),
        WmiCell::Signed(INT64_MIN),
        WmiCell::Unsigned(4294967295u),
        WmiCell::Unsigned(65535),
        WmiCell::Unsigned(255),
        WmiCell::Signed(-2147483647 - 1),
        WmiCell::Signed(-32768),
        WmiCell::Signed(-128),
        WmiCell::Real(2.5),
        WmiCell::Signed(65),
        WmiCell::TextArray({u"a", u"b"}),
        WmiCell::Null(),
        WmiCell::Text(u"secret"),
    }};
    winemu::SetWmiClass(probe);
  }
  void TearDown() override {
    winemu::ResetWmiEmulation();
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(WmiTest, RowsCarryEveryPropertyWithItsKindAndText) {
  OnFreshThread([] {
    Wmi::Connection connection;
    ASSERT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusSuccess);
    winemu::ScopedApiFault refused("Get", "Test_Probe.Refused", winemu::E_ACCESSDENIED);
    std::vector<std::shared_ptr<Wmi::Row>> rows;
    tktest::LogCapture log(kLogError);
    ASSERT_EQ(connection.Query(u"SELECT * FROM Test_Probe", rows), kStatusSuccess);
    ASSERT_EQ(rows.size(), 1u);
    const struct {
      const char16_t* name;
      Wmi::ValueKind kind;
      const char* text;
    } want[] = {
        {u"Text", Wmi::ValueKind::kString, "h\xc3\xa9llo"},
        {u"When", Wmi::ValueKind::kString, "20260101000000.000000+000"},
        {u"Ref", Wmi::ValueKind::kReference, "Win32_Thing.Id=1"},
        {u"Flag", Wmi::ValueKind::kBoolean, "true"},
        {u"Big", Wmi::ValueKind::kUInt64, "18446744073709551615"},
        {u"Neg64", Wmi::ValueKind::kSInt64, "-9223372036854775808"},
        {u"U32", Wmi::ValueKind::kUInt32, "4294967295"},
        {u"U16", Wmi::ValueKind::kUInt16, "65535"},
        {u"U8", Wmi::ValueKind::kUInt8, "255"},
        {u"S32", Wmi::ValueKind::kSInt32, "-2147483648"},
        {u"S16", Wmi::ValueKind::kSInt16, "-32768"},
        {u"S8", Wmi::ValueKind::kSInt8, "-128"},
        {u"Real", Wmi::ValueKind::kNull, "<null>"},
        {u"Char", Wmi::ValueKind::kNull, "<null>"},
        {u"List", Wmi::ValueKind::kArray, "<array type>"},
        {u"Missing", Wmi::ValueKind::kNull, "<null>"},
        {u"Refused", Wmi::ValueKind::kNull, "<null>"},
    };
    const auto& values = rows[0]->values;
    ASSERT_EQ(values.size(), std::size(want));
    for (size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(values[i]->name, want[i].name);
      EXPECT_EQ(values[i]->kind, want[i].kind);
      EXPECT_EQ(values[i]->ToString(), want[i].text);
    }
    EXPECT_EQ(log.Count(kLogError, "Failed to get WMI data for field [Refused]"), 1u);
  });
}

TEST(WmiValueTest, OtherKindsHaveFixedTexts) {
  Wmi::Value fresh;
  EXPECT_EQ(fresh.kind, Wmi::ValueKind::kNull);
  EXPECT_EQ(fresh.ToString(), "<null>");
  Wmi::Value other;
  other.kind = Wmi::ValueKind::kOther;
  EXPECT_EQ(other.ToString(), "Unknown Value");
  Wmi::Value no_flag;
  no_flag.kind = Wmi::ValueKind::kBoolean;
  EXPECT_EQ(no_flag.ToString(), "false");
}

TEST_F(WmiTest, ConnectionStatesAndFailures) {
  OnFreshThread([] {
    Wmi::Connection connection;
    std::vector<std::shared_ptr<Wmi::Row>> rows;
    EXPECT_EQ(connection.Query(u"SELECT * FROM Test_Probe", rows), kStatusInvalidState);
    EXPECT_EQ(connection.Connect(u""), kStatusInvalidParameter);
    {
      winemu::ScopedApiFault fault("ConnectServer", "", winemu::WBEM_E_FAILED);
      EXPECT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusExternalFailure);
      EXPECT_EQ(Logging::GetThreadSystemStatus(), static_cast<uint32_t>(winemu::WBEM_E_FAILED));
    }
    EXPECT_FALSE(connection.IsConnected());
    int type = 0, qualifier = 0;
    EXPECT_EQ(winemu::CoGetApartmentType(&type, &qualifier), winemu::CO_E_NOTINITIALIZED)
        << "a failed connection leaves COM as it found it";
    ASSERT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusSuccess);
    EXPECT_EQ(connection.Query(u"SELECT Nope FROM Test_Probe", rows), kStatusExternalFailure);
    ASSERT_EQ(connection.Query(u"SELECT Text FROM Test_Probe WHERE U8 < 3", rows), kStatusSuccess);
    EXPECT_TRUE(rows.empty()) << "no objects, no rows, still success";
    {
      winemu::ScopedApiFault names("GetNames", "Test_Probe", winemu::E_FAIL);
      ASSERT_EQ(connection.Query(u"SELECT Text FROM Test_Probe", rows), kStatusSuccess);
      EXPECT_TRUE(rows.empty()) << "a row whose names cannot be read is left out";
    }
    EXPECT_EQ(Wmi::GetPropertyNames(nullptr, nullptr), kStatusInvalidState);
    Wmi::Row row;
    EXPECT_EQ(row.FromClassObject(nullptr), kStatusInvalidState);
  });
}

TEST(WmiComTest, ConnectionsRespectTheThreadsComState) {
  OnFreshThread([] {
    ASSERT_EQ(winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED), winemu::S_OK);
    {
      Wmi::Connection connection;
      ASSERT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusSuccess);
      EXPECT_FALSE(connection.InitializedCom());
    }
    int type = 0, qualifier = 0;
    EXPECT_EQ(winemu::CoGetApartmentType(&type, &qualifier), winemu::S_OK)
        << "the thread's own initialisation stays";
    winemu::CoUninitialize();
  });
  OnFreshThread([] {
    ASSERT_EQ(winemu::CoInitializeEx(nullptr, winemu::COINIT_APARTMENTTHREADED), winemu::S_OK);
    Wmi::Connection connection;
    EXPECT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusExternalFailure);
    EXPECT_EQ(Logging::GetThreadSystemStatus(), static_cast<uint32_t>(winemu::RPC_E_CHANGED_MODE));
    winemu::CoUninitialize();
  });
  OnFreshThread([] {
    {
      Wmi::Connection connection;
      ASSERT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusSuccess);
      EXPECT_TRUE(connection.InitializedCom());
      EXPECT_EQ(connection.Connect(Wmi::DefaultNamespace), kStatusSuccess) << "already connected";
    }
    int type = 0, qualifier = 0;
    EXPECT_EQ(winemu::CoGetApartmentType(&type, &qualifier), winemu::CO_E_NOTINITIALIZED);
  });
}

TEST_F(WmiTest, SmbiosUuidIsTheUuidField) {
  const std::string firmware = root_ + "/product_uuid";
  std::ofstream(firmware) << "03000200-0400-0500-0006-000700080009\n";
  winemu::SetSmbiosUuidSource(firmware);
  std::string uuid;
  ASSERT_EQ(System::GetSmbiosUuid(uuid), kStatusSuccess);
  EXPECT_EQ(uuid, "03000200-0400-0500-0006-000700080009");

  winemu::WmiClass empty;
  empty.name = u"Win32_ComputerSystemProduct";
  empty.properties = {{u"UUID", winemu::CIM_STRING}};
  winemu::SetWmiClass(empty);
  std::string untouched = "kept";
  EXPECT_EQ(System::GetSmbiosUuid(untouched), kStatusNotFound) << "no objects";
  EXPECT_EQ(untouched, "kept");

  empty.rows = {{WmiCell::Null()}};
  winemu::SetWmiClass(empty);
  EXPECT_EQ(System::GetSmbiosUuid(untouched), kStatusNotFound) << "a null UUID is no UUID";

  winemu::ScopedApiFault fault("ExecQuery", "Win32_ComputerSystemProduct", winemu::WBEM_E_FAILED);
  EXPECT_EQ(System::GetSmbiosUuid(untouched), kStatusExternalFailure);
  EXPECT_EQ(untouched, "kept");
}

}  // namespace
