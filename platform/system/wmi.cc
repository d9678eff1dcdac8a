#include "platform/system/wmi.h"

#include <cerrno>
#include <cstdlib>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"

namespace Wmi {

WString DefaultNamespace = u"ROOT\\CIMV2";

namespace {

NimboStatus FailWithSystemError(NimboStatus status, winemu::HRESULT hr) {
  TK_TRACE_SYSTEM_ERROR(status, static_cast<uint32_t>(hr));
  TK_TRACE_CLEANUP(status);
  return status;
}

std::string Utf8(WStringView text) {
  return StringLib::Unicode(text).GetUtf8(StringLib::Unicode::kConvertLenient);
}

WString BstrText(winemu::BSTR text) {
  return text ? WString(text, winemu::SysStringLen(text)) : WString();
}

// WMI delivers 64-bit numbers as decimal text.
bool ParseDecimal(const WString& text, bool is_signed, uint64_t* magnitude, bool* negative) {
  std::string digits;
  for (char16_t c : text) {
    if (c > 127) return false;
    digits.push_back(static_cast<char>(c));
  }
  *negative = !digits.empty() && digits[0] == '-';
  if (*negative && !is_signed) return false;
  const char* start = digits.c_str() + (*negative ? 1 : 0);
  if (*start < '0' || *start > '9') return false;
  char* end = nullptr;
  errno = 0;
  *magnitude = std::strtoull(start, &end, 10);
  return *end == 0 && errno == 0 &&
         (!is_signed || *magnitude <= (*negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX}));
}

// Sets the value from the variant by the property's CIM type.
void SetFromVariant(Value& value, const winemu::VARIANT& variant, winemu::CIMTYPE type) {
  using winemu::VARIANT;
  if (type & winemu::CIM_FLAG_ARRAY) {
    value.kind = ValueKind::kArray;
    return;
  }
  if (variant.vt == winemu::VT_NULL || variant.vt == winemu::VT_EMPTY) return;  // stays null
  // The integer in the variant, whichever of its integer forms it came in.
  auto integer = [&]() -> int64_t {
    switch (variant.vt) {
      case winemu::VT_I1:
        return variant.cVal;
      case winemu::VT_UI1:
        return variant.bVal;
      case winemu::VT_I2:
        return variant.iVal;
      case winemu::VT_UI2:
        return variant.uiVal;
      case winemu::VT_I4:
        return variant.lVal;
      case winemu::VT_UI4:
        return variant.ulVal;
      case winemu::VT_I8:
        return variant.llVal;
      case winemu::VT_UI8:
        return static_cast<int64_t>(variant.ullVal);
      case winemu::VT_BOOL:
        return variant.boolVal != 0;
      default:
        return 0;
    }
  };
  switch (type) {
    case winemu::CIM_STRING:
    case winemu::CIM_DATETIME:
      if (variant.vt != winemu::VT_BSTR) return;
      value.kind = ValueKind::kString;
      value.stringValue = BstrText(variant.bstrVal);
      return;
    case winemu::CIM_REFERENCE:
      if (variant.vt != winemu::VT_BSTR) return;
      value.kind = ValueKind::kReference;
      value.stringValue = BstrText(variant.bstrVal);
      return;
    case winemu::CIM_BOOLEAN:
      value.kind = ValueKind::kBoolean;
      value.boolValue = integer() != 0;
      return;
    case winemu::CIM_UINT32:
      value.kind = ValueKind::kUInt32;
      value.u32 = static_cast<uint32_t>(integer());
      return;
    case winemu::CIM_UINT16:
      value.kind = ValueKind::kUInt16;
      value.u16 = static_cast<uint16_t>(integer());
      return;
    case winemu::CIM_UINT8:
      value.kind = ValueKind::kUInt8;
      value.u8 = static_cast<uint8_t>(integer());
      return;
    case winemu::CIM_SINT32:
      value.kind = ValueKind::kSInt32;
      value.s32 = static_cast<int32_t>(integer());
      return;
    case winemu::CIM_SINT16:
      value.kind = ValueKind::kSInt16;
      value.s16 = static_cast<int16_t>(integer());
      return;
    case winemu::CIM_SINT8:
      value.kind = ValueKind::kSInt8;
      value.s8 = static_cast<int8_t>(integer());
      return;
    case winemu::CIM_UINT64:
    case winemu::CIM_SINT64: {
      const bool is_signed = type == winemu::CIM_SINT64;
      uint64_t magnitude = 0;
      bool negative = false;
      if (variant.vt == winemu::VT_BSTR) {
        // Text that is no number leaves the value null rather than zero.
        if (!ParseDecimal(BstrText(variant.bstrVal), is_signed, &magnitude, &negative)) return;
      } else {
        const int64_t n = integer();
        negative = is_signed && n < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      }
      if (is_signed) {
        value.kind = ValueKind::kSInt64;
        value.s64 =
            negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      } else {
        value.kind = ValueKind::kUInt64;
        value.u64 = magnitude;
      }
      return;
    }
    default:
      return;  // reals, characters and objects stay null
  }
}

}  // namespace

