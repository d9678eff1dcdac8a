// The Authenticode provider over OpenSSL: see wintrust.h.
#include "winemu/trust/wintrust.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/der_reader.h"

namespace winemu {
namespace {

using Bytes = std::vector<uint8_t>;

// Object identifiers are kept as dotted text because OidText produces that form and the
// comparisons are between strings.
constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kRfc3161TimeStampOid = "1.3.6.1.4.1.311.3.3.1";
// The first instant of 1970 counted in 100-nanosecond ticks from 1601, the offset between the two
// time scales converted below.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// Drops one reference on each certificate as well as the stack itself, so whoever pushes a
// borrowed certificate must raise its count first.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Read and write this under IssuerDirectoryLock. While it is empty, CertGetCertificateChain
// fetches nothing.
std::string& IssuerDirectory() {
  static std::string directory;
  return directory;
}
std::mutex& IssuerDirectoryLock() {
  static std::mutex lock;
  return lock;
}

// Counts the states handed to callers by WTD_STATEACTION_VERIFY and not closed yet; a state that
// WinVerifyTrust drops on return is not counted.
std::atomic<int64_t> g_open_states{0};

// i2d_X509 allocates the buffer, which is copied and freed here. A failed encoding gives an empty
// vector.
Bytes DerOf(X509* certificate) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(certificate, &out);
  if (size <= 0) return {};
  Bytes bytes(out, out + size);
  OPENSSL_free(out);
  return bytes;
}

// The decoder advances its pointer argument, hence the local copy. The result is null when the
// bytes do not start with a certificate; bytes after it are ignored.
X509Ptr X509FromDer(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(size)));
}

// The certificates of a machine system store.
std::vector<X509Ptr> MachineStoreCertificates(const char16_t* name) {
  std::vector<X509Ptr> out;
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, name);
  if (store == nullptr) return out;
  const CERT_CONTEXT* context = nullptr;
  // The enumeration releases the context passed back to it, so the certificate is parsed into its
  // own object before the next step, and running to the null leaves no context to free. Entries
  // that do not parse are left out.
  while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
    X509Ptr certificate = X509FromDer(context->pbCertEncoded, context->cbCertEncoded);
    if (certificate) out.push_back(std::move(certificate));
  }
  CertCloseStore(store, 0);
  return out;
}

std::vector<X509Ptr> CertificatesOfFile(const std::string& path) {
  std::vector<X509Ptr> out;
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return out;
  // The BIO reads straight from bytes without a copy, so bytes has to outlive it.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.emplace_back(certificate);
  }
  BIO_free(bio);
  // DER is tried only when no PEM block was found, and then as a single certificate.
  if (out.empty()) {
    X509Ptr certificate = X509FromDer(bytes.data(), bytes.size());
    if (certificate) out.push_back(std::move(certificate));
  }
  return out;
}

// Earlier times become 0 and fractions of a second are cut: 116444736015000000 gives 1.
time_t FileTimeToUnix(uint64_t file_time) {
  if (file_time < kUnixEpochAsFileTime) return 0;
  return static_cast<time_t>((file_time - kUnixEpochAsFileTime) / 10000000ull);
}

// 0 means no usable time: a null or unreadable value, or one before 1970. The time-stamp readers
// rely on this and treat 0 as an invalid stamp. One second into 1970 gives 116444736010000000.
uint64_t AsnTimeToFileTime(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  const time_t seconds = timegm(&parts);
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 10000000ull + kUnixEpochAsFileTime;
}

// The result of a chain build at a time.
struct ChainResult {
  DWORD code = TRUST_E_FAIL;
  std::vector<Bytes> chain;  // leaf first
  // Stays 0 when OpenSSL accepted the chain. It is kept beside code because a distrusted
  // certificate overwrites code but not this value, and CertGetCertificateChain decides by this
  // one.
  int openssl_error = 0;
  X509Ptr top;  // the last certificate of the (partial) chain
};

// X509_cmp compares whole certificates, so another certificate with the same subject and key does
// not match.
bool IsInStore(const std::vector<X509Ptr>& store, X509* certificate) {
  for (const X509Ptr& entry : store) {
    if (X509_cmp(entry.get(), certificate) == 0) return true;
  }
  return false;
}

// The CERT_E_CHAINING group has a second use: CertGetCertificateChain takes it as the sign that an
// issuer is missing and may be fetched. Moving an error into or out of that group changes when it
// fetches.
DWORD MapChainError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_E_CHAINING;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_INVALID_CA:
      return 0x800B0103;  // CERT_E_ROLE
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return 0x800B0104;  // CERT_E_PATHLENCONST
    default:
      return TRUST_E_FAIL;
  }
}

// Builds and checks the chain of `leaf` to a machine ROOT anchor, with the
// signature's certificates and the machine CA store as intermediates, at
// `at` (unless check_time is false).
ChainResult BuildChain(X509* leaf, STACK_OF(X509) * extra, time_t at, bool check_time) {
  ChainResult result;
  // The stores are read again on every call, so a certificate added between two calls takes part
  // in the second. The rounds of CertGetCertificateChain depend on that.
  const std::vector<X509Ptr> roots = MachineStoreCertificates(u"ROOT");
  const std::vector<X509Ptr> intermediates = MachineStoreCertificates(u"CA");
  const std::vector<X509Ptr> distrusted = MachineStoreCertificates(u"DISALLOWED");
  X509_STORE* store = X509_STORE_new();
  // Only the ROOT certificates enter the store, since its entries are the trust anchors. The
  // signature's own certificates and the CA store go to the untrusted stack, where they can link a
  // chain but not anchor it.
  for (const X509Ptr& root : roots) X509_STORE_add_cert(store, root.get());
  X509Stack untrusted(sk_X509_new_null());
  if (extra != nullptr) {
    for (int i = 0; i < sk_X509_num(extra); ++i) {
      X509* certificate = sk_X509_value(extra, i);
      // The certificate stays owned by the signature, while the stack drops a reference on each
      // entry when it is freed. Without this raise it would be released once too often.
      X509_up_ref(certificate);
      sk_X509_push(untrusted.get(), certificate);
    }
  }
  for (const X509Ptr& intermediate : intermediates) {
    X509_up_ref(intermediate.get());
    sk_X509_push(untrusted.get(), intermediate.get());
  }
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The context borrows the untrusted stack; that is a local of this function and is freed after
  // X509_STORE_CTX_free below.
  X509_STORE_CTX_init(context, store, leaf, untrusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  if (check_time) {
    // Validity periods are judged at the given moment instead of the current time, so a
    // time-stamped signature can be checked as of its stamping.
    X509_VERIFY_PARAM_set_time(param, at);
  } else {
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  }
  const int verified = X509_verify_cert(context);
  // The chain belongs to the context and is partial when verification failed. Whatever the result
  // keeps is therefore encoded, or given its own reference, before the context is freed.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  if (chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      result.chain.push_back(DerOf(sk_X509_value(chain, i)));
    }
    if (sk_X509_num(chain) > 0) {
      X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
      X509_up_ref(top);
      result.top.reset(top);
    }
  }
  // If OpenSSL built no chain, the leaf stands in, so the chain has an entry and top is not null
  // for callers that use them after a failure.
  if (result.chain.empty()) result.chain.push_back(DerOf(leaf));
  if (!result.top) {
    X509_up_ref(leaf);
    result.top.reset(leaf);
  }
  result.code = 0;
  if (verified != 1) {
    result.openssl_error = X509_STORE_CTX_get_error(context);
    result.code = MapChainError(result.openssl_error);
  }
  // An explicitly distrusted certificate anywhere in the chain outranks
  // every other finding.
  for (const Bytes& der : result.chain) {
    X509Ptr certificate = X509FromDer(der.data(), der.size());
    if (certificate && IsInStore(distrusted, certificate.get())) {
      result.code = TRUST_E_EXPLICIT_DISTRUST;
    }
  }
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return result;
}

