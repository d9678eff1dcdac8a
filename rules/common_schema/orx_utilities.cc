#include "rules/common_schema/orx_utilities.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <locale>
#include <sstream>
#include <utility>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/text/text_conversion.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "platform/api_utils.h"
#include "platform/generic_utils.h"
#include "policy/apply/signed_policy.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/internal/entity_id.h"
#include "winemu/base/errors.h"

namespace OrxUtilities {
namespace {

constexpr uint64_t kEpochOffset = 116444736000000000ULL;
constexpr uint64_t kIntervalsPerSecond = 10000000ULL;

// Seconds of a broken-down UTC time (the inverse of gmtime), -1 outside the
// formattable years.
int64_t UtcSeconds(std::tm& broken) {
  const int64_t seconds = static_cast<int64_t>(timegm(&broken));
  if (seconds < kFirstFormattableSecond || seconds > kLastFormattableSecond) return -1;
  return seconds;
}

int64_t LocalSeconds(std::tm& broken) {
  const int64_t seconds = static_cast<int64_t>(std::mktime(&broken));
  if (seconds < kFirstFormattableSecond || seconds > kLastFormattableSecond) return -1;
  return seconds;
}

// Steps 1 to 5 of reading a timestamp: the seconds, and where the fraction
// starts and ends.
NimboStatus ParseSeconds(const std::string& text, int64_t& seconds, size_t& fraction_begin,
                         size_t& fraction_end) {
  if (text.empty()) return TK_FAIL(kStatusInvalidParameter);
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return TK_FAIL(kStatusNotFound);
  const size_t zone = text.find('Z', dot);
  std::tm broken{};
  std::istringstream stream(text.substr(0, dot));
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&broken, "%Y-%m-%dT%H:%M:%S");
  if (stream.fail() || stream.bad()) return TK_FAIL(kStatusNotImplemented);
  broken.tm_isdst = -1;
  seconds = zone != std::string::npos ? UtcSeconds(broken) : LocalSeconds(broken);
  fraction_begin = dot + 1;
  fraction_end = zone != std::string::npos ? zone : text.size();
  return kStatusSuccess;
}

}  // namespace

std::string FormatTimestamp(const timespec& time) {
  const int64_t seconds = static_cast<int64_t>(time.tv_sec);
  SystemTimeRecord broken{};
  if (seconds < kFirstFormattableSecond || seconds > kLastFormattableSecond || time.tv_nsec < 0 ||
      time.tv_nsec > 999999999 ||
      !TimeLib::FileTimeValueToSystemTime(kEpochOffset +
                                              static_cast<uint64_t>(seconds) * kIntervalsPerSecond +
                                              static_cast<uint64_t>(time.tv_nsec) / 100,
                                          &broken)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent,
                          winemu::ERROR_INVALID_PARAMETER);
    return std::string();
  }
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", written digit by digit: every document
  // carries two of these. The year has no leading zeros (it is at least
  // 1970 here, and at most 3000).
  char text[32];
  size_t at = 0;
  auto digits = [&text, &at](unsigned value, size_t width) {
    for (size_t i = width; i > 0; --i) {
      text[at + i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += width;
  };
  const unsigned year = broken.year;
  digits(year, year >= 1000 ? 4 : year >= 100 ? 3 : year >= 10 ? 2 : 1);
  text[at++] = '-';
  digits(broken.month, 2);
  text[at++] = '-';
  digits(broken.day, 2);
  text[at++] = 'T';
  digits(broken.hour, 2);
  text[at++] = ':';
  digits(broken.minute, 2);
  text[at++] = ':';
  digits(broken.second, 2);
  text[at++] = '.';
  digits(static_cast<unsigned>(static_cast<int32_t>(time.tv_nsec) / 1000000), 3);
  text[at++] = 'Z';
  return std::string(text, at);
}

std::string FormatFileTimeValue(uint64_t file_time) {
  timespec time{};
  if (file_time != 0) {
    // Unsigned on purpose: a value before 1970 wraps to a time far beyond
    // what can be formatted, and so gives the empty text.
    const uint64_t since_1970 = file_time - kEpochOffset;
    const uint64_t whole = since_1970 / kIntervalsPerSecond;
    time.tv_sec = whole > static_cast<uint64_t>(kLastFormattableSecond)
                      ? static_cast<time_t>(kLastFormattableSecond + 1)
                      : static_cast<time_t>(whole);
    time.tv_nsec = static_cast<long>((since_1970 % kIntervalsPerSecond) * 100);
  }
  return FormatTimestamp(time);
}

std::string FormatFileTime(const uint64_t& file_time) {
  if (file_time < kEpochOffset) return FormatFileTimeValue(0);
  return FormatFileTimeValue(file_time);
}

NimboStatus ParseTimestampPrecise(const std::string& text, timespec& out) {
  int64_t seconds = 0;
  size_t begin = 0;
  size_t end = 0;
  TK_RETURN_IF_ERROR(ParseSeconds(text, seconds, begin, end));
  out.tv_sec = static_cast<time_t>(seconds);
  std::string fraction = text.substr(begin, end - begin);
  if (fraction.size() < 9) fraction.append(9 - fraction.size(), '0');
  fraction.resize(9);
  long nanoseconds = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return TK_FAIL(kStatusInvalidInput);
    nanoseconds = nanoseconds * 10 + (c - '0');
  }
  out.tv_nsec = nanoseconds;
  return kStatusSuccess;
}

NimboStatus ParseTimestamp(const std::string& text, int64_t& seconds) {
  size_t begin = 0;
  size_t end = 0;
  int64_t parsed = 0;
  TK_RETURN_IF_ERROR(ParseSeconds(text, parsed, begin, end));
  seconds = parsed;
  return kStatusSuccess;
}

