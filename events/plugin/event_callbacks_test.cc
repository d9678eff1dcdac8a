/*
 * Drives the subscriber registry through plain function callbacks whose context pointers lead back
 * to objects the tests own. Dispatch runs the callbacks on the calling thread before it returns,
 * so a test can read its journal straight afterwards and judge the order, number and identity of
 * the calls. The registry does not own the contexts, so each one has to outlive the dispatches
 * that can reach it. The last test alone works on the process-wide registry and has to leave it
 * empty.
 */
#include "events/plugin/event_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/file_event.h"

namespace {

using Events::CallbackRegistry;

// Records the names of the subscribers called, in order, and the records
// they were handed.
struct Journal {
  std::vector<std::string> calls;
  // Kept for comparing addresses only: where a test dispatches a temporary event, the pointer
  // outlasts the record and must not be dereferenced.
  std::vector<const Event*> events;
};

struct Subscriber {
  Journal* journal;
  std::string name;
};

// The cast is unchecked, so this may only be registered with a Subscriber as context; a null
// context would be dereferenced.
void Record(const std::shared_ptr<Event>& event, void* context) {
  auto* subscriber = static_cast<Subscriber*>(context);
  subscriber->journal->calls.push_back(subscriber->name);
  subscriber->journal->events.push_back(event.get());
}

// The registry only passes the pointer on and never looks into the record, so any concrete event
// kind would serve.
std::shared_ptr<Event> MakeEvent() { return std::make_shared<FileEvent>(); }

TEST(EventCallbacks, DispatchCallsEverySubscriberInByteWiseNameOrderWithTheSameRecord) {
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> expected;
  };
  // Upper case sorts before lower case: 'A' is 0x41 and 'a' 0x61, and likewise 'R' (0x52) puts two
  // of the subscriber names before "memoryProtection". Those names are spelled out as literals, so
  // changing a constant's text fails here.
  const Case cases[] = {
      {{"b", "A", "a"}, {"A", "a", "b"}},
      {{"ab", "a", "abc"}, {"a", "ab", "abc"}},
      {{Events::kMemoryProtectionSubscriber, Events::kRulesEngineSubscriber,
        Events::kRansomwareSubscriber},
       {"RansomwareEvent_Callback", "RulesEngineEvent_Callback", "memoryProtection"}},
      // Bytes compare unsigned: a UTF-8 lead byte orders after ASCII.
      {{"\xC3\xA9", "z"}, {"z", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    CallbackRegistry registry;
    Journal journal;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (const std::string& name : c.registered) {
      // Held by pointer because the vector may reallocate as it grows: the Subscriber objects stay
      // where they are, and the contexts already registered remain valid.
      subscribers.push_back(std::make_unique<Subscriber>(Subscriber{&journal, name}));
      ASSERT_EQ(registry.Register(name, &Record, subscribers.back().get()), kStatusSuccess);
    }
    const std::shared_ptr<Event> event = MakeEvent();
    registry.Dispatch(event);
    EXPECT_EQ(journal.calls, c.expected);
    // An empty journal would pass this loop; the comparison of the calls above rules that out.
    for (const Event* seen : journal.events) EXPECT_EQ(seen, event.get());
  }
}

TEST(EventCallbacks, ASecondRegistrationOfANameIsRefusedAndKeepsTheFirst) {
  tktest::LogCapture log;
  CallbackRegistry registry;
  Journal journal;
  Subscriber first{&journal, "first"};
  Subscriber second{&journal, "second"};
  ASSERT_EQ(registry.Register("rules", &Record, &first), kStatusSuccess);
  EXPECT_EQ(registry.Register("rules", &Record, &second), kStatusAlreadyExists);
  // Exactly one trace after two Register calls: the refusal writes it, the successful registration
  // writes none.
  EXPECT_EQ(log.Count(kLogTrace, "Callback:"), 1u);
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Already exists)"), 1u);
  EXPECT_EQ(registry.Size(), 1u);
  registry.Dispatch(MakeEvent());
  // Both registrations use the same callback, so only the name in the context shows which entry
  // survived.
  EXPECT_EQ(journal.calls, std::vector<std::string>{"first"});
}

TEST(EventCallbacks, UnregisterAnswersZeroOnAnEmptyRegistryAndNotFoundBesideOtherEntries) {
  tktest::LogCapture log;
  CallbackRegistry registry;
  // Has to come before the first Register: with no entries the registry answers success before it
  // looks the name up, and so traces nothing.
  EXPECT_EQ(registry.Unregister("absent"), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status"), 0u);

  Journal journal;
  Subscriber kept{&journal, "kept"};
  ASSERT_EQ(registry.Register("kept", &Record, &kept), kStatusSuccess);
  EXPECT_EQ(registry.Unregister("absent"), kStatusNotFound);
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Not found)"), 1u);
  EXPECT_EQ(registry.Unregister("kept"), kStatusSuccess);
  EXPECT_EQ(registry.Size(), 0u);
  registry.Dispatch(MakeEvent());
  EXPECT_TRUE(journal.calls.empty());
}

TEST(EventCallbacks, ANullCallbackIsSkippedAndClearingLetsANameRegisterAgain) {
  CallbackRegistry registry;
  Journal journal;
  Subscriber after{&journal, "b"};
  // "a" sorts before "b", so the walk meets the null callback first and has to carry on past it.
  // The entry still occupies its name.
  ASSERT_EQ(registry.Register("a", nullptr, nullptr), kStatusSuccess);
  ASSERT_EQ(registry.Register("b", &Record, &after), kStatusSuccess);
  registry.Dispatch(MakeEvent());
  EXPECT_EQ(journal.calls, std::vector<std::string>{"b"});

  registry.Clear();
  EXPECT_EQ(registry.Size(), 0u);
  // Would answer kStatusAlreadyExists if Clear had left the entry in place.
  EXPECT_EQ(registry.Register("b", &Record, &after), kStatusSuccess);
}

// A subscriber that changes the registry from inside its callback: it
// removes itself and the next name and adds a later one.
struct Mutator {
  CallbackRegistry* registry;
  Journal* journal;
  Subscriber* added;
};

// Runs with the registry's mutex already held by this thread, so these calls rely on the mutex
// being re-entrant. Removing "b" drops the map's reference to the very entry being called; the
// walk's own reference keeps it alive until the callback returns.
void Mutate(const std::shared_ptr<Event>&, void* context) {
  auto* mutator = static_cast<Mutator*>(context);
  mutator->journal->calls.push_back("b");
  EXPECT_EQ(mutator->registry->Unregister("b"), kStatusSuccess);
  EXPECT_EQ(mutator->registry->Unregister("c"), kStatusSuccess);
  EXPECT_EQ(mutator->registry->Register("e", &Record, mutator->added), kStatusSuccess);
}

// Within a pass, only a callback whose end of pass that pass calls is told
// it is in one (it may leave its waking to the end); a forwarder without
// one, another registry's callbacks and dispatches outside a pass are not.
// The end of each pass calls every end-of-pass callback once, also for an
// empty pass.
TEST(EventCallbacks, APassTellsOnlyTheCallbacksWhoseEndItCallsAndEndsThemOnce) {
  struct Seen {
    std::vector<std::string> calls;
  };
  struct Entry {
    Seen* seen;
    std::string name;
  };
  // A lambda without captures converts to the function pointer Register takes, so its state has to
  // come through the context.
  const auto note = [](const std::shared_ptr<Event>&, void* context) {
    auto* entry = static_cast<Entry*>(context);
    entry->seen->calls.push_back(entry->name +
                                 (Events::Callbacks::InPass() ? " in pass" : " outside"));
  };
  const auto end = [](void* context) {
    auto* entry = static_cast<Entry*>(context);
    entry->seen->calls.push_back(entry->name + " ends");
  };
  Seen seen;
  Entry deferring{&seen, "a"};
  Entry forwarder{&seen, "b"};
  Entry elsewhere{&seen, "c"};
  CallbackRegistry registry;
  CallbackRegistry other;
  ASSERT_EQ(registry.Register("a", note, &deferring, end), kStatusSuccess);
  ASSERT_EQ(registry.Register("b", note, &forwarder), kStatusSuccess);
  // Has an end-of-pass callback, yet must see itself outside: the pass belongs to `registry`, and
  // the dispatch comes from `other`.
  ASSERT_EQ(other.Register("c", note, &elsewhere, end), kStatusSuccess);
  {
    // The closing brace ends the pass and calls the end-of-pass callbacks of `registry` alone, so
    // "c ends" never appears.
    CallbackRegistry::PassScope pass(registry);
    registry.Dispatch(MakeEvent());
    other.Dispatch(MakeEvent());
  }
  EXPECT_EQ(seen.calls,
            (std::vector<std::string>{"a in pass", "b outside", "c outside", "a ends"}));
  seen.calls.clear();
  registry.Dispatch(MakeEvent());
  { CallbackRegistry::PassScope empty(registry); }
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"a outside", "b outside", "a ends"}));
  EXPECT_FALSE(Events::Callbacks::InPass());
}