// ---- The image -------------------------------------------------------------------

struct Image {
  Bytes bytes;
  // This and the next offset are positions in the file, set by ParseImage, of fields that
  // ImageDigest leaves out.
  size_t checksum_offset = 0;
  size_t security_entry_offset = 0;
  size_t table_offset = 0;
  // 0 means that there is no usable certificate table; the offset is then 0 too.
  size_t table_size = 0;
};

// Assembles the value byte by byte, so it needs no alignment and does not depend on the host's
// byte order. The caller must have checked that all four bytes are within b.
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// 0, or the result code for a file that is not a PE image.
DWORD ParseImage(Image& image) {
  const Bytes& b = image.bytes;
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return TRUST_E_SUBJECT_FORM_UNKNOWN;
  const size_t nt = Le32(b, 60);
  // Subtracting after the first test avoids a sum. The 24 bytes are the PE signature and the file
  // header, the 2 more are the magic read below.
  if (nt > b.size() || b.size() - nt < 24 + 2) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (std::memcmp(&b[nt], "PE\0\0", 4) != 0) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  const size_t optional = nt + 24;
  const uint16_t magic = Le16(b, optional);
  size_t count_offset = 0;
  // The magic tells the 32-bit from the 64-bit layout, whose wider fields put the directory count
  // 16 bytes further on.
  if (magic == 0x10B) {
    count_offset = optional + 92;
  } else if (magic == 0x20B) {
    count_offset = optional + 108;
  } else {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  // This bound covers the checksum as well, which lies at optional + 64, ahead of the count in
  // both layouts.
  if (count_offset + 4 > b.size()) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  image.checksum_offset = optional + 64;
  const uint32_t directories = Le32(b, count_offset);
  // Directory entry 4, at 8 bytes an entry, describes the certificate table. In a 32-bit image
  // with its PE header at 128, optional is 152, the checksum is at 216, the count at 244 and this
  // entry at 244 + 4 + 32 = 280.
  image.security_entry_offset = count_offset + 4 + 4 * 8;
  if (directories <= 4 || image.security_entry_offset + 8 > b.size()) {
    image.table_offset = image.table_size = 0;
    return 0;
  }
  // For this directory the address is a file offset, not a virtual address, so it can index bytes
  // directly.
  image.table_offset = Le32(b, image.security_entry_offset);
  image.table_size = Le32(b, image.security_entry_offset + 4);
  // A table that is empty, runs past the end of the file or overlaps the headers counts as absent.
  // The image still parses: VerifyFile then reports no signature, and ImageDigest hashes through
  // to the end of the file.
  if (image.table_offset == 0 || image.table_size == 0 || image.table_offset > b.size() ||
      b.size() - image.table_offset < image.table_size ||
      image.table_offset < image.security_entry_offset + 8) {
    image.table_offset = image.table_size = 0;
  }
  return 0;
}

// The Authenticode digest of the image with `md`.
Bytes ImageDigest(const Image& image, const EVP_MD* md) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, md, nullptr);
  const uint8_t* data = image.bytes.data();
  const size_t end = image.bytes.size();
  // Signing changes the checksum, the table's directory entry and the table itself, so these are
  // left out. With the checksum at 216 and the entry at 280, the hash takes bytes 0 to 215, 220 to
  // 279, and then from 288 up to the table.
  EVP_DigestUpdate(context, data, image.checksum_offset);
  EVP_DigestUpdate(context, data + image.checksum_offset + 4,
                   image.security_entry_offset - image.checksum_offset - 4);
  const size_t after_entry = image.security_entry_offset + 8;
  const size_t table = image.table_size != 0 ? image.table_offset : end;
  if (table > after_entry) EVP_DigestUpdate(context, data + after_entry, table - after_entry);
  if (image.table_size != 0) {
    const size_t tail = image.table_offset + image.table_size;
    // Bytes behind the table are hashed too, so data appended after the signatures changes the
    // digest.
    if (tail < end) EVP_DigestUpdate(context, data + tail, end - tail);
  }
  Bytes digest(EVP_MD_size(md));
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest.data(), &size);
  EVP_MD_CTX_free(context);
  digest.resize(size);
  return digest;
}

// The first PKCS#7 SignedData of the certificate table.
Pkcs7Ptr PrimarySignedData(const Image& image) {
  size_t at = image.table_offset;
  const size_t end = image.table_offset + image.table_size;
  while (at + 8 <= end) {
    const uint32_t length = Le32(image.bytes, at);
    const uint16_t type = Le16(image.bytes, at + 6);
    // The length includes the 8-byte entry header. A smaller one would make length - 8 wrap below,
    // and a zero would keep the loop on the same entry.
    if (length < 8 || length > end - at) break;
    if (type == 2) {  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
      const unsigned char* p = image.bytes.data() + at + 8;
      // The first entry of this type decides: if it does not decode, the result is null and later
      // entries are not tried.
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(length - 8));
      return Pkcs7Ptr(p7);
    }
    // Entries start on 8-byte boundaries: one of length 1001 is followed by the next 1008 bytes
    // on.
    at += (length + 7) & ~size_t{7};
  }
  return nullptr;
}

// Asks for the dotted form even when OpenSSL knows a name, so the text can be compared with the
// constants above. An identifier too long for the buffer gives an empty string, which matches none
// of them.
std::string OidText(const ASN1_OBJECT* object) {
  char text[128];
  const int size = OBJ_obj2txt(text, sizeof text, object, 1);
  if (size <= 0 || size >= static_cast<int>(sizeof text)) return {};
  return text;
}

// The nested signatures of a signer.
std::vector<Pkcs7Ptr> NestedSignatures(PKCS7_SIGNER_INFO* signer) {
  std::vector<Pkcs7Ptr> out;
  STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  // A signer without unsigned attributes has a null stack, whose count is -1, so the loop does not
  // run.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OidText(X509_ATTRIBUTE_get0_object(attribute)) != kNestedSignatureOid) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
      if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
      const unsigned char* p = value->value.sequence->data;
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, value->value.sequence->length);
      // A value that does not decode is left out, so the indexes VerifyFile uses count the decoded
      // signatures.
      if (p7 != nullptr) out.emplace_back(p7);
    }
  }
  return out;
}

// ---- The provider state ----------------------------------------------------------

