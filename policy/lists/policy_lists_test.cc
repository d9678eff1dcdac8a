/*
 * Drives the three list families through their public functions: JSON text becomes a list
 * document, the document is loaded, and small process or event documents are then matched against
 * the loaded lists. Short helpers build the JSON by string concatenation, in a flat one-entry form
 * for most tests and in a nested filter form for the trust view table. Lists and subscriber
 * registries are process-wide, so the shared fixture resets them around each test and no test
 * relies on what another loaded. Apart from the matches themselves, the tests pin down returned
 * statuses, what a load leaves alone, subscriber order, and answers given while another thread
 * reloads.
 */
#include "policy/lists/policy_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/lists/filter_list_test_util.h"

namespace {

using tktest::ListFromJson;

// A process or event document with one text field.
std::shared_ptr<Quorvel::QuorvelMap> Doc(const std::string& path, const std::string& value) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
  // compile in a function that returns one. After a failure the document is still handed back, so
  // the caller's own checks run too.
  EXPECT_EQ(document->SetStringByPath(path, true, value), kStatusSuccess);
  return document;
}

// One flat entry on process.name. The arguments are pasted in unescaped, so they must not hold
// quotes or backslashes, and a non-empty extra must bring its own leading comma: Entry("a",
// "x.exe", ",\"k\":true") ends in "value":"x.exe","k":true}.
std::string Entry(const std::string& id, const std::string& value, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"field\":\"process.name\",\"value\":\"" + value + "\"" + extra +
         "}";
}

// Wraps raw JSON elements into a list document. Nothing checks them, so a caller can pass "7" to
// get an element that is not a map; an empty vector gives {"entries":[]}, a valid document without
// filters.
std::string ListOf(const std::vector<std::string>& entries) {
  std::string json = "{\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    json += (i ? "," : "") + entries[i];
  }
  return json + "]}";
}

// The aliases after this class reuse it under three names, so each list family reports as its own
// test suite while sharing the same reset.
class PolicyListsTest : public ::testing::Test {
 protected:
  void SetUp() override { PolicyLists::TEST_ResetAll(); }
  // Subscribers registered by a test capture locals of its body by reference. Those locals are
  // gone once the body returns, so the registries have to be emptied before a later load or
  // notification could call them.
  void TearDown() override { PolicyLists::TEST_ResetAll(); }
};

using TrustTest = PolicyListsTest;
using ExceptionlistTest = PolicyListsTest;
using EventFilterListTest = PolicyListsTest;

TEST_F(TrustTest, AncestorListTakesOnlyTrustDescendantsEntriesAndIsClearedLater) {
  // Made before the first load so that its messages are captured, and at info level because the
  // "clearing list" message checked further down is logged there.
  tktest::LogCapture log(kLogInfo);
  auto first = ListFromJson(
      ListOf({Entry("a", "parent.exe", ",\"trust_descendants\":true"), Entry("b", "other.exe"),
              // Text, not a bool: counts as false.
              Entry("c", "text.exe", ",\"trust_descendants\":\"true\""),
              // Not a map: skipped for the ancestor list only.
              "7"}));
  // The ancestor walk alone: the non-map element would not compile as a
  // user trust list.
  ASSERT_EQ(Trust::LoadAncestorTrustList(first), kStatusSuccess);
  // The index in the message is zero-based: "7" is the fourth element, hence [3]. One bad element
  // costs one error line and does not fail the load, which still returned success.
  EXPECT_EQ(log.Count(kLogError, "error parsing filter [3] while looking for trusted ancestors"),
            1u);
  EXPECT_TRUE(Trust::HasAncestorTrustList());
  EXPECT_TRUE(Trust::IsTrustedAncestor(*Doc("process.name", "parent.exe")));
  // The entry without the flag and the one with the text "true" both stay out of the ancestor
  // list; a match here would extend trust to descendants nobody asked for.
  EXPECT_FALSE(Trust::IsTrustedAncestor(*Doc("process.name", "other.exe")));
  EXPECT_FALSE(Trust::IsTrustedAncestor(*Doc("process.name", "text.exe")));

  auto both = ListFromJson(
      ListOf({Entry("a", "parent.exe", ",\"trust_descendants\":true"), Entry("b", "other.exe")}));
  // One user document feeds two lists: both names land in the user list, but only parent.exe,
  // which carries the flag, lands in the ancestor list.
  ASSERT_EQ(Trust::LoadTrustLists(both, nullptr), kStatusSuccess);
  EXPECT_TRUE(Trust::IsTrusted(*Doc("process.name", "parent.exe")));
  EXPECT_TRUE(Trust::IsTrusted(*Doc("process.name", "other.exe")));
  EXPECT_TRUE(Trust::IsTrustedAncestor(*Doc("process.name", "parent.exe")));
  EXPECT_FALSE(Trust::IsTrustedAncestor(*Doc("process.name", "other.exe")));

  // Drops what the earlier loads logged, so the count of 1 below belongs to the next load alone.
  log.Clear();
  // A reload without flagged entries must also empty the ancestor list built by the previous load;
  // otherwise parent.exe would go on matching as an ancestor after leaving the policy.
  ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(ListOf({Entry("b", "other.exe")})), nullptr),
            kStatusSuccess);
  EXPECT_EQ(log.Count(kLogInfo, "no trusted ancestor config found, clearing list"), 1u);
  EXPECT_FALSE(Trust::HasAncestorTrustList());
  EXPECT_FALSE(Trust::IsTrusted(*Doc("process.name", "parent.exe")));
  EXPECT_TRUE(Trust::HasTrustLists());
}

