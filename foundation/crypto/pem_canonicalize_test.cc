#include "foundation/crypto/pem_canonicalize.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "winemu/base/format.h"

namespace {

// Debug lines logged while a test runs.
std::vector<std::string>& DebugLines() {
  static std::vector<std::string> lines;
  return lines;
}
void DebugSink(unsigned level, const char*, unsigned, const char* format, va_list args) {
  if (level == kLogDebug) DebugLines().push_back(winemu::FormatV(format, args));
}
bool LoggedContaining(const std::string& text) {
  for (const std::string& line : DebugLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class CanonicalizePemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugLines().clear();
    Logging::AddSink(kLogDebug, DebugSink);
  }
  void TearDown() override { (void)Logging::RemoveSink(DebugSink, 0); }
};

// A body of `length` base64-looking characters that differ along the body.
std::string Body(size_t length, char salt = 'A') {
  std::string body;
  for (size_t i = 0; i < length; ++i) body.push_back(static_cast<char>(salt + i % 26));
  return body;
}

// The strict form of one block, built independently of the code under test.
std::string Strict(const std::string& label, const std::string& body) {
  std::string text = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END " + label + "-----\n";
}

// The block as it may arrive: line breaks turned into blanks, or lost.
std::string Flattened(const std::string& label, const std::string& body, const char* sep) {
  std::string text = "-----BEGIN " + label + "-----" + sep;
  for (size_t i = 0; i < body.size(); i += 76) text += body.substr(i, 76) + sep;
  return text + "-----END " + label + "-----";
}

const std::string kCertBody = Body(300);
const std::string kKeyBody = Body(130, 'a');

struct Case {
  const char* name;
  std::string input;
  NimboStatus status;
  std::vector<std::string> blocks;  // expected on success
};

TEST_F(CanonicalizePemTest, TableOfInputs) {
  const std::vector<Case> cases = {
      {"blanks for breaks, in double quotes",
       "\"" + Flattened("CERTIFICATE", kCertBody, " ") + "\"",
       kStatusSuccess,
       {Strict("CERTIFICATE", kCertBody)}},
      {"line breaks lost entirely, CRLF and tabs",
       Flattened("PUBLIC KEY", kKeyBody, "") + "\r\n\t",
       kStatusSuccess,
       {Strict("PUBLIC KEY", kKeyBody)}},
      {"single quotes inside the body are dropped",
       "'" + Flattened("PUBLIC KEY", "AB'CD", "\n") + "'",
       kStatusSuccess,
       {Strict("PUBLIC KEY", "ABCD")}},
      {"two certificates after a bag-attributes header, in input order",
       "Bag Attributes\n friendlyName: x\n" + Strict("CERTIFICATE", kCertBody) + "between\n" +
           Strict("CERTIFICATE", kKeyBody) + "trailer",
       kStatusSuccess,
       {Strict("CERTIFICATE", kCertBody), Strict("CERTIFICATE", kKeyBody)}},
      {"certificate and private key give only the certificate",
       Strict("PRIVATE KEY", kKeyBody) + Strict("CERTIFICATE", kCertBody),
       kStatusSuccess,
       {Strict("CERTIFICATE", kCertBody)}},
      {"certificate is tried before an earlier RSA key",
       Strict("RSA PRIVATE KEY", kKeyBody) + Strict("CERTIFICATE", kCertBody),
       kStatusSuccess,
       {Strict("CERTIFICATE", kCertBody)}},
      {"RSA private key found after leading text",
       "junk" + Strict("RSA PRIVATE KEY", kKeyBody),
       kStatusSuccess,
       {Strict("RSA PRIVATE KEY", kKeyBody)}},
      {"EC private key found after leading text",
       "junk" + Strict("EC PRIVATE KEY", kKeyBody),
       kStatusSuccess,
       {Strict("EC PRIVATE KEY", kKeyBody)}},
      {"PKCS#8 private key at the start",
       Strict("PRIVATE KEY", kKeyBody),
       kStatusSuccess,
       {Strict("PRIVATE KEY", kKeyBody)}},
      {"encrypted private key at the start",
       Strict("ENCRYPTED PRIVATE KEY", kKeyBody),
       kStatusSuccess,
       {Strict("ENCRYPTED PRIVATE KEY", kKeyBody)}},
      {"certificate with leading garbage is accepted",
       "garbage" + Strict("CERTIFICATE", kCertBody),
       kStatusSuccess,
       {Strict("CERTIFICATE", kCertBody)}},
      {"body of exactly 64 characters is one line",
       Strict("CERTIFICATE", Body(64)),
       kStatusSuccess,
       {"-----BEGIN CERTIFICATE-----\n" + Body(64) + "\n-----END CERTIFICATE-----\n"}},
      {"body of 65 characters is two lines, the second of one character",
       Strict("CERTIFICATE", Body(65)),
       kStatusSuccess,
       {"-----BEGIN CERTIFICATE-----\n" + Body(64) + "\n" + Body(65).substr(64) +
        "\n-----END CERTIFICATE-----\n"}},
      {"empty body is begin line then end line",
       "-----BEGIN CERTIFICATE----------END CERTIFICATE-----",
       kStatusSuccess,
       {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"}},
      {"other control characters and high bytes stay",
       Flattened("CERTIFICATE", "AB\vC\xC3\xA9", " "),
       kStatusSuccess,
       {Strict("CERTIFICATE", "AB\vC\xC3\xA9")}},
      {"public key with leading garbage",
       "x" + Strict("PUBLIC KEY", kKeyBody),
       kStatusUnsupportedOrInvalidPEMFormat,
       {}},
      {"PKCS#8 key with leading garbage",
       "x" + Strict("PRIVATE KEY", kKeyBody),
       kStatusUnsupportedOrInvalidPEMFormat,
       {}},
      {"unsupported label",
       Strict("RSA PUBLIC KEY", kKeyBody),
       kStatusUnsupportedOrInvalidPEMFormat,
       {}},
      {"blanks and newlines only", " \n \r\n\t ", kStatusUnsupportedOrInvalidPEMFormat, {}},
      {"quotes only", "\"''\"", kStatusInvalidInput, {}},
      {"begin marker without end",
       "-----BEGIN CERTIFICATE-----\n" + kCertBody,
       kStatusInvalidParameter,
       {}},
      {"second block without end",
       Strict("CERTIFICATE", kCertBody) + "-----BEGIN CERTIFICATE-----\nAAAA",
       kStatusInvalidParameter,
       {}},
      {"text ends at its first NUL byte",
       [] {
         const char text[] = "-----BEGIN CERTIFICATE-----\nAAAA\0\n-----END CERTIFICATE-----\n";
         return std::string(text, sizeof(text) - 1);
       }(),
       kStatusInvalidParameter,
       {}},
      {"leading NUL leaves nothing",
       std::string("\0", 1) + Strict("CERTIFICATE", kCertBody),
       kStatusUnsupportedOrInvalidPEMFormat,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLines().clear();
    std::vector<std::string> blocks = {"previous"};
    ASSERT_EQ(CanonicalizePemBlocks(c.input, &blocks), c.status);
    std::string joined = "previous";
    ASSERT_EQ(CanonicalizePem(c.input, joined), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(blocks, c.blocks);
      std::string expected;
      for (const std::string& block : c.blocks) expected += block;
      EXPECT_EQ(joined, expected);
      EXPECT_TRUE(DebugLines().empty());
    } else {
      EXPECT_EQ(blocks, std::vector<std::string>{"previous"});
      EXPECT_EQ(joined, "previous");
      EXPECT_TRUE(
          LoggedContaining(std::string("Failed to parse PEM: ") + NimboStatusToString(c.status)));
    }
  }
}

TEST_F(CanonicalizePemTest, EmptyInputGivesDifferentStatusesWithoutDebugLine) {
  std::string out = "kept";
  EXPECT_EQ(CanonicalizePem("", out), kStatusUnsupportedOrInvalidPEMFormat);
  EXPECT_EQ(out, "kept");
  std::vector<std::string> blocks = {"kept"};
  EXPECT_EQ(CanonicalizePemBlocks("", &blocks), kStatusInvalidInput);
  EXPECT_EQ(blocks, std::vector<std::string>{"kept"});
  EXPECT_EQ(CanonicalizePemBlocks(Strict("CERTIFICATE", "AA"), nullptr), kStatusInvalidParameter);
  EXPECT_TRUE(DebugLines().empty());
}

TEST_F(CanonicalizePemTest, OutputMayBeTheInput) {
  std::string text = "\"" + Flattened("CERTIFICATE", kCertBody, " ") + "\"";
  ASSERT_EQ(CanonicalizePem(text, text), kStatusSuccess);
  EXPECT_EQ(text, Strict("CERTIFICATE", kCertBody));
  // Canonical text is a fixed point.
  const std::string strict = text;
  ASSERT_EQ(CanonicalizePem(strict, text), kStatusSuccess);
  EXPECT_EQ(text, strict);
}

TEST(ExtractPemBlocksTest, MarkerArgumentsAndOutput) {
  const std::string_view begin = "<b>", end = "<e>", begin_line = "B\n", end_line = "E\n";
  std::vector<std::string> blocks = {"old"};
  for (int empty_argument = 0; empty_argument < 4; ++empty_argument) {
    EXPECT_EQ(
        ExtractPemBlocks("<b>x<e>", empty_argument == 0 ? "" : begin,
                         empty_argument == 1 ? "" : end, empty_argument == 2 ? "" : begin_line,
                         empty_argument == 3 ? "" : end_line, &blocks),
        kStatusInvalidParameter);
  }
  EXPECT_EQ(blocks, std::vector<std::string>{"old"});

  // Text without a begin marker is processed completely and gives no block.
  ASSERT_EQ(ExtractPemBlocks("nothing", begin, end, begin_line, end_line, &blocks), kStatusSuccess);
  EXPECT_TRUE(blocks.empty());

  ASSERT_EQ(ExtractPemBlocks("a<b>xy<e>b<b><e><b>z<e>c", begin, end, begin_line, end_line, &blocks),
            kStatusSuccess);
  EXPECT_EQ(blocks, (std::vector<std::string>{"B\nxy\nE\n", "B\nE\n", "B\nz\nE\n"}));

  // A begin marker right at the end, with no room for the end marker.
  blocks = {"old"};
  EXPECT_EQ(ExtractPemBlocks("<b>x<e><b>", begin, end, begin_line, end_line, &blocks),
            kStatusInvalidParameter);
  EXPECT_EQ(blocks, std::vector<std::string>{"old"});
}

}  // namespace
