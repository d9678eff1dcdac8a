// PEM canonicalisation: turns certificate and key text that lost its line
// breaks, had them turned into blanks, arrived wrapped in quotes or broken at
// other widths into strict PEM. For the first supported block kind found in
// the text, every block of that kind is rebuilt with its canonical begin
// line, its body in lines of 64 characters and its canonical end line, each
// line ending in a newline; text outside the blocks and blocks of other kinds
// are dropped. Kinds, in the order they are tried: CERTIFICATE, RSA PRIVATE
// KEY and EC PRIVATE KEY (found anywhere in the text), then PUBLIC KEY,
// PRIVATE KEY and ENCRYPTED PRIVATE KEY (which must start the text). The body
// is not checked to be base64; the cryptographic library rejects a bad body
// when the text is used.
// Called by the TLS settings, the HTTP client, the output transport's TLS
// socket, the public-key operations and the artifact settings reader.
// Thread-safety: no shared state; any number of threads may call at once.
// Working copies (which may hold a private key) are zeroed before release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

// The canonical text of every block of the selected kind, concatenated in
// input order. kStatusUnsupportedOrInvalidPEMFormat for empty input, otherwise the failure of
// CanonicalizePemBlocks unchanged. `out` is replaced only on success; `in` and
// `out` may be the same string.
[[nodiscard]] NimboStatus CanonicalizePem(const std::string& in, std::string& out);

// The same work, handing back each canonical block as its own string.
// Failures: kStatusInvalidParameter for a null `blocks`; kStatusInvalidInput for empty input or
// input made only of quote characters; kStatusUnsupportedOrInvalidPEMFormat when no supported begin
// marker is found; kStatusInvalidParameter for a begin marker without a following end marker.
// `*blocks` is replaced only on success.
[[nodiscard]] NimboStatus CanonicalizePemBlocks(const std::string& in,
                                                std::vector<std::string>* blocks);

// The block extraction of one kind over whitespace-free text: every compact
// begin marker up to the next compact end marker becomes one block of
// `canonical_begin`, the body in 64-character lines and `canonical_end`.
// Text before, between and after blocks is dropped. kStatusInvalidParameter for an empty marker
// or line, for a null `blocks` and for a begin marker without its end;
// `*blocks` is replaced only when the whole text was processed (text without
// any begin marker gives an empty list and 0).
[[nodiscard]] NimboStatus ExtractPemBlocks(std::string_view text, std::string_view compact_begin,
                                           std::string_view compact_end,
                                           std::string_view canonical_begin,
                                           std::string_view canonical_end,
                                           std::vector<std::string>* blocks);