TEST_F(TrustTest, LoadsEachSideAloneAndReportsTheFailingSide) {
  EXPECT_EQ(Trust::LoadTrustLists(nullptr, nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(Trust::LoadAncestorTrustList(nullptr), kStatusInvalidParameter);
  EXPECT_FALSE(Trust::HasTrustLists());

  ASSERT_EQ(Trust::LoadTrustLists(nullptr, ListFromJson(ListOf({Entry("g", "global.exe")}))),
            kStatusSuccess);
  // The null global holder means "leave as it is", not "clear": global.exe, loaded one step
  // earlier, has to survive this call.
  ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(ListOf({Entry("u", "user.exe")})), nullptr),
            kStatusSuccess);
  // Each load left the other side as it was.
  EXPECT_TRUE(Trust::IsTrusted(*Doc("process.name", "global.exe")));
  EXPECT_TRUE(Trust::IsTrusted(*Doc("process.name", "user.exe")));

  // A global document that does not compile empties the global list and its
  // status wins over the user list's success.
  auto bad = ListFromJson("{\"entries\":\"x\"}");
  EXPECT_EQ(Trust::LoadTrustLists(ListFromJson(ListOf({Entry("u", "user.exe")})), bad),
            kStatusInvalidType);
  EXPECT_FALSE(Trust::IsTrusted(*Doc("process.name", "global.exe")));
  EXPECT_TRUE(Trust::IsTrusted(*Doc("process.name", "user.exe")));

  // Clears only the user and ancestor side. HasTrustLists turns false here because the global list
  // was already emptied by the document that did not compile.
  Trust::ClearTrustLists(false);
  EXPECT_FALSE(Trust::HasTrustLists());
}

TEST_F(TrustTest, DisabledUserTrustChecksMatchNothingButListsStayConfigured) {
  auto list = ListFromJson(ListOf({Entry("a", "trusted.exe", ",\"trust_descendants\":true")}));
  // The same document goes to both sides, so with checks disabled neither the user, the global nor
  // the ancestor list may answer for trusted.exe.
  ASSERT_EQ(Trust::LoadTrustLists(list, list), kStatusSuccess);
  auto trusted = Doc("process.name", "trusted.exe");

  Trust::SetUserTrustChecksDisabled(true);
  EXPECT_FALSE(Trust::IsTrusted(*trusted));
  EXPECT_FALSE(Trust::IsTrustedAncestor(*trusted));
  // The two Has functions report what is loaded and ignore the switch, while AncestorTrustChecksOn
  // needs both a filled ancestor list and enabled checks.
  EXPECT_TRUE(Trust::HasTrustLists());
  EXPECT_TRUE(Trust::HasAncestorTrustList());
  EXPECT_FALSE(Trust::AncestorTrustChecksOn());

  // Enabling the checks again restores the matches without a reload, which shows that the switch
  // never touched the lists.
  Trust::SetUserTrustChecksDisabled(false);
  EXPECT_TRUE(Trust::AncestorTrustChecksOn());
  EXPECT_TRUE(Trust::IsTrusted(*trusted));
  EXPECT_TRUE(Trust::IsTrustedAncestor(*trusted));
}

