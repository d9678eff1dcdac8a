/*
 * Provides the small part of COM and OLE Automation that a WMI client needs: apartment set-up,
 * BSTR strings, one-dimensional arrays of BSTRs, variants and creation of the WBEM locator.
 * Initialisation is counted per thread, and a thread must have initialised before it can create
 * the locator. Strings are the common currency: arrays own theirs and hand out copies, and
 * clearing a variant frees the string or array it holds. Object creation and the proxy call can be
 * made to fail through the injected API faults.
 */
#include "winemu/wmi/com.h"

#include <cstdlib>
#include <cstring>

#include "winemu/base/api_faults.h"
#include "winemu/wmi/wbem.h"

namespace winemu {
namespace {

// The model has meaning only while the count is above zero; the next first initialisation
// overwrites it.
struct ComThreadState {
  int count = 0;  // successful initialisations not yet undone
  DWORD model = 0;
};

ComThreadState& ThreadState() {
  thread_local ComThreadState state;
  return state;
}

// Writes hr only when it returns true. The cheap test for any fault at all comes first, so the
// lookup by call name is skipped in the normal case.
bool Faulted(const char* call, HRESULT* hr) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, "", &code)) return false;
  *hr = static_cast<HRESULT>(code);
  return true;
}

// A BSTR's block: the byte length, then the text and a NUL.
constexpr size_t kPrefix = sizeof(uint32_t);

}  // namespace

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Nested calls with the same model return S_FALSE but still count, so each needs its own
// CoUninitialize. A call with the other model changes nothing and must not be balanced.
HRESULT CoInitializeEx(void* /*reserved*/, DWORD coinit) {
  ComThreadState& state = ThreadState();
  const DWORD model =
      (coinit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  if (state.count > 0) {
    if (state.model != model) return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
  }
  state.count = 1;
  state.model = model;
  return S_OK;
}

// A surplus call is ignored, so the count never goes negative.
void CoUninitialize() {
  ComThreadState& state = ThreadState();
  if (state.count > 0) --state.count;
}

HRESULT CoInitializeSecurity(void* /*security_descriptor*/, int32_t /*auth_service_count*/,
                             void* /*auth_services*/, void* /*reserved1*/,
                             DWORD /*authentication_level*/, DWORD /*impersonation_level*/,
                             void* /*auth_list*/, DWORD /*capabilities*/, void* /*reserved3*/) {
  // The flag belongs to the whole process, not the thread. The atomic exchange lets exactly one
  // caller see S_OK, even when several race.
  static std::atomic<bool> done{false};
  return done.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT CoGetApartmentType(int* type, int* qualifier) {
  if (type == nullptr || qualifier == nullptr) return E_INVALIDARG;
  const ComThreadState& state = ThreadState();
  if (state.count == 0) return CO_E_NOTINITIALIZED;
  *type = state.model == COINIT_APARTMENTTHREADED ? APTTYPE_STA : APTTYPE_MTA;
  *qualifier = 0;
  return S_OK;
}

BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

// The caller gets a pointer just past the length prefix. Three characters take 4 + 8 bytes, with 6
// stored as the length. A null text with a length gives a zero-filled string to be written later.
BSTR SysAllocStringLen(const char16_t* text, uint32_t length) {
  auto* block = static_cast<uint8_t*>(std::malloc(kPrefix + (size_t{length} + 1) * 2));
  if (block == nullptr) return nullptr;
  const uint32_t bytes = length * 2;
  std::memcpy(block, &bytes, kPrefix);
  auto* chars = reinterpret_cast<char16_t*>(block + kPrefix);
  if (text != nullptr && length)
    std::memcpy(chars, text, bytes);
  else if (length)
    std::memset(chars, 0, bytes);
  chars[length] = 0;
  return chars;
}

// Steps back to the address malloc returned, so the pointer must come from the two allocators
// above.
void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<uint8_t*>(text) - kPrefix);
}

// Reads the stored length rather than searching for a NUL, so embedded NULs count.
uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - kPrefix, kPrefix);
  return bytes / 2;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->lower_bound;
  return S_OK;
}

// The bound is inclusive: lower bound 0 with three elements gives 2. An empty array gives one less
// than its lower bound, so a loop between the two bounds runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->lower_bound + static_cast<int32_t>(array->elements.size()) - 1;
  return S_OK;
}

// The caller receives its own copy and must free it; a null element stays null.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* index, void* out) {
  if (array == nullptr || index == nullptr || out == nullptr) return E_INVALIDARG;
  // Widened to 64 bits so that extreme indexes cannot overflow the subtraction. With lower bound
  // 1, index 1 reads element 0 and index 0 gives -1, which is refused.
  const int64_t at = int64_t{*index} - array->lower_bound;
  if (at < 0 || at >= static_cast<int64_t>(array->elements.size())) return DISP_E_BADINDEX;
  BSTR element = array->elements[static_cast<size_t>(at)];
  *static_cast<BSTR*>(out) = element ? SysAllocStringLen(element, SysStringLen(element)) : nullptr;
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  for (BSTR element : array->elements) SysFreeString(element);
  delete array;
  return S_OK;
}

void VariantInit(VARIANT* value) {
  value->vt = VT_EMPTY;
  value->ullVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // The array flag is combined with an element type, so it is tested as a bit and before the exact
  // comparison with VT_BSTR.
  if (value->vt & VT_ARRAY) {
    SafeArrayDestroy(value->parray);
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  }
  // Resetting the type makes a second clear free nothing.
  VariantInit(value);
  return S_OK;
}

// The output is nulled before the other checks, so later failures leave no stale pointer. An
// injected fault is looked up only once the thread is known to be initialised.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD /*context*/, const IID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (ThreadState().count == 0) return CO_E_NOTINITIALIZED;
  HRESULT hr = S_OK;
  if (Faulted("CoCreateInstance", &hr)) return hr;
  if (outer != nullptr) return static_cast<HRESULT>(0x80040110);  // CLASS_E_NOAGGREGATION
  if (!(clsid == CLSID_WbemLocator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IWbemLocator)) return E_NOINTERFACE;
  *out = CreateWbemLocator();
  return S_OK;
}

// The security settings are ignored; the call matters only as a place where a fault can be
// injected.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD /*authentication_service*/,
                          DWORD /*authorization_service*/, const char16_t* /*principal*/,
                          DWORD /*authentication_level*/, DWORD /*impersonation_level*/,
                          void* /*auth_info*/, DWORD /*capabilities*/) {
  if (proxy == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (Faulted("CoSetProxyBlanket", &hr)) return hr;
  return S_OK;
}

}  // namespace winemu
