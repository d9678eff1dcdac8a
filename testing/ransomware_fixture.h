// The behaviour script of our tests, benchmarks and `make run`: it counts,
// per process, the overwrites of documents (by extension: docx, pdf, txt,
// jpg ...) with high entropy (above 7.5 bits a byte) and the renames of
// documents to another extension it is shown, remembers the first 10,000 paths it saw in order (the
// global `seen`, for tests), and emits one alerting verdict for a process the first
// time its count reaches the threshold of 3. With canaries on, its start-up
// plants one canary in the user's Documents folder
// ("tarnvik-canary\quarterly-report.docx"), and any event on it gives one
// canary verdict per process. Its globals document leaves
// "*.tmp" files (by extension) and paths under "\\fixture-ignored\\" out.
// Also the ransomware artifact JSON that carries it. Thread-safe (constant
// text).
#pragma once

#include <map>
#include <string>

namespace tktest {

inline constexpr const char* kRansomwareFixtureVersion = "1.0.0-fixture";

const std::string& RansomwareFixtureScript();
// {"version": <version>, "base64_data": <the script in base64>}.
std::string RansomwareFixtureArtifact(const std::string& version = kRansomwareFixtureVersion);
// Identifier -> text of everything ransomware protection needs: both
// script artifacts with the fixture script, and empty global and user
// exception and trust lists.
std::map<std::string, std::string> RansomwareFixtureArtifacts(
    const std::string& version = kRansomwareFixtureVersion);

}  // namespace tktest