TEST_F(TrustTest, SubscribersRunInNameOrderAndTheLastFailureIsReturned) {
  std::vector<std::string> calls;
  // Registered as rulesEngine, events, kernel on purpose, an order that differs from the name
  // order expected below.
  EXPECT_EQ(Trust::RegisterTrustCallback("rulesEngine",
                                         [&](int arg) {
                                           calls.push_back("rulesEngine" + std::to_string(arg));
                                           return kStatusSuccess;
                                         }),
            kStatusSuccess);
  EXPECT_EQ(Trust::RegisterTrustCallback("events",
                                         [&](int arg) {
                                           calls.push_back("events" + std::to_string(arg));
                                           return kStatusNotFound;
                                         }),
            kStatusSuccess);
  EXPECT_EQ(Trust::RegisterTrustCallback("kernel",
                                         [&](int arg) {
                                           calls.push_back("kernel" + std::to_string(arg));
                                           return kStatusIOError;
                                         }),
            kStatusSuccess);
  // A refused registration leaves the first callback in place: the recorded "events0" can only
  // come from the one registered earlier.
  EXPECT_EQ(Trust::RegisterTrustCallback("events", [](int) { return kStatusSuccess; }),
            kStatusAlreadyExists);
  EXPECT_EQ(Trust::RegisterTrustCallback("", [](int) { return kStatusSuccess; }),
            kStatusInvalidParameter);

  // Events fails with kStatusNotFound, then kernel with kStatusIOError, then rulesEngine succeeds.
  // The later failure replaces the earlier one, and the final success does not reset it. The 0 at
  // the end of each recorded name is the argument passed to the callback.
  EXPECT_EQ(Trust::NotifyTrustChanged(), kStatusIOError);
  EXPECT_EQ(calls, (std::vector<std::string>{"events0", "kernel0", "rulesEngine0"}));
}

TEST_F(ExceptionlistTest, UserListWinsAndWhichTellsTheList) {
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(nullptr, nullptr), kStatusUnexpectedFailure);
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                ListFromJson(ListOf({Entry("u1", "both.exe")})),
                ListFromJson(ListOf({Entry("g1", "both.exe"), Entry("g2", "global.exe")}))),
            kStatusSuccess);
  // both.exe stands in both lists and must report 1, since the user list is asked first;
  // global.exe is only in the global list and reports 2.
  const struct {
    const char* name;
    bool expected;
    int which;
  } cases[] = {{"both.exe", true, 1}, {"global.exe", true, 2}, {"none.exe", false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 is neither list number, so finding it unchanged after none.exe proves that a miss does
    // not write to the output.
    int which = -1;
    EXPECT_EQ(Exceptionlist::IsException(*Doc("process.name", c.name), &which), c.expected);
    EXPECT_EQ(which, c.which);
    EXPECT_EQ(Exceptionlist::IsException(*Doc("process.name", c.name)), c.expected);
  }
}

TEST_F(ExceptionlistTest, GlobalEntryCountsNeedACompiledGlobalList) {
  Quorvel::QuorvelMap counts;
  // A key that has nothing to do with the counts: it must survive the failing call unchanged and
  // stay beside "entries" after the successful one.
  ASSERT_EQ(counts.SetString("keep", "me"), kStatusSuccess);
  EXPECT_EQ(Exceptionlist::GetGlobalEntryCounts(counts),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(counts.ToJsonString(), "{\"keep\":\"me\"}");

  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                nullptr, ListFromJson(ListOf({Entry("g1", "a.exe"), Entry("g2", "b.exe")}))),
            kStatusSuccess);
  // No user list is loaded, so both questions reach the global list. Two matches of b.exe give g2
  // a count of 2, while g1 never matched and is absent from the result.
  EXPECT_TRUE(Exceptionlist::IsException(*Doc("process.name", "b.exe")));
  EXPECT_TRUE(Exceptionlist::IsException(*Doc("process.name", "b.exe")));
  ASSERT_EQ(Exceptionlist::GetGlobalEntryCounts(counts), kStatusSuccess);
  EXPECT_EQ(counts.ToJsonString(),
            "{\"entries\":[{\"count\":2,\"id\":\"g2\"}],"
            "\"keep\":\"me\"}");
}