// One signer (or counter-signer) with the storage its records point into.
struct SignerStorage {
  // The certificates, serial, oids and values own the bytes; the contexts, chain, blobs,
  // attributes, info and record hold pointers into them and into one another. After Link, copying
  // this object or growing one of its vectors would leave those pointers on the old storage, so
  // finish filling it first.
  std::vector<Bytes> certificates;
  std::vector<CERT_CONTEXT> contexts;
  std::vector<CRYPT_PROVIDER_CERT> chain;
  Bytes serial;
  // Index 0 holds the signed attributes and index 1 the unsigned ones. Within an index, the same
  // position in oids, values and blobs describes the same attribute.
  std::vector<std::string> oids[2];
  std::vector<std::vector<Bytes>> values[2];
  std::vector<std::vector<CRYPT_ATTR_BLOB>> blobs[2];
  std::vector<CRYPT_ATTRIBUTE> attributes[2];
  CMSG_SIGNER_INFO info{};
  CRYPT_PROVIDER_SGNR record{};

  void TakeAttributes(int which, STACK_OF(X509_ATTRIBUTE) * list) {
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(list); ++i) {
      X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(list, i);
      oids[which].push_back(OidText(X509_ATTRIBUTE_get0_object(attribute)));
      std::vector<Bytes> encoded;
      for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
        unsigned char* out = nullptr;
        const int size = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, v), &out);
        // A value that fails to encode is dropped, but its attribute stays with a shorter list,
        // which keeps oids and values in step.
        if (size > 0) {
          encoded.emplace_back(out, out + size);
          OPENSSL_free(out);
        }
      }
      values[which].push_back(std::move(encoded));
    }
  }

  // Points the records into the storage; called once it is complete.
  void Link() {
    // Starting from empty lists lets Link run again without doubling the entries.
    contexts.clear();
    chain.clear();
    for (const Bytes& der : certificates) {
      contexts.push_back(
          CERT_CONTEXT{X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), nullptr});
    }
    // A separate pass, because contexts may reallocate while it grows; its elements' addresses
    // hold only once it is complete.
    for (const CERT_CONTEXT& context : contexts) {
      chain.push_back(CRYPT_PROVIDER_CERT{sizeof(CRYPT_PROVIDER_CERT), &context});
    }
    for (int which = 0; which < 2; ++which) {
      blobs[which].clear();
      attributes[which].clear();
      for (const std::vector<Bytes>& list : values[which]) {
        std::vector<CRYPT_ATTR_BLOB> items;
        for (const Bytes& value : list) {
          items.push_back(CRYPT_ATTR_BLOB{static_cast<DWORD>(value.size()), value.data()});
        }
        blobs[which].push_back(std::move(items));
      }
      // Runs when blobs is complete for the same reason. The text pointers lead into the strings
      // in oids, so these must not move afterwards either.
      for (size_t i = 0; i < oids[which].size(); ++i) {
        attributes[which].push_back(CRYPT_ATTRIBUTE{oids[which][i].c_str(),
                                                    static_cast<DWORD>(blobs[which][i].size()),
                                                    blobs[which][i].data()});
      }
    }
    info.dwVersion = 1;
    info.SerialNumber = CRYPT_ATTR_BLOB{static_cast<DWORD>(serial.size()), serial.data()};
    info.AuthAttrs =
        CRYPT_ATTRIBUTES{static_cast<DWORD>(attributes[0].size()), attributes[0].data()};
    info.UnauthAttrs =
        CRYPT_ATTRIBUTES{static_cast<DWORD>(attributes[1].size()), attributes[1].data()};
    record.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
    record.csCertChain = static_cast<DWORD>(chain.size());
    record.pasCertChain = chain.data();
    record.psSigner = &info;
  }
};

constexpr uint64_t kStateMagic = 0x5452555354535441ull;

struct TrustState {
  uint64_t magic = kStateMagic;
  bool has_signer = false;
  bool has_counter_signer = false;
  SignerStorage signer;
  SignerStorage counter_signer;
  CRYPT_PROVIDER_DATA data{};

  // Links both signers and then joins them: the signer's record points at the counter-signer's
  // record in this same object. The object must therefore stay at its address, and WinVerifyTrust
  // passes on the heap pointer rather than a copy.
  void Link() {
    if (has_counter_signer) {
      counter_signer.Link();
      signer.record.csCounterSigners = 1;
      signer.record.pasCounterSigners = &counter_signer.record;
    }
    if (has_signer) signer.Link();
    if (has_counter_signer) {
      signer.record.csCounterSigners = 1;
      signer.record.pasCounterSigners = &counter_signer.record;
    }
    data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
    // Without a signer the count is 0, so WTHelperGetProvSignerFromChain refuses even index 0.
    data.csSigners = has_signer ? 1 : 0;
    data.pasSigners = has_signer ? &signer.record : nullptr;
  }
};

std::mutex& StatesLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_set<const TrustState*>& States() {
  static std::unordered_set<const TrustState*> states;
  return states;
}

// The handle is only compared with the open states, not followed, so a closed or foreign one gives
// null. A state found here lasts until WTD_STATEACTION_CLOSE deletes it.
const TrustState* StateOf(HANDLE handle) {
  std::lock_guard<std::mutex> hold(StatesLock());
  const auto* state = static_cast<const TrustState*>(handle);
  return States().count(state) != 0 ? state : nullptr;
}

// OpenSSL keeps the number with its most significant byte first, CryptoAPI the other way round: 01
// 02 03 becomes 03 02 01.
Bytes SerialLeastSignificantFirst(const ASN1_INTEGER* serial) {
  Bytes bytes(serial->data, serial->data + serial->length);
  return Bytes(bytes.rbegin(), bytes.rend());
}

// The signer's certificate among the signature's certificates.
X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* signer) {
  STACK_OF(X509)* certificates = p7->d.sign->cert;
  if (certificates == nullptr) return nullptr;
  // The returned certificate is borrowed from p7: do not free it, and do not use it after p7 is
  // gone.
  return X509_find_by_issuer_and_serial(certificates, signer->issuer_and_serial->issuer,
                                        signer->issuer_and_serial->serial);
}

Bytes DigestOf(const EVP_MD* md, const uint8_t* data, size_t size) {
  // Sized for the longest digest and then cut to what was written, for instance 20 bytes for SHA-1
  // or 32 for SHA-256, so that comparing two vectors compares lengths too.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data, size, out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// A valid RFC 3161 time-stamp token over the signer's signature: fills the
// counter-signer and returns its time; 0 when absent; UINT64_MAX when
// present but not valid.
uint64_t Rfc3161TimeStamp(PKCS7_SIGNER_INFO* signer, TrustState& state) {
  STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OidText(X509_ATTRIBUTE_get0_object(attribute)) != kRfc3161TimeStampOid) continue;
    // The first attribute of this type settles the result, and only its first value is read.
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) return UINT64_MAX;
    const unsigned char* p = value->value.sequence->data;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
    if (!token || !PKCS7_type_is_signed(token.get())) return UINT64_MAX;
    TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token.get());
    if (info == nullptr) return UINT64_MAX;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
    const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
    const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
    bool valid = md != nullptr;
    if (valid) {
      // The token stamps the hash of the signer's signature value, taken with the algorithm the
      // token itself names. A token made for another signature fails here.
      const Bytes digest = DigestOf(md, signer->enc_digest->data, signer->enc_digest->length);
      valid = static_cast<int>(digest.size()) == expected->length &&
              std::memcmp(digest.data(), expected->data, digest.size()) == 0;
    }
    // The expected hash and the time both lie inside info, so the comparison and this conversion
    // have to come before it is freed.
    const uint64_t time = AsnTimeToFileTime(TS_TST_INFO_get_time(info));
    TS_TST_INFO_free(info);
    if (!valid || time == 0) return UINT64_MAX;
    // PKCS7_NOVERIFY leaves out the certificate chain, not the token's signature. The chain is
    // built separately below, to the machine's roots and as of the time the token states.
    if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
      return UINT64_MAX;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* token_signers = PKCS7_get_signer_info(token.get());
    if (sk_PKCS7_SIGNER_INFO_num(token_signers) < 1) return UINT64_MAX;
    PKCS7_SIGNER_INFO* token_signer = sk_PKCS7_SIGNER_INFO_value(token_signers, 0);
    X509* authority = SignerCertificate(token.get(), token_signer);
    if (authority == nullptr) return UINT64_MAX;
    const ChainResult chain =
        BuildChain(authority, token.get()->d.sign->cert, FileTimeToUnix(time), true);
    if (chain.code != 0) return UINT64_MAX;
    // The state is written past the last check, so a refused token leaves no counter-signer
    // behind.
    state.has_counter_signer = true;
    state.counter_signer.certificates = chain.chain;
    state.counter_signer.serial =
        SerialLeastSignificantFirst(token_signer->issuer_and_serial->serial);
    state.counter_signer.TakeAttributes(0, token_signer->auth_attr);
    state.counter_signer.record.sftVerifyAsOf = time;
    return time;
  }
  return 0;
}

