// YamlLib: reads configuration written in YAML and shows documents to people
// as YAML, with libyaml doing all YAML syntax work. Reading turns YAML text
// into JSON text (libyaml's loader builds the node graph; a walk of our own
// writes it as JSON with the scalar typing below), and ParseToMap hands that
// to the JSON reader. Writing takes JSON text (usually a serialised
// document), or any YAML, through libyaml's event parser and emits it again
// in block style.
//
// Callers: the policy manager (local diagnostic and global configuration
// files), the installer (tamper-protection configuration, YAML files to
// JSON), the diagnostics bundle (the redacted service configuration as
// YAML) and the command-line client (the endpoint configuration as YAML).
// To write a Quorvel::QuorvelMap as YAML, serialise it to JSON text and pass
// that to JsonToYaml or JsonTextToYaml.
//
// Scalar typing of YAML values (keys are always strings, and a key that is
// a sequence or a mapping fails with kStatusInvalidType): an explicit standard tag decides
// the type (!!str, or the non-specific "!", the text as a string; !!int and
// !!float the number the text spells, !!float always a double; !!bool
// true/on/yes or false/off/no; !!null an empty text, ~ or null), and a text
// the tag's type has no value for fails with kStatusInvalidValue (!!int abc). Without one
// (other tags count as none): ~ and null in any case and style give null,
// as does an empty plain scalar (a quoted empty scalar is the empty string);
// plain true/on and false/off in any case are booleans; plain 0x<hex> and
// 0b<binary> are integers; plain decimal numbers are integers (a leading 0
// with up to 7 digits that are all octal digits is octal: 0755 is 493, 08 is
// 8) or, with a point or an exponent, doubles, written as the document
// writers write doubles so they stay doubles at any magnitude (1e20 gives
// 1e+20, 1.0 gives 1.0); everything else (yes, no, a quoted 123) is a
// string.
//
// Limits on hostile input: an alias writes its anchored node again in full
// wherever it stands, so the text produced by alias expansions is capped at
// kMaxAliasExpansionBytes (a "billion laughs" document fails with kStatusTooBig "Too
// big" and an error line instead of exhausting memory), and collections
// nested deeper than Quorvel::kMaxNestingDepth (128 levels, the limit of
// every document reader and writer) fail with kStatusTooBig as well (which also ends
// an alias that refers to a collection holding it). The writer refuses
// input nested deeper than that the same way.
//
// Statuses: 0 success; kStatusInvalidParameter "Invalid parameter" (a reading parser that cannot
// be set up, empty input to the writer); kStatusErrorOccurredDuringYamlParsing "Error occurred
// during yaml parsing" (syntax errors, loader out of memory, a node of unknown kind);
// kStatusErrorOccurredDuringYamlEmitting "Error occurred during yaml emitting"; kStatusInvalidState
// for a mapping key that does not resolve; kStatusInvalidType for a key that is a collection;
// kStatusInvalidValue for a tagged scalar without a value of its tag; kStatusTooBig for the limits
// above; ParseToMap kStatusInvalidInput for a stream of more than one document, and the JSON
// reader's statuses. Every failure leaves the caller's output as it was, except that ParseToMap's
// map is cleared by the JSON reader before it reads.
//
// Thread-safety: each call creates and frees its own libyaml objects and
// buffers; calls on different arguments may run on any threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace YamlLib {

// The most JSON text that alias expansions may add to one conversion: the
// output written while walking a node a second (or later) time, 4 MiB, far
// beyond what configuration files reuse through aliases.
inline constexpr uint64_t kMaxAliasExpansionBytes = 4ull * 1024 * 1024;
// The largest file platform/files/yaml_file.h's FileToJson reads (1 GiB).
inline constexpr uint64_t kMaxYamlFileBytes = 1073741824;