TEST_F(EventFilterListTest, CountsEntriesEvenWhenTheListDoesNotCompile) {
  int notified = 0;
  ASSERT_EQ(EventFilterList::RegisterCallback("events",
                                              [&] {
                                                ++notified;
                                                return kStatusSuccess;
                                              }),
            kStatusSuccess);
  ASSERT_EQ(EventFilterList::LoadEventFilterList(
                ListFromJson(ListOf({Entry("u1", "noisy.exe"), Entry("u2", "chatty.exe")})),
                EventFilterList::kUser),
            kStatusSuccess);
  // The count comes from the elements of "entries" in the document, not from the filters that
  // compiled; the malformed list further down depends on that difference.
  EXPECT_EQ(EventFilterList::GetActiveCount(EventFilterList::kUser), 2u);
  EXPECT_TRUE(EventFilterList::IsFiltered(*Doc("process.name", "chatty.exe")));
  EXPECT_EQ(notified, 1);

  // Kind 0 changes nothing and calls nobody.
  EXPECT_EQ(EventFilterList::LoadEventFilterList(ListFromJson(ListOf({})), 0),
            kStatusUnexpectedFailure);
  EXPECT_EQ(EventFilterList::LoadEventFilterList(nullptr, EventFilterList::kUser),
            kStatusUnexpectedFailure);
  EXPECT_EQ(EventFilterList::GetActiveCount(EventFilterList::kUser), 2u);
  EXPECT_EQ(notified, 1);

  // Three malformed filters are dropped: the count is 3, the list matches
  // nothing.
  auto bad = ListFromJson("{\"entries\":[{\"id\":1},{\"id\":2},{\"id\":3}]}");
  // This load still replaces the earlier list, so chatty.exe stops matching although the new
  // document brings no usable filter.
  EXPECT_EQ(EventFilterList::LoadEventFilterList(bad, EventFilterList::kUser), kStatusSuccess);
  EXPECT_EQ(EventFilterList::GetActiveCount(EventFilterList::kUser), 3u);
  EXPECT_FALSE(EventFilterList::IsFiltered(*Doc("process.name", "chatty.exe")));
  // Rises from 1 to 2: the two refused loads notified nobody, but a load whose filters were all
  // dropped still counts as a change.
  EXPECT_EQ(notified, 2);

  EXPECT_EQ(EventFilterList::GetActiveCount(EventFilterList::kGlobal), 0u);
  // An unknown kind reads as 0, just like the global kind that was never loaded, so a zero does
  // not tell the two apart.
  EXPECT_EQ(EventFilterList::GetActiveCount(7), 0u);
}

TEST_F(EventFilterListTest, AFailingSubscriberDoesNotStopTheOthersAndIsReturned) {
  std::vector<std::string> calls;
  ASSERT_EQ(EventFilterList::RegisterCallback("b",
                                              [&] {
                                                calls.push_back("b");
                                                return kStatusIOError;
                                              }),
            kStatusSuccess);
  ASSERT_EQ(EventFilterList::RegisterCallback("c",
                                              [&] {
                                                calls.push_back("c");
                                                return kStatusSuccess;
                                              }),
            kStatusSuccess);
  EXPECT_EQ(EventFilterList::RegisterCallback("c", [] { return kStatusSuccess; }),
            kStatusAlreadyExists);
  EXPECT_EQ(EventFilterList::RegisterCallback("", [] { return kStatusSuccess; }),
            kStatusInvalidParameter);
  EXPECT_EQ(EventFilterList::RegisterCallback("d", nullptr), kStatusInvalidParameter);

  // The status is that of subscriber b, although the list compiled. Subscriber c still runs after
  // that failure, and its success does not hide it. A caller can therefore not read a failing
  // status as "the list was not loaded".
  EXPECT_EQ(EventFilterList::LoadEventFilterList(ListFromJson(ListOf({Entry("g", "x.exe")})),
                                                 EventFilterList::kGlobal),
            kStatusIOError);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));
  // The load itself went through.
  EXPECT_TRUE(EventFilterList::IsFiltered(*Doc("process.name", "x.exe")));
  EXPECT_EQ(EventFilterList::GetActiveCount(EventFilterList::kGlobal), 1u);
}