// A valid PKCS#9 counter-signature over the signer's signature, as
// Rfc3161TimeStamp.
uint64_t Pkcs9CounterSignature(PKCS7* p7, PKCS7_SIGNER_INFO* signer, TrustState& state) {
  ASN1_TYPE* value = PKCS7_get_attribute(signer, NID_pkcs9_countersignature);
  if (value == nullptr) return 0;
  if (value->type != V_ASN1_SEQUENCE) return UINT64_MAX;
  const unsigned char* p = value->value.sequence->data;
  PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length);
  if (counter == nullptr) return UINT64_MAX;
  // Presumes failure; the checks below replace it once they have all passed. The single exit frees
  // counter, which owns the time and digest attributes read from it.
  uint64_t result = UINT64_MAX;
  // A counter-signature of this kind is a bare signer record without certificates, so its signer
  // is looked up among those of the enclosing signature.
  X509* authority = SignerCertificate(p7, counter);
  ASN1_TYPE* time_value = PKCS7_get_signed_attribute(counter, NID_pkcs9_signingTime);
  ASN1_OCTET_STRING* digest_value = PKCS7_digest_from_attributes(counter->auth_attr);
  const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
  if (authority != nullptr && time_value != nullptr && digest_value != nullptr && md != nullptr) {
    // Both time types share one string layout, so a single union member serves for either. Another
    // type passes null, which converts to 0 and fails the check below.
    const uint64_t time = AsnTimeToFileTime(time_value->type == V_ASN1_UTCTIME ||
                                                    time_value->type == V_ASN1_GENERALIZEDTIME
                                                ? time_value->value.utctime
                                                : nullptr);
    const Bytes digest = DigestOf(md, signer->enc_digest->data, signer->enc_digest->length);
    bool valid = time != 0 && static_cast<int>(digest.size()) == digest_value->length &&
                 std::memcmp(digest.data(), digest_value->data, digest.size()) == 0;
    if (valid) {
      unsigned char* attributes = nullptr;
      // The signature covers the attributes encoded as a SET, whereas inside the signer record
      // they carry a context tag. This template encodes them with the tag of the SET; the bytes as
      // stored would not verify.
      const int size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      valid =
          size > 0 &&
          EVP_DigestVerifyInit(context, nullptr, md, nullptr, X509_get0_pubkey(authority)) == 1 &&
          EVP_DigestVerify(context, counter->enc_digest->data, counter->enc_digest->length,
                           attributes, size) == 1;
      EVP_MD_CTX_free(context);
      OPENSSL_free(attributes);
    }
    // The authority's chain is judged at the time it attested, like that of a token, so its later
    // expiry does not void the counter-signature.
    if (valid && BuildChain(authority, p7->d.sign->cert, FileTimeToUnix(time), true).code == 0) {
      state.has_counter_signer = true;
      state.counter_signer.certificates = {DerOf(authority)};
      state.counter_signer.serial = SerialLeastSignificantFirst(counter->issuer_and_serial->serial);
      state.counter_signer.TakeAttributes(0, counter->auth_attr);
      state.counter_signer.record.sftVerifyAsOf = time;
      result = time;
    }
  }
  PKCS7_SIGNER_INFO_free(counter);
  return result;
}

// The digest algorithm and digest of an SpcIndirectDataContent.
bool ReadIndirectData(PKCS7* p7, const EVP_MD** md, Bytes* digest, Bytes* content) {
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || OidText(inner->type) != kIndirectDataOid) return false;
  ASN1_TYPE* other = inner->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE) return false;
  const uint8_t* data = other->value.sequence->data;
  const size_t size = static_cast<size_t>(other->value.sequence->length);
  DerReader outer(data, size);
  DerItem sequence;
  if (!outer.Next(sequence) || sequence.tag != 0x30) return false;
  // Just the value, without tag and length: this is the part that the signer's message digest
  // covers, and VerifySignedData hashes it in this form.
  content->assign(sequence.value, sequence.value + sequence.length);
  DerReader fields(sequence.value, sequence.length);
  DerItem attribute, digest_info;
  // The first element is stepped over without a look at its contents. The second is the digest
  // record: an algorithm sequence, then the digest as an octet string.
  if (!fields.Next(attribute) || !fields.Next(digest_info) || digest_info.tag != 0x30) {
    return false;
  }
  DerReader info(digest_info.value, digest_info.length);
  DerItem algorithm, octets;
  if (!info.Next(algorithm) || algorithm.tag != 0x30 || !info.Next(octets) || octets.tag != 0x04) {
    return false;
  }
  DerReader algorithm_fields(algorithm.value, algorithm.length);
  DerItem oid;
  if (!algorithm_fields.Next(oid) || oid.tag != 0x06) return false;
  // d2i_ASN1_OBJECT parses a whole item, so it gets the start with the tag and the total size, not
  // the value.
  const unsigned char* p = oid.start;
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.total));
  if (object == nullptr) return false;
  *md = EVP_get_digestbyobj(object);
  ASN1_OBJECT_free(object);
  digest->assign(octets.value, octets.value + octets.length);
  return *md != nullptr;
}

