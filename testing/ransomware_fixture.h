// The behaviour script of our tests, benchmarks and `make run`: it counts,
// per process, the documents (by extension: docx, pdf, txt, jpg ...) whose
// content stopped being their format: written with the entropy of random
// bytes of their size (above 7.5 bits a byte, or for a file of fewer than
// some 500 bytes above what that many random bytes give less four standard
// deviations; below 128 bytes never) and not starting with their format's signature (a zip for
// docx, "%PDF", the JPEG and PNG marks; text has none, so any
// random-looking content counts), renamed away from their extension with
// such content, or copied to a new file that carries the document's name
// ("report.docx.locked") with such content. New documents, documents
// compressed into their own format again and copies keep their signatures
// and do not count. It remembers the first 10,000 paths it saw in order
// (the global `seen`, for tests), and emits one alerting verdict for a
// process the first time its count reaches the threshold of 3. With
// canaries on, its start-up plants one canary in the user's Documents
// folder ("tarnvik-canary\quarterly-report.docx"), and any event on it
// gives one canary verdict per process. Its globals document leaves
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