TEST_F(EventFilterListTest, GlobalEntryCountsBeforeAnyLoadLeaveTheMapAlone) {
  Quorvel::QuorvelMap counts;
  EXPECT_EQ(EventFilterList::GetGlobalEntryCounts(counts),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_TRUE(counts.IsEmpty());
  // Now the list is compiled but nothing has matched yet, so the status changes from the invalid
  // state to kStatusNotFound, and the map still gains no empty "entries".
  ASSERT_EQ(EventFilterList::LoadEventFilterList(ListFromJson(ListOf({Entry("g1", "x.exe")})),
                                                 EventFilterList::kGlobal),
            kStatusSuccess);
  // Only filters that matched are reported.
  EXPECT_EQ(EventFilterList::GetGlobalEntryCounts(counts), kStatusNotFound);
  EXPECT_TRUE(counts.IsEmpty());
  EXPECT_TRUE(EventFilterList::IsFiltered(*Doc("process.name", "x.exe")));
  ASSERT_EQ(EventFilterList::GetGlobalEntryCounts(counts), kStatusSuccess);
  EXPECT_EQ(counts.ToJsonString(), "{\"entries\":[{\"count\":1,\"id\":\"g1\"}]}");
}

TEST_F(EventFilterListTest, QuestionsOnOtherThreadsSeeWholeLoads) {
  // Both documents filter "x.exe": a question that runs during a reload must
  // see one of them, never a half-replaced list.
  auto first = ListFromJson(ListOf({Entry("a", "x.exe")}));
  auto second = ListFromJson(ListOf({Entry("b", "y.exe"), Entry("c", "x.exe")}));
  // Loaded before the readers start; a question asked against an empty list would count as a miss.
  ASSERT_EQ(EventFilterList::LoadEventFilterList(first, EventFilterList::kUser), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // The readers use stop and misses by reference, so they have to be joined before this test
    // body ends. Misses are added up in an atomic and judged once after the join.
    readers.emplace_back([&] {
      auto event = Doc("process.name", "x.exe");
      while (!stop.load()) {
        if (!EventFilterList::IsFiltered(*event)) {
          misses.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  // Round 0 loads second and round 1 first, and first is already in place before the loop, so each
  // of the 50 rounds really swaps the content instead of reloading the same list.
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(
        EventFilterList::LoadEventFilterList(round % 2 ? first : second, EventFilterList::kUser),
        kStatusSuccess);
  }
  // Must come before the joins: the readers leave their loop only when they see this flag.
  stop.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(misses.load(), 0);
}

// An entry of a type on a field, for the trust view's table.
std::string Typed(const std::string& type, const std::string& field, const std::string& value) {
  return "{\"type\":\"" + type + "\",\"field\":\"" + field +
         "\",\"operator\":\"included\",\"value\":\"" + value + "\"}";
}

// Entries inside one filter must all hold, whereas one matching filter is enough for its list. So
// FilterOf({name_a, files}) means a.exe and file, while two filters in ListOf mean either one.
std::string FilterOf(const std::vector<std::string>& entries) {
  std::string json = "{\"type\":\"simple\",\"id\":\"f\",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + entries[i];
  return json + "]}";
}

// What a view tells of the lists it was taken with: whether they can trust
// anything, whether they read only a process's facts, and whether a process
// whose facts fail every filter's entries on them is ruled out; it keeps
// answering from those lists after a reload.
TEST_F(TrustTest, AViewTellsWhatItsListsReadOfAProcess) {
  const std::string name_a = Typed("exact", "process.name", "a.exe");
  // This entry reads a field outside the process facts. A filter holding it makes the list depend
  // on more than those facts, and the facts alone cannot rule the entry out.
  const std::string files = Typed("exact", "event.category", "file");
  const struct {
    const char* what;
    std::string user;  // empty: none loaded
    bool disabled;
    bool can_trust;
    bool facts_only;
    // Expected MayTrustProcess answers for a.exe and b.exe. With "a name for files", a.exe passes
    // the name entry and the category stays open, so true; b.exe fails the name, so false. With
    // the name against the path, both fields are facts and "a.exe" differs from "C:\x\a.exe", so
    // both are false.
    bool may_trust_a;
    bool may_trust_b;
  } cases[] = {
      {"no list", "", false, false, true, false, false},
      {"a list without filters", ListOf({}), false, false, true, false, false},
      {"a name", ListOf({FilterOf({name_a})}), false, true, true, true, false},
      {"a name, checks disabled", ListOf({FilterOf({name_a})}), true, false, true, false, false},
      {"a name for files", ListOf({FilterOf({name_a, files})}), false, true, false, true, false},
      {"files of any process", ListOf({FilterOf({files})}), false, true, false, true, true},
      {"a name, or files of any process", ListOf({FilterOf({name_a}), FilterOf({files})}), false,
       true, false, true, true},
      {"the name against the category",
       ListOf({FilterOf({Typed("ref_exact", "process.name", "event.category")})}), false, true,
       false, true, true},
      {"the name against the path",
       ListOf({FilterOf({Typed("ref_exact", "process.name", "process.executable")})}), false, true,
       true, false, false},
      {"another name, a name for files, or network events of any process",
       ListOf({FilterOf({Typed("exact", "process.name", "c.exe")}), FilterOf({name_a, files}),
               FilterOf({Typed("exact", "event.category", "network")})}),
       false, true, false, true, true},
      {"a wildcard on the path for files",
       ListOf({FilterOf({Typed("wildcard_caseless", "process.executable", "*A.EXE"), files})}),
       false, true, false, true, false},
  };
  // Holds just "process" and "kernel_trust_check", the form MayTrustProcess asks for. The doubled
  // backslashes are JSON escapes inside a raw string, so the path reads C:\x\a.exe, which the
  // caseless wildcard *A.EXE matches.
  Quorvel::QuorvelMap facts_a;
  ASSERT_EQ(facts_a.FromJson(R"({"kernel_trust_check":true,"process":{"name":"a.exe",)"
                             R"("executable":"C:\\x\\a.exe"}})",
                             0),
            kStatusSuccess);
  Quorvel::QuorvelMap facts_b;
  ASSERT_EQ(facts_b.FromJson(R"({"kernel_trust_check":true,"process":{"name":"b.exe",)"
                             R"("executable":"C:\\x\\b.exe"}})",
                             0),
            kStatusSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows with an empty user text load nothing, so without this reset they would be judged on the
    // list of the row before.
    PolicyLists::TEST_ResetAll();
    if (!c.user.empty()) {
      ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(c.user), nullptr), 0);
    }
    // Set before the view is taken, because a view fixes its CanTrust answer when it is made.
    Trust::SetUserTrustChecksDisabled(c.disabled);
    const std::shared_ptr<const Trust::TrustView> view = Trust::GetTrustView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->CanTrust(), c.can_trust);
    EXPECT_EQ(view->ReadsOnlyProcessFacts(), c.facts_only);
    EXPECT_EQ(view->MayTrustProcess(facts_a), c.may_trust_a);
    EXPECT_EQ(view->MayTrustProcess(facts_b), c.may_trust_b);
    EXPECT_EQ(view->IsTrusted(facts_a), Trust::IsTrusted(facts_a));
    // A document holding the facts gets the lists' answer from the filters
    // the facts leave.
    for (const Quorvel::QuorvelMap* facts : {&facts_a, &facts_b}) {
      // A fresh match for each set of facts, since it is only valid for documents that hold the
      // facts it was made from. It is used below even when nothing may be trusted, and must then
      // give false just as the full lists do.
      Trust::ProcessMatch match;
      EXPECT_EQ(view->MayTrustProcess(*facts, &match),
                facts == &facts_a ? c.may_trust_a : c.may_trust_b);
      // The empty string stands for a document without event.category. The category lies outside
      // the facts, so one match serves all three documents: with "a name for files", a.exe is
      // trusted for file but not for network or for none.
      for (const char* category : {"file", "network", ""}) {
        Quorvel::QuorvelMap document;
        ASSERT_EQ(document.CopyFrom(*facts), kStatusSuccess);
        if (*category != '\0') {
          ASSERT_EQ(document.SetStringByPath("event.category", true, category), kStatusSuccess);
        }
        EXPECT_EQ(view->IsTrusted(document, match), Trust::IsTrusted(document)) << category;
      }
    }
  }

  PolicyLists::TEST_ResetAll();
  ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(ListOf({FilterOf({name_a})})), nullptr), 0);
  const std::shared_ptr<const Trust::TrustView> before = Trust::GetTrustView();
  // Replaces the user list and adds a global one after the view was taken. Under the new lists
  // a.exe is not trusted: its name is not b.exe, and the facts hold no event.category for the
  // global filter.
  ASSERT_EQ(Trust::LoadTrustLists(
                ListFromJson(ListOf({FilterOf({Typed("exact", "process.name", "b.exe")})})),
                ListFromJson(ListOf({FilterOf({files})}))),
            0);
  EXPECT_TRUE(before->IsTrusted(facts_a)) << "the view keeps the lists it was taken with";
  EXPECT_TRUE(before->ReadsOnlyProcessFacts());
  EXPECT_FALSE(Trust::IsTrusted(facts_a));
  EXPECT_FALSE(Trust::GetTrustView()->ReadsOnlyProcessFacts()) << "the global list reads more";
  // Only the global list goes, and with it the one filter that reads event.category. The user
  // filter for b.exe stays, so the new view reads only process facts again and still trusts
  // facts_b.
  Trust::ClearTrustLists(true);
  EXPECT_TRUE(Trust::GetTrustView()->ReadsOnlyProcessFacts());
  EXPECT_TRUE(Trust::GetTrustView()->IsTrusted(facts_b));
}

}  // namespace