// Verifies one signature of the image into `state`.
DWORD VerifySignedData(PKCS7* p7, const Image& image, TrustState& state) {
  if (!PKCS7_type_is_signed(p7)) return DIGSIG_E_DECODE;
  const EVP_MD* md = nullptr;
  Bytes expected, content;
  if (!ReadIndirectData(p7, &md, &expected, &content)) return DIGSIG_E_DECODE;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return TRUST_E_NO_SIGNER_CERT;
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  X509* certificate = SignerCertificate(p7, signer);
  if (certificate == nullptr) return TRUST_E_NO_SIGNER_CERT;
  // Filled in before the checks, so a caller can see who signed even if verification fails further
  // down. Until a chain is built, the list holds the signer's certificate alone.
  state.has_signer = true;
  state.signer.certificates = {DerOf(certificate)};
  state.signer.serial = SerialLeastSignificantFirst(signer->issuer_and_serial->serial);
  state.signer.TakeAttributes(0, signer->auth_attr);
  state.signer.TakeAttributes(1, signer->unauth_attr);
  const uint64_t now = GetSystemTimeAsFileTime();
  state.signer.record.sftVerifyAsOf = now;

  // The file is tied to the signature in two steps: its digest must equal the one in the signed
  // content, and the content must then prove to be signed. Either failure gives
  // TRUST_E_BAD_DIGEST.
  if (ImageDigest(image, md) != expected) return TRUST_E_BAD_DIGEST;
  // The signer's signature over its attributes, whose message digest covers
  // the content's value.
  const EVP_MD* signer_md = EVP_get_digestbyobj(signer->digest_alg->algorithm);
  if (signer_md == nullptr) return TRUST_E_BAD_DIGEST;
  BIO* memory = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  BIO* digest = BIO_new(BIO_f_md());
  BIO_set_md(digest, signer_md);
  BIO* chain = BIO_push(digest, memory);
  char buffer[4096];
  // The data read is thrown away; reading is what drives the content through the digest BIO.
  // PKCS7_signatureVerify then finds that BIO in the chain and takes the finished hash from it.
  while (BIO_read(chain, buffer, sizeof buffer) > 0) {
  }
  const int signature = PKCS7_signatureVerify(chain, p7, signer, certificate);
  BIO_free_all(chain);
  if (signature != 1) return TRUST_E_BAD_DIGEST;

  uint64_t time = Rfc3161TimeStamp(signer, state);
  // The older counter-signature is tried only when no token is present. A token that is present
  // but invalid gives UINT64_MAX and ends in TRUST_E_TIME_STAMP without this second attempt.
  if (time == 0) time = Pkcs9CounterSignature(p7, signer, state);
  if (time == UINT64_MAX) return TRUST_E_TIME_STAMP;
  if (time == 0) time = now;
  state.signer.record.sftVerifyAsOf = time;

  // With a valid stamp the chain is checked as of the stamping, so a certificate that expired
  // since then still passes; without one, time is the current time.
  ChainResult result = BuildChain(certificate, p7->d.sign->cert, FileTimeToUnix(time), true);
  state.signer.certificates = result.chain;
  if (result.code != 0) return result.code;
  const uint32_t usage = X509_get_extended_key_usage(certificate);
  // UINT32_MAX means that the certificate has no extended key usage extension, which restricts
  // nothing. If it has one, code signing must be listed.
  if (usage != UINT32_MAX && (usage & XKU_CODE_SIGN) == 0) return CERT_E_WRONG_USAGE;
  return 0;
}

DWORD VerifyFile(const char16_t* path, WINTRUST_SIGNATURE_SETTINGS* settings, TrustState& state) {
  std::string linux_path;
  if (path == nullptr || !DosPathToLinux(path, &linux_path)) return CRYPT_E_FILE_ERROR;
  Image image;
  {
    std::ifstream in(linux_path, std::ios::binary);
    if (!in) return CRYPT_E_FILE_ERROR;
    // Only a file that starts as a PE image does is read whole.
    char magic[2] = {};
    // A file shorter than two bytes fails the read and also counts as unsigned, not as a file
    // error.
    if (!in.read(magic, sizeof magic) || magic[0] != 'M' || magic[1] != 'Z') {
      return TRUST_E_NOSIGNATURE;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return CRYPT_E_FILE_ERROR;
    image.bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(image.bytes.data()), size)) {
      // Shortened meanwhile: what could be read is what is verified.
      image.bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
  }
  // A file that is no PE image cannot carry an embedded signature.
  if (ParseImage(image) != 0) return TRUST_E_NOSIGNATURE;
  if (image.table_size == 0) return TRUST_E_NOSIGNATURE;
  Pkcs7Ptr primary = PrimarySignedData(image);
  if (!primary) return TRUST_E_NOSIGNATURE;
  if (!PKCS7_type_is_signed(primary.get())) return DIGSIG_E_DECODE;
  std::vector<Pkcs7Ptr> nested;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(primary.get());
  // Nested signatures hang on the first signer of the primary one, the same signer that
  // VerifySignedData checks.
  if (sk_PKCS7_SIGNER_INFO_num(signers) > 0) {
    nested = NestedSignatures(sk_PKCS7_SIGNER_INFO_value(signers, 0));
  }
  DWORD index = 0;
  if (settings != nullptr) {
    if ((settings->dwFlags & WSS_VERIFY_SPECIFIC) != 0) index = settings->dwIndex;
    if ((settings->dwFlags & WSS_GET_SECONDARY_SIG_COUNT) != 0) {
      settings->cSecondarySigs = static_cast<DWORD>(nested.size());
    }
    // Reported before the range check, so the caller gets the requested index back even when no
    // such signature exists.
    settings->dwVerifiedSigIndex = index;
  }
  // Index 0 is the primary signature and n is nested[n - 1]: with two nested ones, 0 to 2 are
  // valid and 3 gives TRUST_E_NOSIGNATURE.
  if (index > nested.size()) return TRUST_E_NOSIGNATURE;
  PKCS7* chosen = index == 0 ? primary.get() : nested[index - 1].get();
  return VerifySignedData(chosen, image, state);
}

// ---- Catalogs --------------------------------------------------------------------

constexpr const char* kTrustListOid = "1.3.6.1.4.1.311.10.1";
// Two different marks let KnownContext tell an administrator context from a catalog context, since
// both kinds share one set of live pointers.
constexpr uint64_t kAdminMagic = 0x43415441444D494Eull;
constexpr uint64_t kCatalogMagic = 0x434154494E464F21ull;

// The hash a subject identifier stands for: its bytes, or the bytes of the
// UTF-16LE hexadecimal tag it holds.
Bytes MemberHash(const uint8_t* data, size_t size) {
  // Two digits of two bytes each stand for one hash byte, hence the multiple of 4. The bytes 34 00
  // 46 00 spell "4F" and give 0x4F, so the 80 bytes of a SHA-1 tag give 20. A raw 20-byte hash
  // also gets in here, but falls back to its own bytes at the first pair that is no hexadecimal
  // digit.
  if (size >= 4 && size % 4 == 0) {
    Bytes decoded;
    bool hex = true;
    auto digit = [](uint8_t c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    for (size_t i = 0; i + 3 < size && hex; i += 4) {
      const int high = data[i + 1] == 0 ? digit(data[i]) : -1;
      const int low = data[i + 3] == 0 ? digit(data[i + 2]) : -1;
      if (high < 0 || low < 0) {
        hex = false;
      } else {
        decoded.push_back(static_cast<uint8_t>(high * 16 + low));
      }
    }
    if (hex) return decoded;
  }
  return Bytes(data, data + size);
}

// The member hashes of a catalog's trust list.
std::vector<Bytes> CatalogMembers(PKCS7* p7) {
  std::vector<Bytes> members;
  if (!PKCS7_type_is_signed(p7)) return members;
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || OidText(inner->type) != kTrustListOid || inner->d.other == nullptr) {
    return members;
  }
  ASN1_TYPE* other = inner->d.other;
  if (other->type != V_ASN1_OCTET_STRING && other->type != V_ASN1_SEQUENCE) return members;
  // The generic string member gives access to the bytes of both types accepted above. The reader
  // then expects the list's own sequence tag at their start.
  DerReader outer(other->value.asn1_string->data,
                  static_cast<size_t>(other->value.asn1_string->length));
  DerItem list;
  if (!outer.Next(list) || list.tag != 0x30) return members;
  // SubjectUsage, [identifier], [sequence number], thisUpdate, [nextUpdate],
  // subjectAlgorithm, trustedSubjects: the subjects are the second
  // sequence after the usage.
  DerReader fields(list.value, list.length);
  DerItem field;
  bool usage = true;
  int sequences = 0;
  while (fields.Next(field)) {
    // The usage is itself a sequence and would upset the count below, so the first field is
    // skipped whatever its tag.
    if (usage) {
      usage = false;
      continue;
    }
    // The optional fields and the times carry other tags and do not count. The first sequence is
    // the algorithm, the second the subjects.
    if (field.tag != 0x30 || ++sequences != 2) continue;
    DerReader subjects(field.value, field.length);
    DerItem subject;
    while (subjects.Next(subject)) {
      DerReader parts(subject.value, subject.length);
      DerItem identifier;
      // The identifier is the first item of a subject. A subject of another shape is passed over
      // and the rest are still read.
      if (subject.tag == 0x30 && parts.Next(identifier) && identifier.tag == 0x04) {
        members.push_back(MemberHash(identifier.value, identifier.length));
      }
    }
    break;
  }
  return members;
}

