// Stands in for Windows Management Instrumentation as its COM client sees
// it: the WBEM locator, the services of the namespace ROOT\CIMV2, WQL
// queries with forward-only enumerators, and result objects whose
// properties come back as VARIANTs with their CIM types.
//
// The classes are a catalogue of our own, filled from Linux facts when a
// query runs: Win32_OperatingSystem, Win32_ComputerSystem,
// Win32_ComputerSystemProduct (UUID: /sys/class/dmi/id/product_uuid when
// readable, else a value generated once and kept under the sandbox root,
// "<C:>/Windows/System32/config/smbios-uuid"), Win32_BIOS, Win32_Processor,
// Win32_LogicalDisk and Win32_Volume (from the volume calls of
// winemu/files/volumes/volume_info.h). Tests may replace or add classes.
//
// WQL subset: SELECT * | property[, property...] FROM class
// [WHERE condition], where a condition is property op literal (op one of
// = <> != < > <= >= LIKE; literals 'text' or "text", integers, TRUE, FALSE,
// NULL), property IS [NOT] NULL, NOT, AND, OR and parentheses. Text
// compares without regard to case; LIKE knows % and _. A result object
// holds the selected properties in the order of the query (all of the
// class in catalogue order for *). Values travel as WMI delivers them:
// strings, date-times and references as VT_BSTR, booleans as VT_BOOL,
// 8-bit unsigned as VT_UI1, 8- and 16-bit signed as VT_I2, 16- and 32-bit
// numbers as VT_I4, 64-bit numbers as decimal text in VT_BSTR, reals as
// VT_R4/VT_R8, arrays as VT_ARRAY | VT_BSTR, missing values as VT_NULL.
//
// Faults (winemu/base/api_faults.h): "ConnectServer", "ExecQuery" (subject: the
// class name), "GetNames" (subject: the class name), "Get" (subject:
// "Class.Property").
// Thread-safety: objects may be used from any thread that initialised COM;
// the catalogue is guarded by a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace winemu {

using CIMTYPE = int32_t;
inline constexpr CIMTYPE CIM_ILLEGAL = 0xFFF;
inline constexpr CIMTYPE CIM_EMPTY = 0;
inline constexpr CIMTYPE CIM_SINT8 = 16;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_SINT16 = 2;
inline constexpr CIMTYPE CIM_UINT16 = 18;
inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_SINT64 = 20;
inline constexpr CIMTYPE CIM_UINT64 = 21;
inline constexpr CIMTYPE CIM_REAL32 = 4;
inline constexpr CIMTYPE CIM_REAL64 = 5;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_DATETIME = 101;
inline constexpr CIMTYPE CIM_REFERENCE = 102;
inline constexpr CIMTYPE CIM_CHAR16 = 103;
inline constexpr CIMTYPE CIM_OBJECT = 13;
inline constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

inline constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr long WBEM_FLAG_NONSYSTEM_ONLY = 0x40;
inline constexpr long WBEM_INFINITE = -1;

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);

inline constexpr CLSID CLSID_WbemLocator = {
    0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
inline constexpr IID IID_IWbemLocator = {
    0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

class IWbemClassObject : public IUnknown {
 public:
  // The property's value and CIM type; WBEM_E_NOT_FOUND for an unknown
  // name. Either out pointer may be null.
  virtual HRESULT Get(const char16_t* name, long flags, VARIANT* value, CIMTYPE* type,
                      long* flavor) = 0;
  // The property names as a new SAFEARRAY of BSTR (the caller destroys it).
  virtual HRESULT GetNames(const char16_t* qualifier_name, long flags, VARIANT* qualifier_value,
                           SAFEARRAY** names) = 0;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  // Hands out up to count objects (the caller releases each):
  // WBEM_S_NO_ERROR when count were returned, WBEM_S_FALSE when fewer.
  virtual HRESULT Next(long timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
 public:
  // language must be "WQL". WBEM_E_INVALID_QUERY for text outside the
  // subset or unknown properties, WBEM_E_INVALID_CLASS for an unknown
  // class.
  virtual HRESULT ExecQuery(const char16_t* language, const char16_t* query, long flags,
                            void* context, IEnumWbemClassObject** enumerator) = 0;
};

class IWbemLocator : public IUnknown {
 public:
  // Only ROOT\CIMV2 (any case) exists: WBEM_E_INVALID_NAMESPACE otherwise.
  virtual HRESULT ConnectServer(const char16_t* network_resource, const char16_t* user,
                                const char16_t* password, const char16_t* locale,
                                long security_flags, const char16_t* authority, void* context,
                                IWbemServices** services) = 0;
};

// The locator object CoCreateInstance hands out (reference count 1).
IWbemLocator* CreateWbemLocator();

// ---- Emulation state ---------------------------------------------------

// One value of a catalogue row.
struct WmiCell {
  enum class Kind { kNull, kText, kBoolean, kSigned, kUnsigned, kReal, kTextArray };
  Kind kind = Kind::kNull;
  WString text;
  bool boolean = false;
  int64_t sint = 0;
  uint64_t uint = 0;
  double real = 0;
  std::vector<WString> items;

  static WmiCell Null() { return WmiCell(); }
  static WmiCell Text(WString value);
  static WmiCell Boolean(bool value);
  static WmiCell Signed(int64_t value);
  static WmiCell Unsigned(uint64_t value);
  static WmiCell Real(double value);
  static WmiCell TextArray(std::vector<WString> values);
};

struct WmiProperty {
  WString name;
  CIMTYPE type = CIM_STRING;
};

struct WmiClass {
  WString name;
  std::vector<WmiProperty> properties;
  // Each row holds one cell per property, in the same order.
  std::vector<std::vector<WmiCell>> rows;
};

// Replaces a class of the catalogue (or adds one) with fixed rows, until
// ResetWmiEmulation.
void SetWmiClass(const WmiClass& definition);
// Reads the SMBIOS UUID from this file instead of
// /sys/class/dmi/id/product_uuid ("" for no such file); nothing: the
// default again.
void SetSmbiosUuidSource(const std::optional<std::string>& path);
// Removes the replaced classes and the UUID source override.
void ResetWmiEmulation();
// The rows a class has now (the catalogue's own or a replacement);
// false for an unknown class.
bool GetWmiClass(WStringView name, WmiClass* out);

}  // namespace winemu