std::string Value::ToString() const {
  switch (kind) {
    case ValueKind::kString:
    case ValueKind::kReference:
      return Utf8(stringValue);
    case ValueKind::kBoolean:
      return boolValue ? "true" : "false";
    case ValueKind::kUInt64:
      return std::to_string(u64);
    case ValueKind::kUInt32:
      return std::to_string(u32);
    case ValueKind::kUInt16:
      return std::to_string(u16);
    case ValueKind::kUInt8:
      return std::to_string(u8);
    case ValueKind::kSInt64:
      return std::to_string(s64);
    case ValueKind::kSInt32:
      return std::to_string(s32);
    case ValueKind::kSInt16:
      return std::to_string(s16);
    case ValueKind::kSInt8:
      return std::to_string(s8);
    case ValueKind::kNull:
      return "<null>";
    case ValueKind::kArray:
      return "<array type>";
    default:
      return "Unknown Value";
  }
}

NimboStatus GetPropertyNames(winemu::IWbemClassObject* object, std::vector<WString>* names) {
  if (object == nullptr || names == nullptr) return TK_FAIL(kStatusInvalidState);
  winemu::SAFEARRAY* array = nullptr;
  const winemu::HRESULT hr =
      object->GetNames(nullptr, winemu::WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &array);
  if (winemu::FAILED(hr) || array == nullptr) {
    return FailWithSystemError(kStatusExternalFailure, winemu::FAILED(hr) ? hr : winemu::E_FAIL);
  }
  int32_t lower = 0;
  int32_t upper = -1;
  winemu::SafeArrayGetLBound(array, 1, &lower);
  winemu::SafeArrayGetUBound(array, 1, &upper);
  for (int32_t i = lower; i <= upper; ++i) {
    winemu::BSTR name = nullptr;
    if (winemu::SUCCEEDED(winemu::SafeArrayGetElement(array, &i, &name)) && name != nullptr) {
      names->push_back(BstrText(name));
      winemu::SysFreeString(name);
    }
  }
  winemu::SafeArrayDestroy(array);
  return kStatusSuccess;
}

NimboStatus Row::FromClassObject(winemu::IWbemClassObject* object) {
  if (object == nullptr) return TK_FAIL(kStatusInvalidState);
  std::vector<WString> names;
  TK_RETURN_IF_ERROR(GetPropertyNames(object, &names));
  for (const WString& name : names) {
    auto value = std::make_shared<Value>();
    value->name = name;
    winemu::VARIANT variant;
    winemu::VariantInit(&variant);
    winemu::CIMTYPE type = 0;
    const winemu::HRESULT hr = object->Get(name.c_str(), 0, &variant, &type, nullptr);
    if (winemu::SUCCEEDED(hr)) {
      SetFromVariant(*value, variant, type);
      winemu::VariantClear(&variant);
    } else {
      TK_LOG(kLogError, "Failed to get WMI data for field [%ls]", name.c_str());
    }
    values.push_back(std::move(value));
  }
  return kStatusSuccess;
}

Connection::~Connection() { Release(); }

void Connection::Release() {
  if (services_) services_->Release();
  services_ = nullptr;
  if (locator_) locator_->Release();
  locator_ = nullptr;
  if (com_initialized_) winemu::CoUninitialize();
  com_initialized_ = false;
  connected_ = false;
}