// The JSON text of every document of the YAML stream, back to back with
// nothing between them, replaces json's contents on success (an empty
// stream gives an empty text). A single trailing zero byte of the input is
// ignored. Failure leaves json unchanged.
[[nodiscard]] NimboStatus YamlToJson(const Buffer& yaml, Buffer& json);

// YamlToJson, then the JSON reader with sharing on into out. The stream must
// hold one document whose root is a mapping: a stream of several documents
// fails with kStatusInvalidInput (and an error line), any other root with the JSON reader's
// status.
[[nodiscard]] NimboStatus ParseToMap(const Buffer& yaml, Quorvel::QuorvelMap& out);

// Reading a YAML file from disk is the platform layer's: FileToJson in
// platform/files/yaml_file.h reads it and hands the bytes to YamlToJson.

// Parses text (JSON, or any YAML) and emits it as block-style YAML with
// libyaml's default emitter settings, sequences and mappings in block style.
// What it writes reads back, with YamlToJson and with other YAML readers
// (1.1 and 1.2), as the document the input holds (JSON text by JSON's
// rules, other YAML as YamlToJson reads it): nulls, booleans and numbers are
// written plain in their JSON form (on becomes true, 0755 becomes 493), a
// number with an exponent with a point and a signed exponent as YAML 1.1
// wants it (1e20 as 1.0e+20);
// texts plain where no reader would type them, double-quoted where one
// would ("8080", "on", "yes", "1e3", "", keys too) and where only escapes
// carry them (DEL as \x7F, U+0085 as \N, U+2028 as \L, U+2029 as \P,
// U+FFFE as \uFFFE, controls), and a null word as a value tagged !!str
// ("null" as !!str "null"). JSON text is read by the JSON reader's steps,
// so any text the document writers write is taken (keys of any length,
// every character); other text goes through libyaml's parser. Anchors and
// aliases pass unchanged, as do tags other than the standard scalar tags
// (those are resolved into the value's form). On success yaml's contents
// are replaced by the emitted bytes.
[[nodiscard]] NimboStatus JsonToYaml(const Buffer& text, Buffer& yaml);

// JsonToYaml of length bytes at text; on success yaml is replaced by the
// emitted text, on failure (traced) it is left unchanged. kStatusInvalidParameter for null text.
[[nodiscard]] NimboStatus JsonTextToYaml(const char* text, size_t length, std::string& yaml);

// ---- Pieces of the conversion, for the tests and the fuzz target ------

// The digits read as an unsigned 64-bit number in base (2 to 36) by the C
// library's rules (reading stops at the first character that is not a digit
// of the base; overflow gives the largest value), written as the signed
// 64-bit decimal of those bits: "ff" in base 16 gives 255, sixteen f digits
// give -1, "8" in base 8 gives 0.
void ConvertIntegerBase(const std::string& digits, std::string& decimal, int base);

// Appends the JSON fragment of a scalar value by the typing rules above:
// null, true, false, a number, or a JSON string. plain tells whether the
// scalar's style is plain.
void AppendScalarJson(std::string& out, std::string_view text, bool plain);

// The explicit standard tag of a scalar, if any.
enum class ScalarTag : uint8_t { kNone, kStr, kInt, kFloat, kBool, kNull };

// The standard tag of a tag as libyaml's parser resolves it (!!int gives
// "tag:yaml.org,2002:int"; the non-specific "!" makes a string); kNone for
// no tag or any other.
ScalarTag StandardScalarTag(const unsigned char* tag);

// Appends the JSON fragment of a scalar whose explicit tag decides its type
// (kNone: the plain rules). False, with out unchanged, when the text has no
// value of the tag's type.
bool AppendTaggedScalarJson(std::string& out, std::string_view text, ScalarTag tag);

// The libyaml emitter's write handler: appends size bytes at buffer to the
// Buffer behind data; returns 1, or 0 (traced kStatusInvalidParameter) for missing data or bytes.
int WriteToBuffer(void* data, unsigned char* buffer, size_t size);

}  // namespace YamlLib
