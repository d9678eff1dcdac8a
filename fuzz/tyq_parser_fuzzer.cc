// Fuzz target for the query-language parse: any bytes, read as a query text
// up to the first zero byte, either parse (with a tree) or fail with -236 and
// a message; nothing else, and no crash, hang or unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tyq/parser/parse_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TyqLib::Parser::ParseSession session;
  const NimboStatus status = session.Parse(text.c_str());
  if (status == kStatusSuccess) {
    if (session.statement() == nullptr || !session.errorText().empty()) std::abort();
  } else if (status != kStatusFailedToParseTYQSource || session.statement() != nullptr ||
             session.errorText().empty()) {
    std::abort();
  }
  return 0;
}
