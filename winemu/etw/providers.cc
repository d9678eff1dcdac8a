// The schemas of the emulated providers' events.
#include "winemu/etw/providers.h"

#include <mutex>

#include "winemu/etw/api_providers.h"
#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/tdh.h"

namespace winemu {
namespace {

// Leaves the length 0 for strings, whose size depends on the value, and takes the byte count for
// fixed-size types.
EtwSchemaProperty Prop(const char16_t* name, uint16_t in_type, uint16_t length = 0) {
  EtwSchemaProperty p;
  p.name = name;
  p.inType = in_type;
  p.length = length;
  return p;
}

// Each block registers the layouts of one provider. Property order is the order of the values in
// the payload, so writers through EtwPayload must append in the same order and widths. There is
// nothing here for kSecurityAuditingProvider, whose layouts EnsureLoginEventSchemas registers.
void RegisterAll() {
  {
    EtwEventSchema completed;
    completed.id = kDnsQueryCompletedEvent;
    // The placeholders count properties from 1: %1 is QueryName and %5 QueryResults. Reordering
    // the properties means renumbering the message.
    completed.message =
        u"DNS query is completed for the name %1, type %2, query options %3 with status %4 "
        u"Results %5 ";
    completed.taskName = u"CacheEnd";
    completed.properties = {
        Prop(u"QueryName", TDH_INTYPE_UNICODESTRING), Prop(u"QueryType", TDH_INTYPE_UINT32, 4),
        Prop(u"QueryOptions", TDH_INTYPE_UINT64, 8), Prop(u"QueryStatus", TDH_INTYPE_UINT32, 4),
        Prop(u"QueryResults", TDH_INTYPE_UNICODESTRING)};
    EtwRegisterSchema(kDnsClientProvider, u"Microsoft-Windows-DNS-Client", completed);
    EtwEventSchema cached;
    cached.id = kDnsCacheLookupEvent;
    cached.message = u"A query for the name %1 was answered from the cache ";
    cached.properties = {Prop(u"QueryName", TDH_INTYPE_UNICODESTRING),
                         Prop(u"QueryType", TDH_INTYPE_UINT32, 4)};
    EtwRegisterSchema(kDnsClientProvider, u"Microsoft-Windows-DNS-Client", cached);
  }
  {
    EtwEventSchema open;
    open.id = 17;
    // Pointers are declared as 8 bytes, so a payload needs 64-bit values for them. Method and
    // Version are narrow strings between wide ones.
    open.properties = {
        Prop(u"Request", TDH_INTYPE_POINTER, 8),       Prop(u"Session", TDH_INTYPE_POINTER, 8),
        Prop(u"Connection", TDH_INTYPE_POINTER, 8),    Prop(u"Flags", TDH_INTYPE_UINT32, 4),
        Prop(u"Method", TDH_INTYPE_ANSISTRING),        Prop(u"URI", TDH_INTYPE_UNICODESTRING),
        Prop(u"Version", TDH_INTYPE_ANSISTRING),       Prop(u"Referrer", TDH_INTYPE_UNICODESTRING),
        Prop(u"AcceptTypes", TDH_INTYPE_UNICODESTRING)};
    EtwRegisterSchema(kWebIoProvider, u"Microsoft-Windows-WebIO", open);
  }
  {
    EtwEventSchema open;
    open.id = 1007;
    open.properties = {Prop(u"Request", TDH_INTYPE_POINTER, 8),
                       Prop(u"AddressName", TDH_INTYPE_ANSISTRING),
                       Prop(u"Flags", TDH_INTYPE_UINT32, 4)};
    EtwRegisterSchema(kWinINetProvider, u"Microsoft-Windows-WinINet", open);
  }
  {
    EtwEventSchema search;
    search.id = 30;
    search.properties = {Prop(u"ScopeOfSearch", TDH_INTYPE_UINT32, 4),
                         Prop(u"SearchFilter", TDH_INTYPE_UNICODESTRING),
                         Prop(u"DistinguishedName", TDH_INTYPE_UNICODESTRING),
                         Prop(u"AttributeList", TDH_INTYPE_UNICODESTRING),
                         Prop(u"ProcessId", TDH_INTYPE_UINT32, 4)};
    EtwRegisterSchema(kLdapClientProvider, u"Microsoft-Windows-LDAP-Client", search);
  }
  {
    constexpr char16_t kName[] = u"Microsoft-Windows-Kernel-EventTracing";
    EtwEventSchema reg;
    reg.id = 8;
    // Despite its name, this property holds a 16-byte GUID, not text.
    reg.properties = {Prop(u"ProviderName", TDH_INTYPE_GUID, 16),
                      Prop(u"Status", TDH_INTYPE_UINT32, 4)};
    EtwRegisterSchema(kKernelEventTracingProvider, kName, reg);
    EtwEventSchema enable0;
    enable0.id = 14;
    enable0.properties = {Prop(u"ProviderName", TDH_INTYPE_GUID, 16),
                          Prop(u"SessionName", TDH_INTYPE_UNICODESTRING)};
    EtwRegisterSchema(kKernelEventTracingProvider, kName, enable0);
    // Event 14 has two layouts told apart by version: version 0 has 2 properties, and version 1
    // repeats them and appends 4, making 6. The copy is taken after version 0 is registered, and a
    // change to enable0's properties carries over to both.
    EtwEventSchema enable1 = enable0;
    enable1.version = 1;
    enable1.properties.push_back(Prop(u"MatchAnyKeyword", TDH_INTYPE_HEXINT64, 8));
    enable1.properties.push_back(Prop(u"MatchAllKeyword", TDH_INTYPE_HEXINT64, 8));
    enable1.properties.push_back(Prop(u"EnableProperty", TDH_INTYPE_HEXINT32, 4));
    enable1.properties.push_back(Prop(u"Level", TDH_INTYPE_UINT8, 1));
    EtwRegisterSchema(kKernelEventTracingProvider, kName, enable1);
  }
}

}  // namespace

// A thread that arrives during the first registration waits in call_once until it is complete, so
// on return the layouts of RegisterAll are there. The flag covers RegisterAll alone; the two calls
// after it run each time.
void EnsureEmulatedProviderSchemas() {
  static std::once_flag once;
  std::call_once(once, RegisterAll);
  EnsureKernelProcessSchemas();
  EnsureApiProviderSchemas();
}

}  // namespace winemu