// Null stands both for a file that cannot be opened and for bytes that do not decode.
// VerifyCatalogMember tests for existence first to report these apart.
Pkcs7Ptr ReadPkcs7File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned char* p = bytes.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
}

// The state shared by the catalog functions. The lock guards the index as well as the set of live
// contexts, of both kinds, so a lookup and the release of a context cannot overlap.
struct CatalogIndex {
  std::mutex lock;
  bool built = false;
  std::string directory;
  // In file-name order: the catalog's Linux path and its members.
  std::vector<std::pair<std::string, std::vector<Bytes>>> catalogs;
  std::unordered_set<const void*> contexts;
};

CatalogIndex& Catalogs() {
  static CatalogIndex index;
  return index;
}

std::atomic<int64_t> g_open_catalog_contexts{0};

struct AdminContext {
  // Has to stay the first member, here and in CatalogContext: KnownContext reads it through a bare
  // pointer before it knows which of the two types it has.
  uint64_t magic = kAdminMagic;
  const EVP_MD* md = nullptr;
};

struct CatalogContext {
  uint64_t magic = kCatalogMagic;
  // The catalog's place in the index, from which the next enumeration goes on. The path beside it
  // is a copy, so it remains readable if the index is rebuilt.
  size_t position = 0;
  std::string linux_path;
};

// Indexes the catalog directory when it has not been, or has changed;
// the caller holds the lock.
void IndexLocked(CatalogIndex& index) {
  const std::string directory = CatalogDirectory();
  // The check is on the directory's path, not its contents: a catalog file added later is not seen
  // until ReindexCatalogsForTesting clears built or the sandbox root changes.
  if (index.built && index.directory == directory) return;
  index.catalogs.clear();
  index.directory = directory;
  index.built = true;
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty listing instead of an
  // exception, and the index is then built with no catalogs.
  for (const auto& file : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = file.path().filename().string();
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".cat") == 0) {
      files.push_back(file.path().string());
    }
  }
  // Directory listings come in no fixed order; sorting makes the order of enumeration repeatable.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    Pkcs7Ptr p7 = ReadPkcs7File(file);
    // Files that do not decode are left out. One that decodes but is no trust list stays in, with
    // no members, and so matches no hash.
    if (p7) index.catalogs.emplace_back(file, CatalogMembers(p7.get()));
  }
}

bool KnownContext(CatalogIndex& index, const void* context, uint64_t magic) {
  // Membership is tested first, so a pointer that is not in the set is never followed. The caller
  // must hold the lock.
  return context != nullptr && index.contexts.count(context) != 0 &&
         *static_cast<const uint64_t*>(context) == magic;
}

// Verifies a catalog member into `state`.
DWORD VerifyCatalogMember(const WINTRUST_CATALOG_INFO& info, TrustState& state) {
  std::string linux_path;
  if (info.pcwszCatalogFilePath == nullptr ||
      !DosPathToLinux(info.pcwszCatalogFilePath, &linux_path)) {
    return CRYPT_E_FILE_ERROR;
  }
  if (!std::filesystem::exists(linux_path)) return CRYPT_E_FILE_ERROR;
  Pkcs7Ptr p7 = ReadPkcs7File(linux_path);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return DIGSIG_E_DECODE;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return TRUST_E_NO_SIGNER_CERT;
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  X509* certificate = SignerCertificate(p7.get(), signer);
  if (certificate == nullptr) return TRUST_E_NO_SIGNER_CERT;
  state.has_signer = true;
  state.signer.certificates = {DerOf(certificate)};
  state.signer.serial = SerialLeastSignificantFirst(signer->issuer_and_serial->serial);
  state.signer.TakeAttributes(0, signer->auth_attr);
  state.signer.TakeAttributes(1, signer->unauth_attr);
  const uint64_t now = GetSystemTimeAsFileTime();
  state.signer.record.sftVerifyAsOf = now;
  // Checks the catalog's own signature but not the chain, which BuildChain checks below once the
  // time to judge it by is known.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
    return TRUST_E_BAD_DIGEST;
  }
  // The hash is the one the caller worked out; the member file itself is not opened here. A null
  // pointer gives an empty hash, which is refused below.
  const Bytes hash(info.pbCalculatedFileHash,
                   info.pbCalculatedFileHash == nullptr
                       ? info.pbCalculatedFileHash
                       : info.pbCalculatedFileHash + info.cbCalculatedFileHash);
  bool member = false;
  for (const Bytes& listed : CatalogMembers(p7.get())) member = member || listed == hash;
  // The test for an empty hash is needed beside the lookup, because a catalog entry with an empty
  // identifier would otherwise match it.
  if (!member || hash.empty()) return TRUST_E_NOSIGNATURE;
  // From here on the steps are those of VerifySignedData: stamp, then chain at that time, then key
  // usage. A change to one of the two probably belongs in the other.
  uint64_t time = Rfc3161TimeStamp(signer, state);
  if (time == 0) time = Pkcs9CounterSignature(p7.get(), signer, state);
  if (time == UINT64_MAX) return TRUST_E_TIME_STAMP;
  if (time == 0) time = now;
  state.signer.record.sftVerifyAsOf = time;
  ChainResult result = BuildChain(certificate, p7->d.sign->cert, FileTimeToUnix(time), true);
  state.signer.certificates = result.chain;
  if (result.code != 0) return result.code;
  const uint32_t usage = X509_get_extended_key_usage(certificate);
  if (usage != UINT32_MAX && (usage & XKU_CODE_SIGN) == 0) return CERT_E_WRONG_USAGE;
  return 0;
}

}  // namespace