NimboStatus ParseTimestampToFileTime(const std::string& text, uint64_t& out) {
  timespec time{};
  TK_RETURN_IF_ERROR(ParseTimestampPrecise(text, time));
  out = static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec)) * kIntervalsPerSecond +
        static_cast<uint64_t>(time.tv_nsec) / 100 + kEpochOffset;
  return kStatusSuccess;
}

namespace internal {
namespace {

void LittleEndian(uint64_t value, unsigned count, char* out) {
  for (unsigned i = 0; i < count; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

NimboStatus HashEntityIdInputs(HashKind kind, std::string_view agent_id, uint64_t first,
                               uint64_t second, uint32_t boot_id, uint64_t third,
                               unsigned char (&digest)[PlatformHash::kMaxDigestLength]) {
  // The numbers in the order they are hashed: first, then second or else the
  // boot id and third.
  char numbers[20];
  size_t length = 8;
  LittleEndian(first, 8, numbers);
  if (second != 0) {
    LittleEndian(second, 8, numbers + 8);
    length += 8;
  } else {
    LittleEndian(boot_id, 4, numbers + 8);
    LittleEndian(third, 8, numbers + 12);
    length += 12;
  }
  // An id is made for every process entered in the cache: the digest is made
  // at once on the stack, as a digest context costs more to start than the
  // digest of these few bytes.
  TK_RETURN_IF_ERROR(
      PlatformHash::DigestOf(kind, {agent_id, std::string_view(numbers, length)}, digest));
  return kStatusSuccess;
}

NimboStatus EncodeEntityId(const unsigned char* digest, size_t length, bool has_start_key,
                           std::string& id) {
  if (digest == nullptr || length < 16) return TK_FAIL(kStatusUnexpectedFailure);
  // Kept per thread so that its room serves every id of the thread.
  thread_local std::string encoded;
  TK_RETURN_IF_ERROR(StringLib::Base64Encode(digest, 16, encoded));
  if (encoded.size() != 24) return TK_FAIL(kStatusUnexpectedFailure);
  id.clear();
  id.reserve(23);
  if (!has_start_key) id.push_back('!');
  id.append(encoded, 0, 22);
  return kStatusSuccess;
}

}  // namespace internal

NimboStatus MakeEntityId(uint64_t first, uint64_t second, uint64_t third, std::string& id) {
  id.clear();
  unsigned char digest[PlatformHash::kMaxDigestLength];
  // The record is shared, not copied: its agent id is read in place.
  const std::shared_ptr<const ProcessIdentity::Identity> identity = ProcessIdentity::GetIdentity();
  const uint32_t boot_id = second == 0 ? WinApi::GetBootId() : 0;
  TK_RETURN_IF_ERROR(internal::HashEntityIdInputs(HashKind::Sha256, identity->agentId, first,
                                                  second, boot_id, third, digest));
  TK_RETURN_IF_ERROR(internal::EncodeEntityId(digest, PlatformHash::DigestLength(HashKind::Sha256),
                                              second != 0, id));
  return kStatusSuccess;
}

NimboStatus PublicKeyPemToDer(const std::vector<uint8_t>& pem, std::vector<uint8_t>& der) {
  if (pem.empty()) return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  std::vector<std::string> blocks;
  const std::string text(pem.begin(), pem.end());
  if (CanonicalizePemBlocks(text, &blocks) != kStatusSuccess || blocks.empty()) {
    return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  }
  static constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
  static constexpr std::string_view kEnd = "-----END PUBLIC KEY-----\n";
  const std::string& block = blocks.front();
  if (block.size() < kBegin.size() + kEnd.size() || block.compare(0, kBegin.size(), kBegin) != 0 ||
      block.compare(block.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  }
  std::string body;
  for (size_t i = kBegin.size(); i < block.size() - kEnd.size(); ++i) {
    if (block[i] != '\n') body.push_back(block[i]);
  }
  std::vector<uint8_t> bytes;
  if (StringLib::Base64Decode(body.data(), body.size(), bytes) != kStatusSuccess || bytes.empty()) {
    return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  }
  der = std::move(bytes);
  return kStatusSuccess;
}

NimboStatus SigningKeyToDer(const std::vector<uint8_t>& key, std::vector<uint8_t>& der) {
  der.clear();
  if (key.empty()) return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  static constexpr std::string_view kPemStart = "-----BEGIN";
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  std::vector<uint8_t> converted;
  if (text.find(kPemStart) != std::string_view::npos) {
    TK_RETURN_IF_ERROR(PublicKeyPemToDer(key, converted));
  } else {
    converted = key;
  }
  CryptoLib* crypto = CryptoLib::Instance();
  if (crypto == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  TK_RETURN_IF_ERROR(crypto->ValidatePublicKeyDer(converted));
  der = std::move(converted);
  return kStatusSuccess;
}

NimboStatus VerifySignedDocument(std::vector<uint8_t> public_key,
                                 const Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& out,
                                 bool skip_verification) {
  (void)out.Clear();
  std::vector<uint8_t> der;
  if (!skip_verification) {
    if (public_key.empty()) return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
    TK_RETURN_IF_ERROR(PublicKeyPemToDer(public_key, der));
  }
  // The policy's verification, with the key in the form it keeps; unverified
  // content never leaves: whatever fails empties `out`.
  const NimboStatus status =
      SignedPolicy::VerifySignedSection(der, document, out, skip_verification);
  if (status != kStatusSuccess) (void)out.Clear();
  return status;
}

}  // namespace OrxUtilities

namespace Host {

const char* GetArchitecture() {
  static const char* const architecture = GenericUtils::Is64BitArchitecture() ? "arm64" : "x86";
  return architecture;
}

}  // namespace Host
