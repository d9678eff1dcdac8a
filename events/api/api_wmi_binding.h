// The split of a WMI permanent-subscription report's command text into its
// event filter ("__EventFilter { ... };") and its consumer
// ("...EventConsumer { ... };"), with the one binding pattern the service
// shares. The command text comes from whichever client created the
// subscription, so the match runs within fixed step and depth limits: a
// text built to make the pattern backtrack without end fails as no match.
//
// Callers: the WMI-Activity API builder on the events queue thread; tests.
// Thread-safety: the pattern is compiled under a lock on first use and only
// read afterwards, so any thread may split.
#pragma once

#include "core/status.h"
#include "platform/regex/regex.h"
#include "winemu/base/wstring.h"

namespace ApiWmiBinding {

// The binding pattern (UTF-16, compiled with no options).
extern const char16_t kPattern[];
// Bounds of one match: enough for bindings of hundreds of kilobytes
// written the way WMI reports them.
inline constexpr Regex::MatchLimits kLimits{2000000, 2000};

// 0 with the filter and consumer parts; kStatusInvalidInput when the
// pattern does not compile (logged by the regex helper, tried again next
// time); kStatusNotFound when the text does not match or the match ran out
// of its limits; the outputs are written only on success.
[[nodiscard]] NimboStatus Split(WStringView command, WString& filter, WString& consumer);

// Replaces the pattern (a null pointer restores kPattern); the next Split
// compiles it. Tests only: no split may run meanwhile.
void SetPatternForTesting(const char16_t* pattern);

}  // namespace ApiWmiBinding