TEST(EventCallbacks, ACallbackThatChangesTheRegistryLeavesTheWalkValid) {
  CallbackRegistry registry;
  Journal journal;
  Subscriber a{&journal, "a"}, c{&journal, "c"}, d{&journal, "d"}, e{&journal, "e"};
  Mutator mutator{&registry, &journal, &e};
  ASSERT_EQ(registry.Register("a", &Record, &a), kStatusSuccess);
  ASSERT_EQ(registry.Register("b", &Mutate, &mutator), kStatusSuccess);
  ASSERT_EQ(registry.Register("c", &Record, &c), kStatusSuccess);
  ASSERT_EQ(registry.Register("d", &Record, &d), kStatusSuccess);
  registry.Dispatch(MakeEvent());
  // The callback of "b" changes the generation, so the walk resumes at the first name after "b".
  // "c" is gone by then, which makes that "d", and the new "e" is still ahead and is called in the
  // same dispatch.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"a", "b", "d", "e"}));
  journal.calls.clear();
  registry.Dispatch(MakeEvent());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"a", "d", "e"}));
}

void Count(const std::shared_ptr<Event>&, void* context) {
  static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1);
}

TEST(EventCallbacks, RegistrationsOfOtherThreadsInterleaveSafelyWithDispatch) {
  CallbackRegistry registry;
  std::atomic<uint64_t> calls{0};
  ASSERT_EQ(registry.Register("steady", &Count, &calls), kStatusSuccess);
  constexpr int kRounds = 2000;
  std::thread churn([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Cycles through "churn0" to "churn6"; each round removes the name it registered, so none
      // remains after the last round.
      const std::string name = "churn" + std::to_string(i % 7);
      (void)registry.Register(name, &Count, &calls);  // may exist: churn
      (void)registry.Unregister(name);                // may be gone: churn
    }
  });
  const std::shared_ptr<Event> event = MakeEvent();
  for (int i = 0; i < kRounds; ++i) registry.Dispatch(event);
  // Joined before the size is read, as a churned name could otherwise still be registered.
  churn.join();
  // The steady subscriber saw every dispatch; the churned ones some.
  EXPECT_GE(calls.load(), static_cast<uint64_t>(kRounds));
  EXPECT_EQ(registry.Size(), 1u);
}

TEST(EventCallbacks, TheProcessWideRegistryServesTheSubscriberFunctions) {
  Journal journal;
  Subscriber rules{&journal, Events::kRulesEngineSubscriber};
  ASSERT_EQ(Events::Callbacks::Register(Events::kRulesEngineSubscriber, &Record, &rules),
            kStatusSuccess);
  Events::Callbacks::Dispatch(MakeEvent());
  EXPECT_EQ(journal.calls, std::vector<std::string>{Events::kRulesEngineSubscriber});
  // The process-wide registry outlives this test, so the entry must go before `rules`, its
  // context, leaves scope.
  EXPECT_EQ(Events::Callbacks::Unregister(Events::kRulesEngineSubscriber), kStatusSuccess);
  Events::Callbacks::Clear();
  EXPECT_EQ(Events::Callbacks::Registry().Size(), 0u);
}

}  // namespace
