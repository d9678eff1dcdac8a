#include "testing/ransomware_fixture.h"

namespace tktest {
namespace {

constexpr char kScript[] =
    R"lua(-- Counts, per process, documents whose content stopped being their format.
local THRESHOLD = 3
counts = {}
alerted = {}
seen = {}
seen_count = 0

-- The canaries this script planted, by lower-case path.
canaries = {}
canary_alerted = {}

local DOCUMENTS = {doc = true, docx = true, xls = true, xlsx = true, ppt = true, pptx = true,
                   pdf = true, odt = true, txt = true, csv = true, jpg = true, jpeg = true,
                   png = true}

-- The first bytes of each document format that has them. Compressed formats
-- are random-looking by nature: a high entropy alone says nothing of them,
-- but encrypted content no longer starts as its format does.
local ZIP = "PK\3\4"
local OLE = "\208\207\17\224\161\177\26\225"
local SIGNATURES = {docx = {ZIP}, xlsx = {ZIP}, pptx = {ZIP}, odt = {ZIP},
                    doc = {OLE}, xls = {OLE}, ppt = {OLE}, pdf = {"%PDF"},
                    jpg = {"\255\216\255"}, jpeg = {"\255\216\255"},
                    png = {"\137PNG\r\n\26\n"}}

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

-- Whether the event's header begins with one of `signatures`.
local function starts_with_any(event, signatures)
  local header = event.headerString or ""
  for _, signature in ipairs(signatures) do
    if string.sub(header, 1, #signature) == signature then
      return true
    end
  end
  return false
end

-- The entropy of a file is taken over all of it up to 8192 bytes (of a
-- larger one, over its first and last 4096).
local SAMPLE = 8192
-- Below this many bytes random content and text are too close to tell.
local SMALLEST = 128
local random_entropies = {}

-- The entropy that n random bytes give on average, in bits a byte: with
-- fewer bytes than byte values most values are never seen, so it stays
-- well below 8 (some 7.06 for 222 bytes). It sums, over the counts c a
-- value can have, the binomial chance of c times the value's share.
local function random_entropy(n)
  local known = random_entropies[n]
  if known ~= nil then
    return known
  end
  local p = 1 / 256
  local chance = (1 - p) ^ n
  local sum = 0
  for c = 1, n do
    chance = chance * (n - c + 1) / c * p / (1 - p)
    local share = c / n
    sum = sum + chance * share * math.log(share, 2)
    if c > n * p and chance < 1e-12 then
      break
    end
  end
  random_entropies[n] = -256 * sum
  return random_entropies[n]
end

-- The entropy above which `size` bytes are random-looking: what random
-- bytes of that size give less some four of its standard deviations
-- (sqrt(510) / (2n ln 2) each), and never above 7.5; nil for a file too
-- small to tell, 7.5 when the size is unknown.
local function random_threshold(size)
  if type(size) ~= "number" or size <= 0 then
    return 7.5
  end
  local n = math.min(size, SAMPLE)
  if n < SMALLEST then
    return nil
  end
  return math.min(7.5, random_entropy(n) - 4 * math.sqrt(510) / (2 * n * math.log(2)))
end

-- True when content of this entropy and header cannot be a document named
-- `path`: random-looking bytes that do not start as its format does (a
-- format without a signature, text, is never random-looking).
local function lost_its_format(path, event)
  if type(event.entropy) ~= "number" then
    return false
  end
  local threshold = random_threshold(event.fileSize)
  if threshold == nil or event.entropy <= threshold then
    return false
  end
  local signatures = SIGNATURES[extension_of(path)]
  return signatures == nil or not starts_with_any(event, signatures)
end

-- Containers of compressed data, which a copy of a document may be made
-- into ("report.txt.gz") without being encrypted.
local COMPRESSED = {ZIP, "\31\139", "BZh", "\253" .. "7zXZ\0", "7z\188\175\39\28",
                    "\40\181\47\253", "\4\34\77\24", "Rar!"}

local function is_compressed(event)
  return starts_with_any(event, COMPRESSED)
end

-- The document a new file's name carries before its own extension
-- ("report.docx.locked" carries "report.docx"), or nil.
local function carried_document(path)
  if type(path) ~= "string" then
    return nil
  end
  local inner = string.match(path, "^(.+)%.[%w]+$")
  if inner ~= nil and is_document(inner) then
    return inner
  end
  return nil
end

-- Operations: 0 created, 1 modified, 2 deleted, 3 renamed, 4 overwritten.
local function is_hit(event)
  local operation = event.fileOperation
  if operation == 3 then
    -- Renamed away from a document's extension with content that is no
    -- longer that document.
    local previous = event.filePreviousPath
    return is_document(previous) and extension_of(previous) ~= extension_of(event.filePath) and
           lost_its_format(previous, event)
  end
  if operation == 2 then
    return false
  end
  -- A document whose content was replaced by bytes that are not its format.
  if is_document(event.filePath) then
    return lost_its_format(event.filePath, event)
  end
  -- A new file that stands for a document beside it: an encrypted copy
  -- (a compressed one is no sign of encryption).
  local inner = carried_document(event.filePath)
  return inner ~= nil and lost_its_format(inner, event) and not is_compressed(event)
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
  if not is_hit(event) then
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
