// Fuzz target of the WQL queries of the emulated WMI service: the input is
// the query text (UTF-8, read leniently into UTF-16), run against a class
// of fixed rows, "Fuzz_Item", that holds a cell of every kind (and against
// the catalogue's own classes when it names one). A query the service
// takes must be one its parser takes; its objects are at most the class's
// rows, each holds exactly the properties the query selects (each once;
// all of the class for "*"), and every one of them can be read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "winemu/base/utf_codec.h"
#include "winemu/wmi/com.h"
#include "winemu/wmi/internal/wql.h"
#include "winemu/wmi/wbem.h"

namespace {

using namespace winemu;
using tkfuzz::Check;

WmiClass FuzzItems() {
  WmiClass items;
  items.name = u"Fuzz_Item";
  items.properties = {
      {u"Name", CIM_STRING},   {u"Size", CIM_UINT64},  {u"Count", CIM_UINT32},
      {u"Flag", CIM_BOOLEAN},  {u"Score", CIM_SINT32}, {u"Tags", CIM_STRING | CIM_FLAG_ARRAY},
      {u"Weight", CIM_REAL64}, {u"Small", CIM_SINT8},  {u"Stamp", CIM_DATETIME},
      {u"Byte", CIM_UINT8},    {u"Big", CIM_SINT64},   {u"Ratio", CIM_REAL32}};
  items.rows = {
      {WmiCell::Text(u"alpha"), WmiCell::Unsigned(5000000001ULL), WmiCell::Unsigned(1),
       WmiCell::Boolean(true), WmiCell::Signed(-5), WmiCell::TextArray({u"x", u"y"}),
       WmiCell::Real(1.5), WmiCell::Signed(-3), WmiCell::Text(u"20260101000000.000000+000"),
       WmiCell::Unsigned(255), WmiCell::Signed(INT64_MIN), WmiCell::Real(0.25)},
      {WmiCell::Text(u"Be%ta_"), WmiCell::Unsigned(10), WmiCell::Unsigned(3),
       WmiCell::Boolean(false), WmiCell::Signed(7), WmiCell::TextArray({}), WmiCell::Null(),
       WmiCell::Signed(4), WmiCell::Null(), WmiCell::Unsigned(0), WmiCell::Signed(INT64_MAX),
       WmiCell::Real(-1e30)},
      {WmiCell::Null(), WmiCell::Unsigned(0), WmiCell::Unsigned(4294967295u), WmiCell::Null(),
       WmiCell::Signed(0), WmiCell::Null(), WmiCell::Real(-2), WmiCell::Signed(0),
       WmiCell::Text(u""), WmiCell::Null(), WmiCell::Signed(-1), WmiCell::Null()},
  };
  return items;
}

IWbemServices* Services() {
  static IWbemServices* const services = [] {
    (void)tkfuzz::ScratchSandbox();
    Check(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    void* locator = nullptr;
    Check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                           &locator) == S_OK);
    IWbemServices* connected = nullptr;
    Check(static_cast<IWbemLocator*>(locator)->ConnectServer(
              u"ROOT\\CIMV2", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &connected) == S_OK);
    static_cast<IWbemLocator*>(locator)->Release();
    SetWmiClass(FuzzItems());
    return connected;
  }();
  return services;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string query =
      Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  IWbemServices* services = Services();
  // The service reads the query up to its terminator, as a caller's text.
  internal::WqlQuery parsed;
  const bool parses = internal::ParseWql(WStringView(query.c_str()), &parsed);

  IEnumWbemClassObject* enumerator = nullptr;
  const HRESULT hr =
      services->ExecQuery(u"WQL", query.c_str(), WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
  if (FAILED(hr)) return 0;
  Check(parses);
  WmiClass definition;
  Check(GetWmiClass(parsed.class_name, &definition));
  // A property named twice is selected once.
  std::vector<WString> distinct;
  for (const WString& name : parsed.properties) {
    bool seen = false;
    for (const WString& kept : distinct) seen = seen || internal::SameName(kept, name);
    if (!seen) distinct.push_back(name);
  }
  const size_t selected = distinct.empty() ? definition.properties.size() : distinct.size();
  size_t objects = 0;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    if (enumerator->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR) break;
    Check(returned == 1 && object != nullptr);
    ++objects;
    SAFEARRAY* names = nullptr;
    Check(object->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names) == S_OK);
    Check(names->elements.size() == selected);
    for (BSTR name : names->elements) {
      VARIANT value;
      CIMTYPE type = 0;
      Check(object->Get(name, 0, &value, &type, nullptr) == S_OK);
      VariantClear(&value);
    }
    SafeArrayDestroy(names);
    object->Release();
  }
  // Rows are made afresh for the catalogue's own classes; a fixed class
  // gives at most its rows.
  if (internal::SameName(parsed.class_name, u"Fuzz_Item")) Check(objects <= 3);
  enumerator->Release();
  return 0;
}
