// Stands in for the parts of COM that the WMI client uses: per-thread
// initialisation with its apartment model, reference-counted interfaces,
// BSTR strings, VARIANT values, one-dimensional SAFEARRAYs of BSTR, class
// creation (CoCreateInstance knows the WBEM locator, winemu/wmi/wbem.h) and the
// proxy security call. The apartment state is really per thread:
// CoInitializeEx answers S_OK on a thread's first call, S_FALSE on a repeat
// in the same model and RPC_E_CHANGED_MODE in the other model, and every
// successful call needs its CoUninitialize. Faults (winemu/base/api_faults.h):
// "CoCreateInstance", "CoSetProxyBlanket".
// Thread-safety: interfaces count references atomically; everything else is
// per thread or immutable.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu {

using ULONG = uint32_t;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using CLSID = GUID;
using IID = GUID;
bool operator==(const GUID& a, const GUID& b);

inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// Initialises COM for the calling thread in the given model.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
// Undoes one successful CoInitializeEx of the calling thread.
void CoUninitialize();
// The calling thread's apartment: 0 single-threaded, 1 multithreaded;
// CO_E_NOTINITIALIZED when COM is not initialised on it.
inline constexpr int APTTYPE_STA = 0;
inline constexpr int APTTYPE_MTA = 1;
HRESULT CoGetApartmentType(int* type, int* qualifier);

// The base of every interface: a reference count that starts at 1 and
// deletes the object at 0.
class IUnknown {
 public:
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~IUnknown() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// BSTR: UTF-16 text with its length stored before it and a NUL after it;
// it may hold embedded NULs. Null is the empty string.
using BSTR = char16_t*;
BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

// A one-dimensional array of BSTR elements.
struct SAFEARRAY {
  int32_t lower_bound = 0;
  std::vector<BSTR> elements;  // owned
};
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
// For BSTR arrays `out` is a BSTR* that receives a copy the caller frees.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* index, void* out);
HRESULT SafeArrayDestroy(SAFEARRAY* array);

// VARIANT types.
using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t llVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    int16_t boolVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};
void VariantInit(VARIANT* value);
// Frees what the variant owns (its BSTR or array) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);

// Creates an object of a registered class: the WBEM locator
// (CLSID_WbemLocator with IID_IWbemLocator). Needs COM on the calling
// thread (CO_E_NOTINITIALIZED); other classes give REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** out);

// Proxy security. The emulated services need no authentication; the call
// checks its proxy and records nothing.
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;
// Process security: the first call of a process answers S_OK and records
// the levels, every later one RPC_E_TOO_LATE.
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
HRESULT CoInitializeSecurity(void* security_descriptor, int32_t auth_service_count,
                             void* auth_services, void* reserved1, DWORD authentication_level,
                             DWORD impersonation_level, void* auth_list, DWORD capabilities,
                             void* reserved3);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authentication_service,
                          DWORD authorization_service, const char16_t* principal,
                          DWORD authentication_level, DWORD impersonation_level, void* auth_info,
                          DWORD capabilities);

}  // namespace winemu
