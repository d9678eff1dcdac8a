#include "testing/ransomware_fixture.h"

namespace tktest {
namespace {

constexpr char kScript[] = R"lua(-- Counts high-entropy overwrites and renames per process.
local THRESHOLD = 3
counts = {}
alerted = {}
seen = {}
seen_count = 0

-- The canaries this script planted, by lower-case path.
canaries = {}
canary_alerted = {}

local DOCUMENTS = {doc = true, docx = true, xls = true, xlsx = true, ppt = true, pptx = true,
                   pdf = true, odt = true, txt = true, csv = true, jpg = true, png = true}

local function extension_of(path)
  if type(path) ~= "string" then
    return nil
  end
  return string.match(string.lower(path), "%.([%w]+)$")
end

local function is_document(path)
  local extension = extension_of(path)
  return extension ~= nil and DOCUMENTS[extension] == true
end

local function is_canary(path)
  return type(path) == "string" and canaries[string.lower(path)] ~= nil
end

function main(event)
  seen_count = seen_count + 1
  if seen_count <= 10000 then
    seen[seen_count] = event.filePath
  end
  local pid = event.processId
  if is_canary(event.filePath) or is_canary(event.filePreviousPath) then
    if not canary_alerted[pid] then
      canary_alerted[pid] = true
      lemit({is_alert = true, canary_alert = true, pid = pid,
             alert_files = {{path = event.filePath, operation = event.fileOperation}}})
    end
    return true
  end
  -- A document overwritten with random-looking bytes, or renamed away from
  -- its document extension.
  local hit = false
  if event.fileOperation == 3 then
    hit = is_document(event.filePreviousPath) and
          extension_of(event.filePreviousPath) ~= extension_of(event.filePath)
  else
    hit = event.entropy > 7.5 and is_document(event.filePath)
  end
  if not hit then
    return false
  end
  counts[pid] = (counts[pid] or 0) + 1
  if counts[pid] >= THRESHOLD and not alerted[pid] then
    alerted[pid] = true
    lemit({is_alert = true, pid = pid, score = counts[pid],
           alert_files = {{path = event.filePath, entropy = event.entropy}}})
  end
  return true
end

function RemoveProcessData(pid)
  counts[pid] = nil
  alerted[pid] = nil
  return true
end

function EnableLogging()
  return true
end

function GetGlobals()
  lemit({clear_config = true, threshold = THRESHOLD,
         regexes = {"\\\\fixture-ignored\\\\"}, strings = {"tmp"}})
  return true
end

function GarbageCollect()
  collectgarbage("collect")
  return true
end

-- One canary in the user's Documents folder, in a directory of its own.
function CanaryStartup()
  if not CanariesEnabled() then
    return true
  end
  local documents = GetKnownFolderPath("{FDD39AD0-238F-46AF-ADB4-6C85480369C7}")
  if documents == nil then
    return true
  end
  local path = documents .. "\\tarnvik-canary\\quarterly-report.docx"
  if PlantCanary(path, "canary: do not edit " .. path, true, true, false) then
    canaries[string.lower(path)] = true
  end
  return true
end
)lua";

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

const std::string& RansomwareFixtureScript() {
  static const std::string script(kScript);
  return script;
}

std::string RansomwareFixtureArtifact(const std::string& version) {
  return "{\"version\": \"" + version + "\", \"base64_data\": \"" +
         Base64(RansomwareFixtureScript()) + "\"}";
}

}  // namespace tktest

namespace tktest {

std::map<std::string, std::string> RansomwareFixtureArtifacts(const std::string& version) {
  std::map<std::string, std::string> artifacts;
  for (const char* list : {"global-exceptionlist-windows", "global-trustlist-windows-v1",
                           "endpoint-exceptionlist-windows-v1", "endpoint-trustlist-windows-v1"}) {
    artifacts[list] = R"({"entries": []})";
  }
  artifacts["production-ransomware-v1-windows"] = RansomwareFixtureArtifact(version);
  artifacts["diagnostic-ransomware-v1-windows"] = RansomwareFixtureArtifact(version);
  return artifacts;
}

}  // namespace tktest