int32_t WinVerifyTrust(HANDLE, const TrustGuid* action, WINTRUST_DATA* data) {
  if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) {
    return static_cast<int32_t>(TRUST_E_ACTION_UNKNOWN);
  }
  if (data == nullptr || data->cbStruct < sizeof(WINTRUST_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  }
  if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
    auto* state = static_cast<TrustState*>(data->hWVTStateData);
    bool known = false;
    {
      std::lock_guard<std::mutex> hold(StatesLock());
      // Erasing under the lock lets exactly one caller find the state, so two closes of the same
      // handle cannot both delete it. An unknown handle is ignored, and closing reports success
      // either way.
      known = state != nullptr && States().erase(state) != 0;
    }
    if (known) {
      delete state;
      g_open_states.fetch_sub(1);
    }
    data->hWVTStateData = nullptr;
    return 0;
  }
  auto state = std::make_unique<TrustState>();
  DWORD code = 0;
  if (data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile != nullptr) {
    code = VerifyFile(data->pFile->pcwszFilePath, data->pSignatureSettings, *state);
  } else if (data->dwUnionChoice == WTD_CHOICE_CATALOG && data->pCatalog != nullptr) {
    code = VerifyCatalogMember(*data->pCatalog, *state);
  } else {
    code = TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  // Linked after verification has filled the storage, and on failure as well, so the helper
  // functions can show the signer of a rejected file.
  state->Link();
  state->data.dwFinalError = code;
  if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
    // The state is kept whatever the result code, so a caller that asked for
    // WTD_STATEACTION_VERIFY has to close it after a failure too. With another action the unique
    // pointer frees it on return.
    TrustState* kept = state.release();
    {
      std::lock_guard<std::mutex> hold(StatesLock());
      States().insert(kept);
    }
    g_open_states.fetch_add(1);
    data->hWVTStateData = kept;
  }
  return static_cast<int32_t>(code);
}

const CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE handle) {
  const TrustState* state = StateOf(handle);
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The record lies inside the state and becomes invalid when the handle is closed.
  return &state->data;
}

const CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(const CRYPT_PROVIDER_DATA* data,
                                                          DWORD signer_index, bool counter_signer,
                                                          DWORD counter_index) {
  if (data == nullptr || signer_index >= data->csSigners) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The counter-signer is looked up within the chosen signer; counter_index is not examined unless
  // counter_signer is set.
  const CRYPT_PROVIDER_SGNR* signer = &data->pasSigners[signer_index];
  if (!counter_signer) return signer;
  if (counter_index >= signer->csCounterSigners) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &signer->pasCounterSigners[counter_index];
}

const CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(const CRYPT_PROVIDER_SGNR* signer,
                                                        DWORD index) {
  if (signer == nullptr || index >= signer->csCertChain) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &signer->pasCertChain[index];
}

DWORD CertGetNameStringW(const CERT_CONTEXT* certificate, DWORD type, DWORD flags, const void*,
                         char16_t* name, DWORD chars) {
  std::u16string text;
  if (certificate != nullptr && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
    X509Ptr parsed = X509FromDer(certificate->pbCertEncoded, certificate->cbCertEncoded);
    if (parsed) {
      X509_NAME* subject = (flags & CERT_NAME_ISSUER_FLAG) != 0
                               ? X509_get_issuer_name(parsed.get())
                               : X509_get_subject_name(parsed.get());
      // The first of these attributes that is present and converts to UTF-8 supplies the name: an
      // organization is used when there is no common name. If none is found the text stays empty.
      for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName,
                      NID_pkcs9_emailAddress}) {
        const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (at < 0) continue;
        unsigned char* utf8 = nullptr;
        const int size =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (size >= 0) {
          text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), size));
          OPENSSL_free(utf8);
          break;
        }
      }
    }
  }
  // Counts the terminator, so an empty name needs 1. An unreadable certificate and an unsupported
  // type give that same result, without an error code.
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (name == nullptr || chars == 0) return needed;
  // A short buffer gets a cut but terminated name: for 10 characters and room for 5, 4 are copied
  // and 5 is returned.
  const DWORD copied = std::min<DWORD>(needed - 1, chars - 1);
  std::memcpy(name, text.data(), copied * sizeof(char16_t));
  name[copied] = u'\0';
  return copied + 1;
}

bool CryptHashCertificate(uintptr_t, DWORD algorithm, DWORD, const uint8_t* encoded,
                          DWORD encoded_size, uint8_t* hash, DWORD* size) {
  const EVP_MD* md = algorithm == CALG_SHA_256 ? EVP_sha256()
                     : algorithm == CALG_SHA1  ? EVP_sha1()
                                               : nullptr;
  if (md == nullptr) {
    SetLastError(NTE_BAD_ALGID);
    return false;
  }
  if (size == nullptr || (encoded == nullptr && encoded_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD needed = static_cast<DWORD>(EVP_MD_size(md));
  // A null buffer is a question for the size and succeeds; a buffer that is too small fails. Both
  // store the needed size, 20 or 32 bytes.
  if (hash == nullptr || *size < needed) {
    const bool asked = hash == nullptr;
    *size = needed;
    if (asked) return true;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  const Bytes digest = DigestOf(md, encoded, encoded_size);
  std::memcpy(hash, digest.data(), digest.size());
  *size = needed;
  return true;
}

bool CertGetSerialNumber(const CERT_CONTEXT* certificate, std::vector<uint8_t>* serial) {
  if (certificate == nullptr || serial == nullptr) return false;
  X509Ptr parsed = X509FromDer(certificate->pbCertEncoded, certificate->cbCertEncoded);
  if (!parsed) return false;
  *serial = SerialLeastSignificantFirst(X509_get0_serialNumber(parsed.get()));
  return true;
}

bool CertGetCertificateChain(const CERT_CONTEXT* certificate) {
  if (certificate == nullptr) return false;
  X509Ptr leaf = X509FromDer(certificate->pbCertEncoded, certificate->cbCertEncoded);
  if (!leaf) return false;
  std::string directory;
  {
    // Copied so that the lock is not held during the chain builds and file reads below.
    std::lock_guard<std::mutex> hold(IssuerDirectoryLock());
    directory = IssuerDirectory();
  }
  // Each round can add one missing issuer. If a leaf's issuer A and A's issuer B are both found
  // only in the directory, round one fetches A, round two B, and round three reaches the root. The
  // limit bounds how many are fetched.
  for (int step = 0; step < 8; ++step) {
    // Without a time check, an expired certificate does not fail the chain here, unlike in
    // WinVerifyTrust.
    ChainResult result = BuildChain(leaf.get(), nullptr, 0, false);
    if (result.code == 0) return true;
    // Only a missing issuer is worth another round; an untrusted root, for instance, ends the
    // search at once.
    if (MapChainError(result.openssl_error) != CERT_E_CHAINING || directory.empty()) return false;
    // Fetch the issuer of the chain's top from the issuer directory.
    bool fetched = false;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(directory, ec)) {
      for (X509Ptr& candidate : CertificatesOfFile(file.path().string())) {
        // The candidate must have issued the chain's top, the last certificate that was found, not
        // the leaf.
        if (X509_check_issued(candidate.get(), result.top.get()) != X509_V_OK) continue;
        const Bytes der = DerOf(candidate.get());
        const Bytes id = DigestOf(EVP_sha1(), der.data(), der.size());
        static const char kHex[] = "0123456789abcdef";
        // Named after the certificate's SHA-1, so the same certificate gets the same file name
        // each time.
        std::string name = "fetched-";
        for (uint8_t b : id) {
          name += kHex[b >> 4];
          name += kHex[b & 15];
        }
        // Added to the CA store, which BuildChain uses for linking only: a fetched self-signed
        // certificate does not become an anchor. It stays in the store after this call and serves
        // later chains too.
        if (AddCertificateToSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", der,
                                        name + ".pem")) {
          fetched = true;
        }
        break;
      }
      if (fetched) break;
    }
    if (!fetched) return false;
  }
  return false;
}

void SetIssuerDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> hold(IssuerDirectoryLock());
  IssuerDirectory() = directory;
}

