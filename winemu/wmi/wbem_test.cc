#include "winemu/wmi/wbem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/registry/registry.h"

namespace winemu {
namespace {

std::string VariantText(const VARIANT& v) {
  switch (v.vt) {
    case VT_NULL:
      return "null";
    case VT_BSTR:
      return "s:" + Utf16ToUtf8(WStringView(v.bstrVal, SysStringLen(v.bstrVal)));
    case VT_BOOL:
      return v.boolVal ? "b:true" : "b:false";
    case VT_I4:
      return "i4:" + std::to_string(v.lVal);
    case VT_I2:
      return "i2:" + std::to_string(v.iVal);
    case VT_UI1:
      return "u1:" + std::to_string(v.bVal);
    case VT_R8:
      return "r8:" + std::to_string(v.dblVal);
    case VT_ARRAY | VT_BSTR: {
      std::string out = "a:";
      for (BSTR item : v.parray->elements) out += Utf16ToUtf8(item) + ";";
      return out;
    }
    default:
      return "vt" + std::to_string(v.vt);
  }
}

class WbemTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    void* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               &locator),
              S_OK);
    locator_ = static_cast<IWbemLocator*>(locator);
    ASSERT_EQ(locator_->ConnectServer(u"ROOT\\CIMV2", nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr, &services_),
              S_OK);
    WmiClass items;
    items.name = u"Test_Item";
    items.properties = {{u"Name", CIM_STRING},   {u"Size", CIM_UINT64},
                        {u"Count", CIM_UINT32},  {u"Flag", CIM_BOOLEAN},
                        {u"Score", CIM_SINT32},  {u"Tags", CIM_STRING | CIM_FLAG_ARRAY},
                        {u"Weight", CIM_REAL64}, {u"Small", CIM_SINT8}};
    items.rows = {
        {WmiCell::Text(u"alpha"), WmiCell::Unsigned(5000000001ULL), WmiCell::Unsigned(1),
         WmiCell::Boolean(true), WmiCell::Signed(-5), WmiCell::TextArray({u"x", u"y"}),
         WmiCell::Real(1.5), WmiCell::Signed(-3)},
        {WmiCell::Text(u"Beta"), WmiCell::Unsigned(10), WmiCell::Unsigned(3),
         WmiCell::Boolean(true), WmiCell::Signed(7), WmiCell::TextArray({}), WmiCell::Null(),
         WmiCell::Signed(4)},
        {WmiCell::Null(), WmiCell::Unsigned(0), WmiCell::Unsigned(4294967295u),
         WmiCell::Boolean(false), WmiCell::Signed(0), WmiCell::Null(), WmiCell::Real(-2),
         WmiCell::Signed(0)},
    };
    SetWmiClass(items);
  }
  void TearDown() override {
    ResetWmiEmulation();
    ClearApiFaults();
    if (services_) services_->Release();
    if (locator_) locator_->Release();
    CoUninitialize();
    tktest::SandboxFixture::TearDown();
  }

  // Runs a query; each row is "Prop=value|Prop=value".
  HRESULT Run(const char16_t* wql, std::vector<std::string>* rows) {
    IEnumWbemClassObject* enumerator = nullptr;
    const HRESULT hr =
        services_->ExecQuery(u"WQL", wql, WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
    if (FAILED(hr)) return hr;
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      if (enumerator->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR) break;
      SAFEARRAY* names = nullptr;
      EXPECT_EQ(object->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names), S_OK);
      std::string row;
      for (BSTR name : names->elements) {
        VARIANT value;
        CIMTYPE type = 0;
        EXPECT_EQ(object->Get(name, 0, &value, &type, nullptr), S_OK);
        row += (row.empty() ? "" : "|") + Utf16ToUtf8(name) + "=" + VariantText(value);
        VariantClear(&value);
      }
      SafeArrayDestroy(names);
      rows->push_back(row);
      object->Release();
    }
    enumerator->Release();
    return hr;
  }

  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
};

