// Wmi: the agent's client of Windows Management Instrumentation. A
// Connection initialises COM on the calling thread (multithreaded model),
// connects to a namespace and runs WQL queries; each result object becomes
// a Row of typed, named Values in the order the object lists its
// properties, and each Value has a text form. The agent issues one query
// itself, for the SMBIOS UUID that feeds the system UUID
// (System::GetSmbiosUuid). Everything runs synchronously on the caller's
// thread.
// Thread-safety: a Connection is used by the thread that connected it (COM
// is initialised per thread); Rows and Values are shared through shared
// pointers and not changed after they are filled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/wbem.h"

namespace Wmi {

// The namespace of every connection the agent opens, "ROOT\CIMV2".
extern WString DefaultNamespace;

enum class ValueKind : int32_t {
  kString = 0,
  kBoolean = 1,
  kUInt64 = 2,
  kUInt32 = 3,
  kUInt16 = 4,
  kUInt8 = 5,
  kSInt64 = 6,
  kSInt32 = 7,
  kSInt16 = 8,
  kSInt8 = 9,
  kOther = 10,
  kNull = 11,
  kArray = 12,
  kReference = 13,
};

// One named value of a result object; only the field of its kind means
// anything. A new value is null.
struct Value {
  ValueKind kind = ValueKind::kNull;
  WString name;
  WString stringValue;  // kString and kReference
  bool boolValue = false;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  int64_t s64 = 0;
  int32_t s32 = 0;
  int16_t s16 = 0;
  int8_t s8 = 0;

  // The text form: the string as UTF-8, "true"/"false", the number in
  // decimal, "<null>", "<array type>", or "Unknown Value".
  std::string ToString() const;
};

// The values of one result object.
struct Row {
  std::vector<std::shared_ptr<Value>> values;

  // Appends one value per property of the object: the property's value and
  // kind, or a null value when the property cannot be read (logged at error
  // level). kStatusInvalidState for a null object; the failure of GetPropertyNames.
  NimboStatus FromClassObject(winemu::IWbemClassObject* object);
};

// Appends the names of the object's non-system properties. kStatusInvalidState for a null
// object or vector; kStatusExternalFailure when the names cannot be read (system error
// recorded).
NimboStatus GetPropertyNames(winemu::IWbemClassObject* object, std::vector<WString>* names);

class Connection {
 public:
  Connection() = default;
  // Releases the services, then the locator, then undoes the COM
  // initialisation when this connection made it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Initialises COM (a thread already in the multithreaded model is fine, a
  // single-threaded one is not), creates the locator, connects to the
  // namespace and sets the proxy security. Steps already done are skipped.
  // kStatusInvalidParameter for an empty namespace; kStatusExternalFailure when a step fails, after
  // which the connection holds nothing and COM is left as it was found.
  NimboStatus Connect(const WString& name_space);
  // Runs a WQL query and appends one row per result object. kStatusInvalidState when not
  // connected or no enumerator came back; kStatusExternalFailure when the query fails (system
  // error recorded).
  NimboStatus Query(const WString& wql, std::vector<std::shared_ptr<Row>>& rows);

  bool IsConnected() const { return connected_; }
  bool InitializedCom() const { return com_initialized_; }

 private:
  void Release();

  bool connected_ = false;
  bool com_initialized_ = false;
  winemu::IWbemLocator* locator_ = nullptr;
  winemu::IWbemServices* services_ = nullptr;
};

}  // namespace Wmi

namespace System {

// The UUID field of "SELECT UUID FROM Win32_ComputerSystemProduct" on a
// connection of its own. The connection's and the query's failures are
// passed on; kStatusNotFound when no value is named exactly "UUID".
NimboStatus GetSmbiosUuid(std::string& out);

}  // namespace System