NimboStatus Connection::Connect(const WString& name_space) {
  if (name_space.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (connected_) return kStatusSuccess;
  winemu::HRESULT hr = winemu::S_OK;
  if (!com_initialized_ && locator_ == nullptr) {
    hr = winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED);
    if (hr == winemu::S_OK) {
      com_initialized_ = true;
    } else if (hr != winemu::S_FALSE) {
      Release();
      return FailWithSystemError(kStatusExternalFailure, hr);
    }
  }
  if (locator_ == nullptr) {
    void* locator = nullptr;
    hr = winemu::CoCreateInstance(winemu::CLSID_WbemLocator, nullptr, winemu::CLSCTX_INPROC_SERVER,
                                  winemu::IID_IWbemLocator, &locator);
    if (winemu::FAILED(hr) || locator == nullptr) {
      Release();
      return FailWithSystemError(kStatusExternalFailure, hr);
    }
    locator_ = static_cast<winemu::IWbemLocator*>(locator);
  }
  if (services_ == nullptr) {
    winemu::BSTR resource =
        winemu::SysAllocStringLen(name_space.data(), static_cast<uint32_t>(name_space.size()));
    hr = locator_->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 &services_);
    winemu::SysFreeString(resource);
    if (winemu::FAILED(hr) || services_ == nullptr) {
      Release();
      return FailWithSystemError(kStatusExternalFailure, winemu::FAILED(hr) ? hr : winemu::E_FAIL);
    }
  }
  hr = winemu::CoSetProxyBlanket(services_, winemu::RPC_C_AUTHN_WINNT, winemu::RPC_C_AUTHZ_NONE,
                                 nullptr, winemu::RPC_C_AUTHN_LEVEL_CALL,
                                 winemu::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, winemu::EOAC_NONE);
  if (winemu::FAILED(hr)) {
    Release();
    return FailWithSystemError(kStatusExternalFailure, hr);
  }
  connected_ = true;
  return kStatusSuccess;
}

NimboStatus Connection::Query(const WString& wql, std::vector<std::shared_ptr<Row>>& rows) {
  if (!connected_ || services_ == nullptr) return TK_FAIL(kStatusInvalidState);
  winemu::BSTR language = winemu::SysAllocString(u"WQL");
  winemu::BSTR text = winemu::SysAllocStringLen(wql.data(), static_cast<uint32_t>(wql.size()));
  winemu::IEnumWbemClassObject* enumerator = nullptr;
  const winemu::HRESULT hr = services_->ExecQuery(
      language, text, winemu::WBEM_FLAG_FORWARD_ONLY | winemu::WBEM_FLAG_RETURN_IMMEDIATELY,
      nullptr, &enumerator);
  winemu::SysFreeString(text);
  winemu::SysFreeString(language);
  if (winemu::FAILED(hr)) return FailWithSystemError(kStatusExternalFailure, hr);
  if (enumerator == nullptr) return TK_FAIL(kStatusInvalidState);
  for (;;) {
    winemu::IWbemClassObject* object = nullptr;
    winemu::ULONG returned = 0;
    const winemu::HRESULT next = enumerator->Next(winemu::WBEM_INFINITE, 1, &object, &returned);
    if (next != winemu::WBEM_S_NO_ERROR || returned == 0 || object == nullptr) break;
    auto row = std::make_shared<Row>();
    if (row->FromClassObject(object) == kStatusSuccess) rows.push_back(std::move(row));
    object->Release();
  }
  enumerator->Release();
  return kStatusSuccess;
}

}  // namespace Wmi

namespace System {

NimboStatus GetSmbiosUuid(std::string& out) {
  Wmi::Connection connection;
  NimboStatus status = connection.Connect(Wmi::DefaultNamespace);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<std::shared_ptr<Wmi::Row>> rows;
  status = connection.Query(u"SELECT UUID FROM Win32_ComputerSystemProduct", rows);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  for (const auto& row : rows) {
    for (const auto& value : row->values) {
      if (value->name == u"UUID") {
        // A UUID the service reports as null is no UUID: its text "<null>"
        // would otherwise become part of the host's identity.
        if (value->kind != Wmi::ValueKind::kString) break;
        out = value->ToString();
        TK_LOG(kLogDebug, "Found SMBIOS UUID: %s", out.c_str());
        return kStatusSuccess;
      }
    }
  }
  TK_TRACE_CLEANUP(kStatusNotFound);
  return kStatusNotFound;
}

}  // namespace System
