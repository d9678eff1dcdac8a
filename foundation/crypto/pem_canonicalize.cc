#include "foundation/crypto/pem_canonicalize.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/logging/logging.h"

namespace {

constexpr size_t kBodyLineWidth = 64;

// One supported block kind: its compact markers (the begin and end lines with
// every blank and the newline removed) and its canonical lines.
struct PemKind {
  std::string_view compact_begin;
  std::string_view compact_end;
  std::string_view canonical_begin;
  std::string_view canonical_end;
  // True when the compact begin marker must start the text; otherwise it may
  // appear anywhere in it.
  bool must_start_text;
};

// In the order they are tried; the first match decides the kind.
constexpr PemKind kPemKinds[] = {
    {"-----BEGINCERTIFICATE-----", "-----ENDCERTIFICATE-----", "-----BEGIN CERTIFICATE-----\n",
     "-----END CERTIFICATE-----\n", false},
    {"-----BEGINRSAPRIVATEKEY-----", "-----ENDRSAPRIVATEKEY-----",
     "-----BEGIN RSA PRIVATE KEY-----\n", "-----END RSA PRIVATE KEY-----\n", false},
    {"-----BEGINECPRIVATEKEY-----", "-----ENDECPRIVATEKEY-----", "-----BEGIN EC PRIVATE KEY-----\n",
     "-----END EC PRIVATE KEY-----\n", false},
    {"-----BEGINPUBLICKEY-----", "-----ENDPUBLICKEY-----", "-----BEGIN PUBLIC KEY-----\n",
     "-----END PUBLIC KEY-----\n", true},
    {"-----BEGINPRIVATEKEY-----", "-----ENDPRIVATEKEY-----", "-----BEGIN PRIVATE KEY-----\n",
     "-----END PRIVATE KEY-----\n", true},
    {"-----BEGINENCRYPTEDPRIVATEKEY-----", "-----ENDENCRYPTEDPRIVATEKEY-----",
     "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", "-----END ENCRYPTED PRIVATE KEY-----\n", true},
};

const PemKind* SelectKind(std::string_view text) {
  for (const PemKind& kind : kPemKinds) {
    const bool found = kind.must_start_text ? text.starts_with(kind.compact_begin)
                                            : text.find(kind.compact_begin) != text.npos;
    if (found) return &kind;
  }
  return nullptr;
}

// Zeroes and drops strings that may hold key material.
void WipeBlocks(std::vector<std::string>& blocks) {
  for (std::string& block : blocks) OPENSSL_cleanse(block.data(), block.size());
  blocks.clear();
}

}  // namespace

NimboStatus ExtractPemBlocks(std::string_view text, std::string_view compact_begin,
                             std::string_view compact_end, std::string_view canonical_begin,
                             std::string_view canonical_end, std::vector<std::string>* blocks) {
  if (compact_begin.empty() || compact_end.empty() || canonical_begin.empty() ||
      canonical_end.empty() || blocks == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }

  std::vector<std::string> found;
  size_t position = 0;
  while (text.size() - position >= compact_begin.size()) {
    const size_t begin = text.find(compact_begin, position);
    if (begin == text.npos) break;
    const size_t body_start = begin + compact_begin.size();
    const size_t end = text.find(compact_end, body_start);
    if (end == text.npos) {
      // A block without its end: nothing of this text is handed out.
      WipeBlocks(found);
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      return kStatusInvalidParameter;
    }
    const std::string_view body = text.substr(body_start, end - body_start);
    const size_t line_count = (body.size() + kBodyLineWidth - 1) / kBodyLineWidth;

    // Sized once so that no partial copy of a key is left behind in freed
    // memory by a growing string.
    std::string block;
    block.reserve(canonical_begin.size() + body.size() + line_count + canonical_end.size());
    block.append(canonical_begin);
    for (size_t offset = 0; offset < body.size(); offset += kBodyLineWidth) {
      block.append(body.substr(offset, kBodyLineWidth));
      block.push_back('\n');
    }
    block.append(canonical_end);
    found.push_back(std::move(block));

    position = end + compact_end.size();
  }

  WipeBlocks(*blocks);
  *blocks = std::move(found);
  return kStatusSuccess;
}

NimboStatus CanonicalizePemBlocks(const std::string& in, std::vector<std::string>* blocks) {
  if (blocks == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (in.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }

  // The working copy is edited in place and never shrunk, so that every byte
  // it ever held is zeroed below.
  std::string work = in;
  auto* const first = work.data();
  auto* last =
      std::remove_if(first, first + work.size(), [](char c) { return c == '\'' || c == '"'; });

  NimboStatus status = kStatusSuccess;
  std::vector<std::string> found;
  if (last == first) {
    status = kStatusInvalidInput;
  } else {
    // The text ends at its first NUL byte.
    last = std::find(first, last, '\0');
    last = std::remove_if(first, last,
                          [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; });
    const std::string_view text(first, static_cast<size_t>(last - first));
    const PemKind* kind = SelectKind(text);
    if (kind == nullptr) {
      status = kStatusUnsupportedOrInvalidPEMFormat;
    } else {
      status = ExtractPemBlocks(text, kind->compact_begin, kind->compact_end, kind->canonical_begin,
                                kind->canonical_end, &found);
    }
  }
  OPENSSL_cleanse(work.data(), work.size());

  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Failed to parse PEM: %s", NimboStatusToString(status));
    TK_TRACE_CLEANUP(status);
    return status;
  }
  WipeBlocks(*blocks);
  *blocks = std::move(found);
  return kStatusSuccess;
}

NimboStatus CanonicalizePem(const std::string& in, std::string& out) {
  if (in.empty()) {
    TK_TRACE_CLEANUP(kStatusUnsupportedOrInvalidPEMFormat);
    return kStatusUnsupportedOrInvalidPEMFormat;
  }
  std::vector<std::string> blocks;
  const NimboStatus status = CanonicalizePemBlocks(in, &blocks);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  size_t total = 0;
  for (const std::string& block : blocks) total += block.size();
  std::string joined;
  joined.reserve(total);
  for (const std::string& block : blocks) joined.append(block);
  WipeBlocks(blocks);
  // `in` may be `out`: it is no longer read past this point.
  OPENSSL_cleanse(out.data(), out.size());
  out = std::move(joined);
  return kStatusSuccess;
}