TEST_F(WbemTest, QueriesSelectAndFilterRows) {
  const struct {
    const char16_t* wql;
    std::vector<std::string> rows;
  } cases[] = {
      {u"SELECT Name FROM Test_Item", {"Name=s:alpha", "Name=s:Beta", "Name=null"}},
      {u"select name, COUNT from test_item where Count > 2",
       {"Name=s:Beta|Count=i4:3", "Name=null|Count=i4:-1"}},
      {u"SELECT Name FROM Test_Item WHERE Name = 'BETA'", {"Name=s:Beta"}},
      {u"SELECT Name FROM Test_Item WHERE Name <> \"beta\"", {"Name=s:alpha"}},
      {u"SELECT Name FROM Test_Item WHERE Name LIKE 'A%'", {"Name=s:alpha"}},
      {u"SELECT Name FROM Test_Item WHERE Name LIKE '_et_'", {"Name=s:Beta"}},
      {u"SELECT Name FROM Test_Item WHERE Flag = TRUE AND NOT (Count = 1)", {"Name=s:Beta"}},
      {u"SELECT Name FROM Test_Item WHERE Count = 1 OR Score >= 7",
       {"Name=s:alpha", "Name=s:Beta"}},
      {u"SELECT Size FROM Test_Item WHERE Size > 4294967296", {"Size=s:5000000001"}},
      {u"SELECT Score FROM Test_Item WHERE Score < -1", {"Score=i4:-5"}},
      {u"SELECT Count FROM Test_Item WHERE Count = '3'", {"Count=i4:3"}},
      {u"SELECT Name FROM Test_Item WHERE Name IS NULL", {"Name=null"}},
      {u"SELECT Name FROM Test_Item WHERE Name IS NOT NULL", {"Name=s:alpha", "Name=s:Beta"}},
      {u"SELECT Name FROM Test_Item WHERE Name = NULL", {}},
      {u"SELECT Name FROM Test_Item WHERE Weight < 0", {"Name=null"}},
      {u"SELECT * FROM Test_Item WHERE Count = 1",
       {"Name=s:alpha|Size=s:5000000001|Count=i4:1|Flag=b:true|Score=i4:-5|Tags=a:x;y;|"
        "Weight=r8:1.500000|Small=i2:-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.wql));
    std::vector<std::string> rows;
    ASSERT_EQ(Run(c.wql, &rows), S_OK);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(WbemTest, QueriesOutsideTheSubsetAreRefused) {
  const struct {
    const char16_t* wql;
    HRESULT hr;
  } cases[] = {
      {u"SELECT FROM Test_Item", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Item WHERE", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Item WHERE Name = 'open", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Item WHERE Name LIKE 3", WBEM_E_INVALID_QUERY},
      {u"SELECT Nope FROM Test_Item", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Item WHERE Nope = 1", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Item extra", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM No_Such_Class", WBEM_E_INVALID_CLASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.wql));
    std::vector<std::string> rows;
    EXPECT_EQ(Run(c.wql, &rows), c.hr);
  }
  IEnumWbemClassObject* enumerator = nullptr;
  EXPECT_EQ(services_->ExecQuery(u"SQL", u"SELECT Name FROM Test_Item", 0, nullptr, &enumerator),
            WBEM_E_INVALID_QUERY_TYPE);
  IWbemServices* other = nullptr;
  EXPECT_EQ(locator_->ConnectServer(u"ROOT\\DEFAULT", nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, &other),
            WBEM_E_INVALID_NAMESPACE);
}

TEST_F(WbemTest, FaultsReachTheCallsTheyName) {
  std::vector<std::string> rows;
  {
    ScopedApiFault fault("ExecQuery", "Test_Item", WBEM_E_FAILED);
    EXPECT_EQ(Run(u"SELECT Name FROM Test_Item", &rows), WBEM_E_FAILED);
  }
  ScopedApiFault refuse("Get", "Test_Item.Count", E_ACCESSDENIED);
  IEnumWbemClassObject* enumerator = nullptr;
  ASSERT_EQ(
      services_->ExecQuery(u"WQL", u"SELECT Name, Count FROM Test_Item", 0, nullptr, &enumerator),
      S_OK);
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  ASSERT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), WBEM_S_NO_ERROR);
  VARIANT value;
  EXPECT_EQ(object->Get(u"Name", 0, &value, nullptr, nullptr), S_OK);
  VariantClear(&value);
  EXPECT_EQ(object->Get(u"Count", 0, &value, nullptr, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(object->Get(u"Absent", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
  object->Release();
  enumerator->Release();  // releases the two objects not handed out
}

TEST(ComApartmentTest, ModelsAndInitialisationCounts) {
  std::thread([] {
    int type = 0, qualifier = 0;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    void* out = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &out),
        CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_STA);
    CoUninitialize();
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    CoUninitialize();
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  }).join();
}

TEST_F(WbemTest, HostClassesReportTheEmulatedMachine) {
  std::vector<std::string> rows;
  ASSERT_EQ(Run(u"SELECT Caption, BuildNumber, OSArchitecture FROM Win32_OperatingSystem", &rows),
            S_OK);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"Caption=s:Microsoft Windows 11 Pro|BuildNumber=s:26100|"
                                      "OSArchitecture=s:ARM 64-bit Processor"}));
  rows.clear();
  ASSERT_EQ(Run(u"SELECT Architecture FROM Win32_Processor", &rows), S_OK);
  EXPECT_EQ(rows, (std::vector<std::string>{"Architecture=i4:12"}));
  rows.clear();
  ASSERT_EQ(Run(u"SELECT DeviceID, FileSystem FROM Win32_LogicalDisk WHERE DeviceID = 'c:'", &rows),
            S_OK);
  EXPECT_EQ(rows, (std::vector<std::string>{"DeviceID=s:C:|FileSystem=s:NTFS"}));
  rows.clear();
  ASSERT_EQ(Run(u"SELECT DriveLetter FROM Win32_Volume WHERE BootVolume = TRUE", &rows), S_OK);
  EXPECT_EQ(rows, (std::vector<std::string>{"DriveLetter=s:C:"}));
}

TEST_F(WbemTest, SmbiosUuidComesFromFirmwareOrIsKeptForTheInstallation) {
  const std::string firmware = root_ + "/product_uuid";
  std::ofstream(firmware) << "4c4c4544-0042-3510-8052-b4c04f564433\n";
  SetSmbiosUuidSource(firmware);
  std::vector<std::string> rows;
  ASSERT_EQ(Run(u"SELECT UUID FROM Win32_ComputerSystemProduct", &rows), S_OK);
  EXPECT_EQ(rows, (std::vector<std::string>{"UUID=s:4C4C4544-0042-3510-8052-B4C04F564433"}));

  SetSmbiosUuidSource(std::string());  // no firmware UUID on this host
  rows.clear();
  ASSERT_EQ(Run(u"SELECT UUID FROM Win32_ComputerSystemProduct", &rows), S_OK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), std::string("UUID=s:").size() + 36);
  std::vector<std::string> again;
  ASSERT_EQ(Run(u"SELECT UUID FROM Win32_ComputerSystemProduct", &again), S_OK);
  EXPECT_EQ(again, rows) << "generated once and kept";
  EXPECT_EQ("UUID=s:" + ReadLinuxFile("Windows/System32/config/smbios-uuid").substr(0, 36),
            rows[0]);
}

}  // namespace
}  // namespace winemu
