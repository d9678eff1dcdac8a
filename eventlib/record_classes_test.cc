// What single record classes add to the accessor family: set-at of the
// registry strings, the clear accessors of API, file and security records,
// setter-only fields, the credential-access factory, the proceed event
// reference and the network record's plain transport member.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/api_event.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/security_event.h"
#include "eventlib/volume_device_event.h"

namespace {

// An index inside the list replaces that element; any other index appends one element without
// filling the gap, so index 5 on an empty list gives a list of one, not six.
TEST(RecordClasses, RegistryStringsSetAtReplacesOrAppends) {
  RegistryEvent record;
  record.SetRegistryDataStringsAt(5, u"first");  // past the end of an empty list: appended
  EXPECT_EQ(record.GetRegistryDataStrings(), std::vector<WString>{u"first"});
  WString second = u"second";
  // Index 1 equals the current size, so this appends too. The move variant must leave the caller's
  // string empty.
  record.SetRegistryDataStringsAtMove(1, std::move(second));
  EXPECT_TRUE(second.empty());
  record.SetRegistryDataStringsAt(0, u"replaced");
  EXPECT_EQ(record.GetRegistryDataStrings(), (std::vector<WString>{u"replaced", u"second"}));
  EXPECT_FALSE(record.IsRegistryValueHidden());
  // Nothing above set the kind or the outcome; a record made with the default constructor already
  // answers with these.
  EXPECT_EQ(record.GetEventKind(), "event");
  EXPECT_EQ(record.GetEventOutcome(), "unknown");
  Buffer bytes(std::string_view("\x01\x02", 2));
  record.SetBytesWritten(bytes);
  EXPECT_EQ(record.GetBytesWritten().Size(), 2u);
}

// Clear accessors of the derived classes: absent afterwards, the old value
// still handed out with the warning, the record marked either way.
TEST(RecordClasses, DerivedClearsKeepTheValue) {
  struct Row {
    // Must match the name the getter writes to the log, as the loop searches for it there between
    // the brackets.
    const char* name;
    // The rows work through the base class so that one loop serves several record classes. The
    // casts in the lambdas are unchecked, so make_set has to create the very class that the other
    // three lambdas of its row cast to.
    std::function<std::shared_ptr<Event>()> make_set;
    std::function<void(Event&)> clear;
    std::function<bool(const Event&)> has;
    std::function<bool(const Event&)> old_value_kept;
  };
  const Row rows[] = {
      {"ApiEvent::EtwCallStack",
       [] {
         auto r = std::make_shared<ApiEvent>();
         r->SetEtwCallStack({1, 2});
         return r;
       },
       [](Event& e) { static_cast<ApiEvent&>(e).ClearEtwCallStack(); },
       [](const Event& e) { return static_cast<const ApiEvent&>(e).HasEtwCallStack(); },
       [](const Event& e) {
         return static_cast<const ApiEvent&>(e).GetEtwCallStack() == std::vector<uint64_t>{1, 2};
       }},
      {"ApiEvent::ReturnValue",
       [] {
         auto r = std::make_shared<ApiEvent>();
         r->SetReturnValue(0x80000001u);
         return r;
       },
       [](Event& e) { static_cast<ApiEvent&>(e).ClearReturnValue(); },
       [](const Event& e) { return static_cast<const ApiEvent&>(e).HasReturnValue(); },
       [](const Event& e) {
         return static_cast<const ApiEvent&>(e).GetReturnValue() == 0x80000001u;
       }},
      {"FileEvent::PipeType",
       [] {
         auto r = std::make_shared<FileEvent>();
         r->SetPipeType(u"Mailslot");
         return r;
       },
       [](Event& e) { static_cast<FileEvent&>(e).ClearPipeType(); },
       [](const Event& e) { return static_cast<const FileEvent&>(e).HasPipeType(); },
       [](const Event& e) {
         return static_cast<const FileEvent&>(e).GetPipeType() == u"Mailslot";
       }},
      {"SecurityEvent::IpPort",
       [] {
         auto r = std::make_shared<SecurityEvent>();
         r->SetIpPort(445);
         return r;
       },
       [](Event& e) { static_cast<SecurityEvent&>(e).ClearIpPort(); },
       [](const Event& e) { return static_cast<const SecurityEvent&>(e).HasIpPort(); },
       [](const Event& e) { return static_cast<const SecurityEvent&>(e).GetIpPort() == 445u; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<Event> record = row.make_set();
    Quorvel::QuorvelMap document;
    // Leaves the record clean after its setter, so that the dirty mark checked next comes from the
    // clear alone.
    ASSERT_EQ(record->GetDocument(document, false, true, true), 0);
    row.clear(*record);
    EXPECT_TRUE(record->IsDirty());
    EXPECT_FALSE(row.has(*record));
    // Capturing starts right before the getter runs, so the single expected line belongs to that
    // one read of an absent field.
    tktest::LogCapture capture;
    EXPECT_TRUE(row.old_value_kept(*record));
    EXPECT_EQ(capture.Count(kLogDebug, std::string("Accessing [") + row.name + "]"), 1u);
    ASSERT_EQ(record->GetDocument(document, false, true, true), 0);
    const std::string field = std::string(row.name).substr(std::string(row.name).find("::") + 2);
    EXPECT_FALSE(document.HasKey(field)) << "a cleared field stayed in the document";
    // Cleans the record once more; without this the mark left by the first clear could hide a
    // second clear that marks nothing.
    ASSERT_EQ(record->GetDocument(document, false, true, true), 0);
    row.clear(*record);  // clearing an absent field still marks the record
    EXPECT_TRUE(record->IsDirty());
  }
}

TEST(RecordClasses, SetterOnlyFieldsCountAsPresent) {
  FileEvent file;
  file.SetDesiredAccess(0x120089);
  file.SetAccessMatchId("m");
  EXPECT_TRUE(file.HasDesiredAccess());
  EXPECT_TRUE(file.HasAccessMatchId());
  DnsEvent dns;
  dns.SetQueryType(28);
  // The whole word is compared: the query type is bit 1, and a new record has no other bit set in
  // this word.
  EXPECT_EQ(dns.PresenceBits()[0], 0x2u);
  ApiEvent api;
  // False is stored like any other value: presence follows the setter call, not what was passed.
  api.SetAddressIsTargetAddress(false);
  EXPECT_TRUE(api.HasAddressIsTargetAddress());
}

TEST(RecordClasses, CredentialAccessRecordsComeFromTheFactory) {
  std::shared_ptr<CredentialAccessEvent> record = CredentialAccessEvent::Create();
  EXPECT_EQ(record->EventType, 16);
  EXPECT_TRUE(record->HasEventIdString());
  record->SetTargetProcessName(u"lsass.exe");
  // Bit 4 is the target process name. The event id that the factory already filled in does not
  // show in this word.
  EXPECT_EQ(record->PresenceBits()[0], 0x10u);
  EXPECT_FALSE(record->HasDesiredAccess());
}

TEST(RecordClasses, VolumeRecordPresenceIsIndependentOfValue) {
  VolumeDeviceEvent record;
  record.SetRemovable(false);
  EXPECT_TRUE(record.HasRemovable());
  // Bit 12 alone, although the stored value is false.
  EXPECT_EQ(record.PresenceBits()[0], 1u << 12);
  tktest::LogCapture capture;
  // The size was never set, so the getter answers zero and logs one debug line.
  EXPECT_EQ(record.GetSize(), 0u);
  EXPECT_EQ(capture.Count(kLogDebug, "Accessing [VolumeDeviceEvent::Size] when unassigned!!!"), 1u);
}

// The record holds one reference of the proceed event: a copy handed out
// adds one, and the last one going (the record's or a copy's) releases it.
TEST(RecordClasses, ProceedEventReferenceIsReleasedWithTheRecord) {
  auto released = std::make_shared<int>(0);
  {
    // Counts its own destruction. The counter is shared with the test, so it can still be read
    // after the tracker is gone.
    struct Tracker {
      std::shared_ptr<int> count;
      ~Tracker() {
        if (count) ++*count;
      }
    };
    auto tracker = std::make_shared<Tracker>();
    tracker->count = released;
    // The reference shares ownership of the tracker but carries its address as a handle. The
    // handle is only passed around and compared here, never dereferenced; the last reference to go
    // destroys the tracker.
    ProceedEventRef proceed(tracker, reinterpret_cast<ProceedEventHandle*>(tracker.get()));
    // Drops the test's own reference. Kept, it would make the count below 3 and hold off the
    // release at the end of the scope.
    tracker.reset();
    auto record = std::make_shared<ImageLoadEvent>();
    record->SetProceedEventMove(std::move(proceed));
    EXPECT_EQ(proceed, nullptr);
    ProceedEventRef held = record->GetProceedEvent();
    // One reference is the record's and one is this copy; the moved-from variable holds none.
    EXPECT_EQ(held.use_count(), 2);
    record.reset();
    EXPECT_EQ(*released, 0) << "released while a copy still holds it";
  }
  // The copy went out of scope with the block, and the tracker was destroyed exactly once.
  EXPECT_EQ(*released, 1);
  ImageLoadEvent never_set;
  EXPECT_EQ(never_set.GetProceedEvent(), nullptr);
}

TEST(RecordClasses, TransportProtocolIsAPlainMember) {
  NetworkEvent record(true);
  EXPECT_EQ(record.TransportProtocol, 0);
  record.TransportProtocol = 1;
  // The text setter and the plain member are independent: the 1 assigned before must still be
  // there afterwards.
  record.SetNetworkTransport("tcp");
  EXPECT_EQ(record.TransportProtocol, 1);
  NetworkEvent bare(false);
  EXPECT_FALSE(bare.HasEventIdString());
  // The qualified call reads the base class's own presence word, which is empty for a record built
  // with false.
  EXPECT_EQ(bare.Event::PresenceBits()[0], 0u);
}

TEST(RecordClasses, ApiPortAndReturnValueKeepTheirBits) {
  ApiEvent record;
  // The largest 16-bit value: a getter that went through a signed 16-bit type would answer -1.
  record.SetDestinationPort(65535);
  EXPECT_EQ(record.GetDestinationPort(), 65535);
  record.SetLevel(u"Critical");
  // Presence is spread over 64-bit words: field n sits in word n / 64 at bit n % 64. Field 88 is
  // therefore bit 24 of word 1, and field 128 is bit 0 of word 2. Comparing whole words also shows
  // that no other field of theirs was marked.
  EXPECT_EQ(record.PresenceBits()[2], 1u);
  EXPECT_EQ(record.PresenceBits()[1], uint64_t{1} << (88 - 64));
  record.SetFullCommandString(u"x");
  // The test never asks for hiding: after the plain setter the field already reports itself
  // hidden.
  EXPECT_TRUE(record.IsFullCommandStringHidden());
}

}  // namespace