int64_t OpenTrustStatesForTesting() { return g_open_states.load(); }

std::string CatalogDirectory() {
  return SandboxRoot() + "/Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
}

void ReindexCatalogsForTesting() {
  CatalogIndex& index = Catalogs();
  std::lock_guard<std::mutex> hold(index.lock);
  // Clearing the flag is what forces the rebuild, since the directory's path is usually unchanged.
  index.built = false;
  IndexLocked(index);
}

int64_t OpenCatalogContextsForTesting() { return g_open_catalog_contexts.load(); }

bool CryptCATAdminAcquireContext2(HCATADMIN* admin, const TrustGuid*,
                                  const char16_t* hash_algorithm, const void*, DWORD) {
  if (admin == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const EVP_MD* md = nullptr;
  // The names are compared exactly, so "sha256" in lower case is refused.
  const std::u16string algorithm = hash_algorithm != nullptr ? hash_algorithm : u"SHA1";
  if (algorithm == u"SHA1") {
    md = EVP_sha1();
  } else if (algorithm == u"SHA256") {
    md = EVP_sha256();
  } else {
    SetLastError(NTE_BAD_ALGID);
    return false;
  }
  auto* context = new AdminContext;
  context->md = md;
  CatalogIndex& index = Catalogs();
  {
    // One hold of the lock covers both the indexing and the registration. Until it is in the set,
    // the other functions do not accept the context.
    std::lock_guard<std::mutex> hold(index.lock);
    IndexLocked(index);
    index.contexts.insert(context);
  }
  g_open_catalog_contexts.fetch_add(1);
  *admin = context;
  return true;
}

bool CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* size, uint8_t* hash,
                                          DWORD) {
  CatalogIndex& index = Catalogs();
  const EVP_MD* md = nullptr;
  {
    std::lock_guard<std::mutex> hold(index.lock);
    // Only the algorithm is taken out under the lock, so a long file read does not block other
    // callers.
    if (KnownContext(index, admin, kAdminMagic)) md = static_cast<AdminContext*>(admin)->md;
  }
  if (md == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD needed = static_cast<DWORD>(EVP_MD_size(md));
  // Decided before the file is touched: asking for the size neither reads the file nor moves its
  // position.
  if (hash == nullptr || *size < needed) {
    const bool asked = hash == nullptr;
    *size = needed;
    if (asked) return true;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  Image image;
  // The handle's position is moved to the start and, after a full read, left at the end of the
  // file; a caller that needs its old position has to restore it.
  if (!SetFilePointerEx(file, 0, nullptr, FILE_BEGIN)) return false;
  // The whole file is held once: without its size the image would be
  // copied at each doubling, and hold twice its size at the last.
  int64_t length = 0;
  // The size is just a hint for the reservation. If it cannot be had, the loop below still reads
  // to the end.
  if (GetFileSizeEx(file, &length) && length > 0) {
    image.bytes.reserve(static_cast<size_t>(length));
  }
  uint8_t buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) return false;
    if (read == 0) break;
    image.bytes.insert(image.bytes.end(), buffer, buffer + read);
  }
  const Bytes digest = ParseImage(image) == 0
                           ? ImageDigest(image, md)
                           : DigestOf(md, image.bytes.data(), image.bytes.size());
  std::memcpy(hash, digest.data(), digest.size());
  *size = needed;
  return true;
}

HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const uint8_t* hash, DWORD size, DWORD,
                                          HCATINFO* previous) {
  CatalogIndex& index = Catalogs();
  std::lock_guard<std::mutex> hold(index.lock);
  // Tested before previous is looked at, so a call with a bad administrator leaves the previous
  // context open.
  if (!KnownContext(index, admin, kAdminMagic) || (hash == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t start = 0;
  // A known previous context is used up even if no further catalog is found; the caller must not
  // release it again. An unknown one is left alone and the search starts at the first catalog.
  if (previous != nullptr && KnownContext(index, *previous, kCatalogMagic)) {
    auto* before = static_cast<CatalogContext*>(*previous);
    start = before->position + 1;
    index.contexts.erase(before);
    delete before;
    g_open_catalog_contexts.fetch_sub(1);
    *previous = nullptr;
  }
  const Bytes wanted(hash, hash + size);
  for (size_t i = start; i < index.catalogs.size(); ++i) {
    for (const Bytes& member : index.catalogs[i].second) {
      if (member != wanted) continue;
      auto* context = new CatalogContext;
      context->position = i;
      context->linux_path = index.catalogs[i].first;
      index.contexts.insert(context);
      g_open_catalog_contexts.fetch_add(1);
      // Returns at the first match in a catalog and later resumes one position on, so a catalog
      // that lists the hash twice is still returned once.
      return context;
    }
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

bool CryptCATCatalogInfoFromContext(HCATINFO info, CATALOG_INFO* out, DWORD) {
  std::string linux_path;
  {
    CatalogIndex& index = Catalogs();
    std::lock_guard<std::mutex> hold(index.lock);
    if (KnownContext(index, info, kCatalogMagic))
      linux_path = static_cast<CatalogContext*>(info)->linux_path;
  }
  // An empty path doubles as the sign of an unknown context, as the copy above is skipped for one.
  if (linux_path.empty() || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const WString dos = DrivePathOfLinuxPath(linux_path);
  // The comparison keeps one unit free for the terminator: with 260 units, 259 characters fit.
  if (dos.size() >= std::size(out->wszCatalogFile)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(out->wszCatalogFile, dos.data(), dos.size() * sizeof(char16_t));
  out->wszCatalogFile[dos.size()] = u'\0';
  return true;
}

bool CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO info, DWORD) {
  CatalogIndex& index = Catalogs();
  std::lock_guard<std::mutex> hold(index.lock);
  // The administrator must still be live, so release the catalog contexts before it. Releasing the
  // administrator does not release them, and they would stay counted as open.
  if (!KnownContext(index, admin, kAdminMagic) || !KnownContext(index, info, kCatalogMagic)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  index.contexts.erase(info);
  delete static_cast<CatalogContext*>(info);
  g_open_catalog_contexts.fetch_sub(1);
  return true;
}

bool CryptCATAdminReleaseContext(HCATADMIN admin, DWORD) {
  CatalogIndex& index = Catalogs();
  std::lock_guard<std::mutex> hold(index.lock);
  if (!KnownContext(index, admin, kAdminMagic)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Leaves the set before it is deleted, both under the lock, so another thread finds either a
  // whole context or none.
  index.contexts.erase(admin);
  delete static_cast<AdminContext*>(admin);
  g_open_catalog_contexts.fetch_sub(1);
  return true;
}

}  // namespace winemu
