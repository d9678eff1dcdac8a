#!/usr/bin/env python3
"""Generates the event record classes from the field tables in eventlib/tables.

Each table is a CSV file: '#' lines are comments, '@' lines describe the class
(@class NAME, @root for the base record, @nested for a list element, @type N
for an event record's type code, @construct always|flag|factory, @member DECL
for a plain public member, @declare DECL for a hand-written member function
(@comment TEXT lines before it document it), @bits FIELD... for
constants kFIELDBit naming those fields' bits (for hand-written code),
@rule-complete when a hand-written CompleteRuleEvent finishes the rule
event under the conversion's hold,
@clear-all to give every field a clear accessor), and the first other line is
the header naming the columns. Columns are found by name, so new columns can
be added without touching the readers of the old ones:

  field   the field name (accessors are GetField, HasField, SetField, ...)
  kind    the field type (see KINDS)
  bit     the presence/hidden/detail bit, equal to the row's position
  hidden  'yes' when the constructor sets the hidden bit
  detail  'yes' when the constructor sets the detail bit
  flags   space-separated accessor flags:
            -get -has -set -move -hidden  leave that accessor out
            rawget      the getter tests no presence bit and never logs
          A text field (string, wstring) has GetFieldInto(out) beside its
          getter, which copies the text into out's own room; a movable
          field with both setters has SetField(T&&) as well, which moves
          a temporary in as SetFieldMove does.
            clear       ClearField that keeps the value (always dirty)
            clearbase   ClearField that acts on a present field only and
                        empties a list
            insert      InsertFieldAt(element, index)
            setat       SetFieldAt / SetFieldAtMove(index, element)
            append101   AppendField(element), the list capped at 101 entries
            count=NAME  the list's setters also store its size in NAME
            preset      the constructor makes the field present (value 0)
  key     the field's dotted key in the output document; empty when the
          field never goes into it
  value   how the field is written (see VALUE_KINDS): string, wide (UTF-16
          up to its first NUL), strict (all of the UTF-16 text), time
          (FILETIME as timestamp text), unsigned, signed, bool, double,
          strings, wides, bytes, maps (nested records' documents)
  gate    when the key is written besides the field being present: hidden
          (emitHiddenFields), stacks (emitCallStacks), always (a list
          written even when absent or empty, then as an empty list)
  read    how the key is read back from JSON into the field (see
          READ_KINDS); empty when the key is not read back
  rule    the field's dotted path in the rule document the behaviour rules
          read (a member name in a nested record's table); empty when the
          field never reaches it
  rkind   how the rule document holds the field (see RULE_KINDS): bool,
          double, int, uint, string (as stored), utf8 (UTF-8 of wide text),
          time (FILETIME as ISO-8601 text), strings, utf8s, uints (a list of
          one uint per byte), objects (nested records' rule documents)

Usage: generate_records.py OUTPUT_DIR TABLE.csv...
Writes OUTPUT_DIR/eventlib/<table>.h and .cc for each table, and the
per-field data of the walk test: OUTPUT_DIR/eventlib/record_walk_cases.h,
which declares it, OUTPUT_DIR/walk_cases/<table>_walk_cases.cc with each
class's field cases and OUTPUT_DIR/walk_cases/record_walk_cases.cc, which
gathers them.
"""
import csv
import os
import re
import sys

KINDS = {
    'string': ('std::string', True),
    'wstring': ('WString', True),
    'bool': ('bool', False),
    'int32': ('int32_t', False),
    'uint32': ('uint32_t', False),
    'uint16': ('uint16_t', False),
    'int64': ('int64_t', False),
    'uint64': ('uint64_t', False),
    'double': ('double', False),
    'strings': ('std::vector<std::string>', True),
    'wstrings': ('std::vector<WString>', True),
    'u64s': ('std::vector<uint64_t>', True),
    'signatures': ('std::vector<SignatureNested>', True),
    'frames': ('std::vector<StackFrameNested>', True),
    'amsilogs': ('std::vector<AmsiRuntimeLogNested>', True),
    'bytes': ('std::vector<uint8_t>', True),
    'stack': ('CapturedCallStack', True),
    'buffer': ('Buffer', True),
    'perf': ('PerformanceEntryRef', True),
    'proceed': ('ProceedEventRef', True),
}
# The kinds whose getter has a GetFieldInto(out) beside it: the text copied
# into the caller's own string, whose room it reuses.
INTO_KINDS = {'string', 'wstring'}
NESTED_KINDS = {'signatures', 'frames', 'amsilogs'}
LIST_KINDS = {'strings', 'wstrings', 'u64s', 'signatures', 'frames', 'amsilogs'}
ELEMENT = {
    'strings': 'std::string', 'wstrings': 'WString', 'u64s': 'uint64_t',
    'signatures': 'SignatureNested', 'frames': 'StackFrameNested',
    'amsilogs': 'AmsiRuntimeLogNested',
}
NESTED_HEADERS = ['signature_nested', 'amsi_runtime_log_nested', 'stack_frame_nested']
# The value kinds of the document and the field kinds each accepts.
VALUE_KINDS = {
    'string': {'string'}, 'wide': {'wstring'}, 'strict': {'wstring'}, 'time': {'uint64'},
    'unsigned': {'uint16', 'uint32', 'uint64'}, 'signed': {'int32', 'int64'},
    'bool': {'bool'}, 'double': {'double'}, 'strings': {'strings'}, 'wides': {'wstrings'},
    'bytes': {'bytes'}, 'maps': NESTED_KINDS,
}
# The read kinds of the JSON readers and the field kinds each fills.
READ_KINDS = {
    'string': ('ReadString', {'string'}), 'wide': ('ReadWide', {'wstring'}),
    'bool': ('ReadBool', {'bool'}), 'u16': ('ReadU16', {'uint16'}), 'u32': ('ReadU32', {'uint32'}),
    'u64': ('ReadU64', {'uint64'}), 's32': ('ReadS32', {'int32'}), 's64': ('ReadS64', {'int64'}),
    'double': ('ReadDouble', {'double'}), 'time': ('ReadTime', {'uint64'}),
    'strings': ('ReadStrings', {'strings'}), 'wides': ('ReadWides', {'wstrings'}),
    'bytes': ('ReadBytes', {'bytes'}), 'maps': ('ReadNested', NESTED_KINDS),
}
# The rule-document conversions and the field kinds each takes.
RULE_KINDS = {
    'bool': {'bool'}, 'double': {'double'}, 'int': {'int32', 'int64'},
    'uint': {'uint16', 'uint32', 'uint64'}, 'string': {'string'}, 'utf8': {'wstring'},
    'time': {'uint64'}, 'strings': {'strings'}, 'utf8s': {'wstrings'}, 'uints': {'bytes'},
    'objects': NESTED_KINDS,
}
RULE_WRITERS = {
    'bool': 'RuleScalar', 'double': 'RuleScalar', 'int': 'RuleScalar', 'uint': 'RuleScalar',
    'string': 'RuleString', 'utf8': 'RuleUtf8', 'time': 'RuleTime', 'strings': 'RuleList',
    'utf8s': 'RuleList', 'uints': 'RuleList', 'objects': 'RuleNestedList',
}
GATES = {'': None, 'hidden': 'options.emitHiddenFields', 'stacks': 'options.emitCallStacks',
         'always': None}
LIST_VALUES = {'strings', 'wides', 'bytes', 'maps'}


class Field:
    def __init__(self, row, clear_all):
        self.name = row['field']
        self.kind = row['kind']
        if self.kind not in KINDS:
            raise SystemExit('unknown kind %r of field %s' % (self.kind, self.name))
        self.type, self.movable = KINDS[self.kind]
        self.bit = int(row['bit'])
        self.hidden = row.get('hidden', '') == 'yes'
        self.detail = row.get('detail', '') == 'yes'
        self.flags = set((row.get('flags') or '').split())
        if clear_all and 'clearbase' not in self.flags:
            self.flags.add('clear')
        self.count = None
        for flag in self.flags:
            if flag.startswith('count='):
                self.count = flag[len('count='):]
        self.member = snake(self.name) + '_'
        self.key = (row.get('key') or '').strip()
        self.value = (row.get('value') or '').strip()
        self.gate = (row.get('gate') or '').strip()
        if self.key:
            if self.value not in VALUE_KINDS or self.kind not in VALUE_KINDS[self.value]:
                raise SystemExit('field %s: value %r cannot be written from kind %s' %
                                 (self.name, self.value, self.kind))
            if self.gate not in GATES:
                raise SystemExit('field %s: unknown gate %r' % (self.name, self.gate))
            if self.gate == 'always' and self.value not in LIST_VALUES:
                raise SystemExit('field %s: only a list can be always written' % self.name)
        elif self.value or self.gate:
            raise SystemExit('field %s: a value or gate without a key' % self.name)
        self.read = (row.get('read') or '').strip()
        if self.read:
            if not self.key:
                raise SystemExit('field %s: a read kind without a key' % self.name)
            if self.read not in READ_KINDS or self.kind not in READ_KINDS[self.read][1]:
                raise SystemExit('field %s: read %r cannot fill kind %s' % (self.name, self.read, self.kind))
            if (self.read == 'time') != (self.value == 'time'):
                raise SystemExit('field %s: a time is written and read as a time' % self.name)
            if not self.has('set') and not (self.movable and self.has('move')):
                raise SystemExit('field %s: read back but has no setter' % self.name)

        self.rule = (row.get('rule') or '').strip()
        self.rkind = (row.get('rkind') or '').strip()
        if self.rule:
            if self.rkind not in RULE_KINDS or self.kind not in RULE_KINDS[self.rkind]:
                raise SystemExit('field %s: rule kind %r cannot be made from kind %s' %
                                 (self.name, self.rkind, self.kind))
        elif self.rkind:
            raise SystemExit('field %s: a rule kind without a rule path' % self.name)

    def has(self, accessor):
        return ('-' + accessor) not in self.flags


def snake(name):
    s = re.sub(r'([A-Z]+)([A-Z][a-z])', r'\1_\2', name)
    s = re.sub(r'([a-z0-9])([A-Z])', r'\1_\2', s)
    return s.lower()


class Table:
    def __init__(self, path):
        self.path = path
        self.stem = os.path.splitext(os.path.basename(path))[0]
        self.meta = {'member': [], 'declare': [], 'bits': []}
        self.root = self.nested = self.clear_all = self.rule_complete = False
        lines = []
        with open(path, newline='') as f:
            for line in f:
                if line.startswith('#') or not line.strip():
                    continue
                if line.startswith('@'):
                    key, _, value = line[1:].strip().partition(' ')
                    if key in ('member', 'declare'):
                        self.meta[key].append(value)
                    elif key == 'comment':
                        self.meta['declare'].append('// ' + value)
                    elif key == 'root':
                        self.root = True
                    elif key == 'nested':
                        self.nested = True
                    elif key == 'clear-all':
                        self.clear_all = True
                    elif key == 'bits':
                        self.meta['bits'] += value.split()
                    elif key == 'rule-complete':
                        self.rule_complete = True
                    else:
                        self.meta[key] = value
                    continue
                lines.append(line)
        self.name = self.meta['class']
        self.fields = [Field(r, self.clear_all) for r in csv.DictReader(lines)]
        for i, field in enumerate(self.fields):
            if field.bit != i:
                raise SystemExit('%s: field %s has bit %d at position %d' %
                                 (path, field.name, field.bit, i))
        names = [f.name for f in self.fields]
        if len(set(names)) != len(names):
            raise SystemExit('%s: a field name is used twice' % path)
        for name in self.meta['bits']:
            if name not in names:
                raise SystemExit('%s: @bits names no field %s' % (path, name))
        if self.nested and any('.' in f.rule for f in self.fields):
            raise SystemExit('%s: a nested record\'s rule entries are member names' % path)
        n = len(self.fields)
        if n <= 32:
            self.word, self.width, self.words = 'uint32_t', 32, 1
        else:
            self.word, self.width, self.words = 'uint64_t', 64, (n + 63) // 64

    def masks(self, attr):
        words = [0] * self.words
        for f in self.fields:
            if getattr(f, attr):
                words[f.bit // self.width] |= 1 << (f.bit % self.width)
        return words

    def preset_masks(self):
        words = [0] * self.words
        for f in self.fields:
            if 'preset' in f.flags:
                words[f.bit // self.width] |= 1 << (f.bit % self.width)
        return words


def literal(words, width):
    suffix = 'u' if width == 32 else 'ull'
    return '{' + ', '.join('0x%x%s' % (w, suffix) for w in words) + '}'


def banner(table):
    return ('// Generated from eventlib/tables/%s.csv by eventlib/gen/generate_records.py;\n'
            '// the build regenerates it (cmake --build <build dir> --target eventlib).\n'
            '// Do not edit.\n' % table.stem)


def header(table):
    c = table.name
    out = [banner(table), '#pragma once\n\n', '#include <array>\n#include <cstdint>\n',
           '#include <memory>\n#include <string>\n#include <vector>\n\n',
           '#include "document/buffer.h"\n', '#include "eventlib/captured_call_stack.h"\n',
           '#include "eventlib/document_part.h"\n', '#include "eventlib/record_core.h"\n',
           '#include "eventlib/rule_field_mask.h"\n',
           '#include "eventlib/record_refs.h"\n', '#include "winemu/base/wstring.h"\n']
    if table.root:
        out += ['#include "eventlib/%s.h"\n' % h for h in NESTED_HEADERS]
    elif not table.nested:
        out.append('#include "eventlib/event.h"\n')
    out.append('\nnamespace TyqLib {\nclass DataElement;\nclass FieldReads;\nstruct RuleEvent;\n'
               '}  // namespace TyqLib\n\n')
    if table.nested:
        # Final: a list element is destroyed as what it is (RecordCore's
        # destructor is not virtual).
        out.append('class %s final : public RecordCore {\n public:\n' % c)
    elif table.root:
        out.append('class %s : public RecordCore {\n public:\n' % c)
    else:
        out.append('class %s : public Event {\n public:\n' % c)
    out.append('  static constexpr unsigned kFieldCount = %d;\n' % len(table.fields))
    out.append('  using Word = %s;\n' % table.word)
    out.append('  using Bits = std::array<Word, %d>;\n' % table.words)
    out.append('  static constexpr Bits kHiddenDefaults = %s;\n' %
               literal(table.masks('hidden'), table.width))
    out.append('  static constexpr Bits kDetailDefaults = %s;\n\n' %
               literal(table.masks('detail'), table.width))
    for name in table.meta['bits']:
        bit = [f.bit for f in table.fields if f.name == name][0]
        out.append('  static constexpr unsigned k%sBit = %d;\n' % (name, bit))
    if table.meta['bits']:
        out.append('\n')
    if table.nested:
        out.append('  %s();\n  %s(const %s& other);\n' % (c, c, c))
        out.append('  // Replaces every field and the presence bits with other\'s; the\n'
                   '  // hidden and detail bits stay. The record is dirty afterwards.\n')
        out.append('  %s& operator=(const %s& other);\n' % (c, c))
        out.append('  // Takes every field that source holds (source\'s lock shared, then\n'
                   '  // this record\'s lock exclusive, never both); a field source lacks\n'
                   '  // keeps its value and presence. The record is dirty afterwards.\n')
        out.append('  void MergeFrom(const %s& source);\n  ~%s();\n\n' % (c, c))
    elif table.root:
        out.append('  // The base part of every record: type code, empty fields, the base\n'
                   '  // hidden and detail bits, and (assignId) a new event id.\n')
        out.append('  Event(int32_t eventType, bool assignId);\n  virtual ~Event();\n')
        out.append('  Event(const Event&) = delete;\n  Event& operator=(const Event&) = delete;\n\n')
        out.append('  // Gives the event id, EventKind ("event") and EventOutcome ("unknown")\n'
                   '  // to a record that lacks them, testing and setting each under one\n'
                   '  // exclusive hold so that a value another thread assigns is never\n'
                   '  // replaced; leaves a record that has all three untouched.\n')
        out.append('  virtual void SetDefaults();\n\n')
        out.append('  // The event type code; constant, read without the lock.\n')
        out.append('  const int32_t EventType;\n\n')
    else:
        out.append('  static constexpr int32_t kEventType = %s;\n' % table.meta['type'])
        how = table.meta.get('construct', 'always')
        if how == 'flag':
            out.append('  explicit %s(bool applyDefaults);\n' % c)
        elif how == 'factory':
            out.append('  struct CreateKey {\n   private:\n    friend class %s;\n'
                       '    CreateKey() = default;\n  };\n' % c)
            out.append('  // The only way to make a record: one allocation for the record and\n'
                       '  // its shared counts.\n')
            out.append('  static std::shared_ptr<%s> Create();\n' % c)
            out.append('  explicit %s(CreateKey);\n' % c)
        else:
            out.append('  %s();\n' % c)
        out.append('  ~%s() override;\n\n' % c)
    for decl in table.meta['declare']:
        out.append('  %s\n' % decl)
    if table.meta['declare']:
        out.append('\n')
    for f in table.fields:
        t = f.type
        if f.has('get'):
            out.append('  %s Get%s() const;\n' % (t, f.name))
            if f.kind in INTO_KINDS:
                out.append('  void Get%sInto(%s& out) const;\n' % (f.name, t))
        if f.has('has'):
            out.append('  bool Has%s() const;\n' % f.name)
        if f.has('hidden') and not table.nested:
            out.append('  bool Is%sHidden() const;\n' % f.name)
        if f.has('set'):
            arg = 'const %s&' % t if f.movable else t
            out.append('  void Set%s(%s value);\n' % (f.name, arg))
        if f.movable and f.has('move'):
            out.append('  void Set%sMove(%s&& value);\n' % (f.name, t))
            if f.has('set'):
                out.append('  void Set%s(%s&& value) { Set%sMove(std::move(value)); }\n'
                           % (f.name, t, f.name))
        if 'clear' in f.flags or 'clearbase' in f.flags:
            out.append('  void Clear%s();\n' % f.name)
        if 'insert' in f.flags:
            out.append('  void Insert%sAt(%s&& element, size_t index);\n' % (f.name, ELEMENT[f.kind]))
        if 'setat' in f.flags:
            e = ELEMENT[f.kind]
            out.append('  void Set%sAt(size_t index, const %s& element);\n' % (f.name, e))
            out.append('  void Set%sAtMove(size_t index, %s&& element);\n' % (f.name, e))
        if 'append101' in f.flags:
            out.append('  void Append%s(%s&& element);\n' % (f.name, ELEMENT[f.kind]))
    out.append('\n  // Copies of the bit words, read under the field lock.\n')
    out.append('  Bits PresenceBits() const;\n  Bits HiddenBits() const;\n  Bits DetailBits() const;\n\n')
    out.append('  NimboStatus ToMap(bool firstOption, bool emitHiddenFields, bool emitCallStacks) override;\n')
    if table.root:
        out.append('  // Replaces out with the part of the record\'s output document under the\n'
                   '  // top-level keys `part` wants: each of them holds what it holds in the\n'
                   '  // whole document built with the same flags (other keys may be there\n'
                   '  // too, such as those of the extra document and the common part). The\n'
                   '  // cached document is neither read nor changed. kStatusNotImplemented\n'
                   '  // for the base record.\n'
                   '  virtual NimboStatus BuildDocumentPart(Quorvel::QuorvelMap& out, bool firstOption,\n'
                   '                                        bool emitHiddenFields, bool emitCallStacks,\n'
                   '                                        const EventLib::DocumentPart& part);\n')
    elif not table.nested:
        out.append('  NimboStatus BuildDocumentPart(Quorvel::QuorvelMap& out, bool firstOption,\n'
                   '                                bool emitHiddenFields, bool emitCallStacks,\n'
                   '                                const EventLib::DocumentPart& part) override;\n')
    if table.nested:
        out.append('  // The record\'s object in a rule document: one entry per present\n'
                   '  // field, with its hidden bit, read under one hold of the field lock;\n'
                   '  // out is replaced. Always 0.\n'
                   '  NimboStatus ToRuleDocument(TyqLib::DataElement& out) const;\n')
    elif table.root:
        out.append('  // A new rule document of the record, as the behaviour rules read it,\n'
                   '  // stored in out: every object row of the class, each present field as a\n'
                   '  // leaf with its hidden bit, the host object, all read under one hold of\n'
                   '  // the field lock. The record is not changed. Always 0.\n'
                   '  NimboStatus ToRuleDocument(std::shared_ptr<TyqLib::RuleEvent>& out) const {\n'
                   '    return BuildRuleDocument(out, nullptr);\n  }\n'
                   '  // The same document with only the leaves `mask` holds (all of them\n'
                   '  // for a null mask) and the host object only when it says so; the\n'
                   '  // object rows and the fixed facts as always. Always 0.\n'
                   '  virtual NimboStatus BuildRuleDocument(std::shared_ptr<TyqLib::RuleEvent>& out,\n'
                   '                                        const EventLib::RuleFieldMask* mask) const;\n'
                   '  // The mask of the leaves of the class\'s rule document (and of its\n'
                   '  // host object) that `reads` reaches, whether present or not.\n'
                   '  virtual void RuleFieldMaskOf(const TyqLib::FieldReads& reads,\n'
                   '                               EventLib::RuleFieldMask& out) const;\n')
    else:
        out.append('  NimboStatus BuildRuleDocument(std::shared_ptr<TyqLib::RuleEvent>& out,\n'
                   '                                const EventLib::RuleFieldMask* mask) const override;\n'
                   '  void RuleFieldMaskOf(const TyqLib::FieldReads& reads,\n'
                   '                       EventLib::RuleFieldMask& out) const override;\n')
    if table.nested:
        out.append('  // Writes the record\'s members into the open element of a text\n'
                   '  // document (the caller holds the enclosing record\'s field lock).\n'
                   '  void WriteTextMembers(EventLibInternal::TextDocument& document,\n'
                   '                        const EventLibInternal::DocOptions& options) const;\n')
    elif not table.root:
        out.append('  bool WriteText(EventLibInternal::TextDocument& document,\n'
                   '                 const EventLibInternal::DocOptions& options) const override;\n')
    out.append('  // Reads the fields back from the JSON text of the record\'s document:\n'
               '  // each key that is there and reads in its field\'s kind sets that field;\n'
               '  // every other field stays as it was. The parse status (traced) when the\n'
               '  // text is not one JSON object, nothing set; else 0.\n')
    out.append('  NimboStatus FromJson(std::string_view json) override;\n')
    out.append('  // The same reads from a parsed document (the elements of nested lists).\n')
    out.append('  void ReadFields(const EventLibInternal::ReadGroup& root);\n\n')
    out.append('  // One entry per field in presence-bit order: its name, whether a record\n'
               '  // holds it, and a copy of its value from one record into another\n'
               '  // through the accessors (null where the accessors do not allow it);\n'
               '  // take is the copy for a source about to be discarded: a text, list or\n'
               '  // nested record is moved out of it (the source no longer holds the\n'
               '  // field), a scalar is copied. Null exactly where copy is.\n')
    out.append('  struct FieldOps {\n    const char* name;\n    unsigned bit;\n'
               '    bool (*has)(const %s&);\n    void (*copy)(%s& target, const %s& source);\n'
               '    void (*take)(%s& target, %s& source);\n  };\n'
               % (c, c, c, c, c))
    out.append('  static const std::array<FieldOps, kFieldCount>& Fields();\n'
               '  // The presence bits of this class\'s own fields, read under one hold,\n'
               '  // and the test of one of them: a walk of Fields() reads them once\n'
               '  // rather than asking each field.\n'
               '  Bits PresentFields() const { return ReadBits(presence_); }\n'
               '  static bool Holds(const Bits& present, unsigned bit) { return TestBit(present, bit); }\n\n')
    for m in table.meta['member']:
        out.append('  %s;\n' % m)
    if table.root:
        out.append(' protected:\n  // Writes the base-field block: each present base field under its key,\n'
                   '  // into the groups of the document root.\n'
                   '  void WriteBaseFields(EventLibInternal::DocGroup& root,\n'
                   '                       const EventLibInternal::DocOptions& options) const;\n'
                   '  // The same for the top-level keys part wants only.\n'
                   '  void WriteBaseFieldsPart(EventLibInternal::DocGroup& root,\n'
                   '                           const EventLibInternal::DocOptions& options,\n'
                   '                           const EventLib::DocumentPart& part) const;\n'
                   '  // Fills the common part of the document for the record\'s document\n'
                   '  // kind, last, when EventDocType is present; its status is ignored.\n'
                   '  void InitCommonPart() { InitCommonPartOf(cached_); }\n'
                   '  void InitCommonPartOf(Quorvel::QuorvelMap& document) const;\n'
                   '  // The same for a part build, skipped when the kind\'s common part\n'
                   '  // writes none of the keys part wants.\n'
                   '  void InitCommonPartFor(Quorvel::QuorvelMap& document,\n'
                   '                         const EventLib::DocumentPart& part) const;\n'
                   '  // Starts a part build: out cleared, with the extra document\'s\n'
                   '  // entries (the caller holds the document lock).\n'
                   '  void BeginDocumentPart(Quorvel::QuorvelMap& out) const;\n'
                   '  // Reads the base-field block back from a parsed document.\n'
                   '  void ReadBaseFields(const EventLibInternal::ReadGroup& root);\n'
                   '  // Starts a text document over the skeleton of the record\'s document\n'
                   '  // kind, under the field lock; false when that kind\'s document needs\n'
                   '  // its map.\n'
                   '  bool BeginText(EventLibInternal::TextDocument& document) const;\n'
                   '  // The event facts of a rule event (time, type bit, process id), under\n'
                   '  // the conversion\'s hold.\n'
                   '  void FillRuleEvent(TyqLib::RuleEvent& event) const;\n\n')
    # The derived classes' text writers read the base fields in place.
    out.append(' protected:\n' if table.root else ' private:\n')
    if table.rule_complete:
        out.append('  // Finishes the rule event under the conversion\'s hold (written by hand).\n'
                   '  void CompleteRuleEvent(TyqLib::RuleEvent& event) const;\n')
    for f in table.fields:
        init = '{}' if f.movable else ('{false}' if f.kind == 'bool' else '{0}')
        out.append('  %s %s%s;\n' % (f.type, f.member, init))
    out.append('  Bits presence_{};\n  Bits hidden_{};\n  Bits detail_{};\n};\n')
    return ''.join(out)


def accessor_bodies(table):
    c = table.name
    out = []
    for f in table.fields:
        t, n, m, b = f.type, f.name, f.member, f.bit
        if f.has('get'):
            if 'rawget' in f.flags:
                out.append('%s %s::Get%s() const { return ReadFieldRaw(%s); }\n' % (t, c, n, m))
            else:
                out.append('%s %s::Get%s() const {\n  return ReadField(%s, presence_, %d, "%s::%s", __LINE__);\n}\n'
                           % (t, c, n, m, b, c, n))
            if f.kind in INTO_KINDS:
                raw = 'true' if 'rawget' in f.flags else 'false'
                out.append('void %s::Get%sInto(%s& out) const {\n'
                           '  ReadFieldInto(%s, out, presence_, %d, "%s::%s", __LINE__, %s);\n}\n'
                           % (c, n, t, m, b, c, n, raw))
        if f.has('has'):
            out.append('bool %s::Has%s() const { return ReadBit(presence_, %d); }\n' % (c, n, b))
        if f.has('hidden') and not table.nested:
            out.append('bool %s::Is%sHidden() const { return ReadBit(hidden_, %d); }\n' % (c, n, b))
        if f.count:
            cm = snake(f.count) + '_'
            cb = [x.bit for x in table.fields if x.name == f.count][0]
            out.append('void %s::Set%s(const %s& value) {\n'
                       '  WriteCountedList(%s, %s(value), %s, presence_, %d, %d);\n}\n'
                       % (c, n, t, m, t, cm, b, cb))
            out.append('void %s::Set%sMove(%s&& value) {\n  %s incoming(std::move(value));\n'
                       '  value.clear();\n  WriteCountedList(%s, std::move(incoming), %s, presence_, %d, %d);\n}\n'
                       % (c, n, t, t, m, cm, b, cb))
            continue
        if f.has('set'):
            arg = 'const %s&' % t if f.movable else t
            out.append('void %s::Set%s(%s value) { WriteField(%s, value, presence_, %d); }\n'
                       % (c, n, arg, m, b))
        if f.movable and f.has('move'):
            out.append('void %s::Set%sMove(%s&& value) { MoveField(%s, value, presence_, %d); }\n'
                       % (c, n, t, m, b))
        if 'clear' in f.flags:
            out.append('void %s::Clear%s() { ClearKeepValue(presence_, %d); }\n' % (c, n, b))
        if 'clearbase' in f.flags:
            out.append('void %s::Clear%s() { ClearIfPresent(%s, presence_, %d); }\n' % (c, n, m, b))
        if 'insert' in f.flags:
            out.append('void %s::Insert%sAt(%s&& element, size_t index) {\n'
                       '  InsertAt(%s, std::move(element), index, presence_, %d);\n}\n'
                       % (c, n, ELEMENT[f.kind], m, b))
        if 'setat' in f.flags:
            e = ELEMENT[f.kind]
            out.append('void %s::Set%sAt(size_t index, const %s& element) {\n'
                       '  WriteAt(%s, index, %s(element), presence_, %d);\n}\n' % (c, n, e, m, e, b))
            out.append('void %s::Set%sAtMove(size_t index, %s&& element) {\n'
                       '  %s incoming(std::move(element));\n  element = %s();\n'
                       '  WriteAt(%s, index, std::move(incoming), presence_, %d);\n}\n'
                       % (c, n, e, e, e, m, b))
        if 'append101' in f.flags:
            out.append('void %s::Append%s(%s&& element) {\n'
                       '  AppendCapped(%s, std::move(element), 101, presence_, %d);\n}\n'
                       % (c, n, ELEMENT[f.kind], m, b))
    out.append('%s::Bits %s::PresenceBits() const { return ReadBits(presence_); }\n' % (c, c))
    out.append('%s::Bits %s::HiddenBits() const { return ReadBits(hidden_); }\n' % (c, c))
    out.append('%s::Bits %s::DetailBits() const { return ReadBits(detail_); }\n\n' % (c, c))
    return ''.join(out)


def path_tree(items, path_of, extra=()):
    """The groups of the items' dotted paths, each group's members in key
    order (unsigned bytes), so that a conversion appends to every map or
    object it makes instead of inserting into it. `extra` members join the
    top level."""
    root = list(extra)
    groups = {(): root}
    for item in items:
        parts = path_of(item).split('.')
        path = ()
        for part in parts[:-1]:
            child = path + (part,)
            if child not in groups:
                groups[child] = []
                groups[path].append(('group', part, groups[child]))
            path = child
        groups[path].append(('leaf', parts[-1], item))
    for members in groups.values():
        members.sort(key=lambda member: member[1].encode())
    return root


def document_tree(fields):
    return path_tree(fields, lambda f: f.key)


def check_keys(tables_fields):
    """Fails on a key written twice or used both as a value and as a group."""
    keys, group_paths = {}, set()
    for owner, f in tables_fields:
        if f.key in keys:
            raise SystemExit('key %s written by %s and %s' % (f.key, keys[f.key], owner + '.' + f.name))
        keys[f.key] = owner + '.' + f.name
        parts = f.key.split('.')
        for i in range(1, len(parts)):
            group_paths.add('.'.join(parts[:i]))
    for key in keys:
        if key in group_paths:
            raise SystemExit('key %s is both a value and a group' % key)


SCALAR_WRITERS = {
    'string': 'WriteString', 'wide': 'WriteWide', 'strict': 'WriteStrict', 'time': 'WriteTime',
    'unsigned': 'WriteUnsigned', 'signed': 'WriteSigned', 'bool': 'WriteBool',
    'double': 'WriteDouble',
}
LIST_WRITERS = {'strings': 'WriteStrings', 'wides': 'WriteWides', 'bytes': 'WriteBytes'}


def leaf_write(f, group, leaf, indent):
    pad = ' ' * indent
    read = 'const %s* v = PresentField(%s, presence_, %d)' % (f.type, f.member, f.bit)
    always = 'true' if f.gate == 'always' else 'false'
    lines = []
    if f.value in SCALAR_WRITERS:
        lines.append('if (%s) EventLibInternal::%s(%s, "%s", *v);'
                     % (read, SCALAR_WRITERS[f.value], group, leaf))
    else:
        if f.value == 'maps':
            call = 'EventLibInternal::WriteNested(%s, "%s", *v, %s, options)' % (group, leaf, always)
        else:
            call = 'EventLibInternal::%s(%s, "%s", *v, %s)' % (LIST_WRITERS[f.value], group, leaf,
                                                                 always)
        if f.gate == 'always':
            lines += ['if (%s) {' % read, '  %s;' % call, '} else {',
                      '  EventLibInternal::WriteEmptyList(%s, "%s");' % (group, leaf), '}']
        else:
            lines.append('if (%s) %s;' % (read, call))
    gate = GATES[f.gate]
    head = '%sif (%s) {\n' % (pad, gate) if gate else '%s{\n' % pad
    return head + ''.join('%s  %s\n' % (pad, l) for l in lines) + '%s}\n' % pad


def emit_tree(nodes, group, indent, counter, part=False):
    """With part, each top-level member is written only when the document
    part (`part`, a const EventLib::DocumentPart&) wants its key."""
    out = []
    pad = ' ' * indent
    for kind, name, item in nodes:
        if part:
            out.append('%sif (part.Wants("%s")) {\n' % (pad, name))
            out.append(emit_tree([(kind, name, item)], group, indent + 2, counter))
            out.append('%s}\n' % pad)
        elif kind == 'leaf':
            out.append(leaf_write(item, group, name, indent))
        else:
            counter[0] += 1
            child = 'g%d' % counter[0]
            out.append('%s{\n%s  EventLibInternal::DocGroup %s(%s, "%s", %d);\n'
                       % (pad, pad, child, group, name, len(item)))
            out.append(emit_tree(item, child, indent + 2, counter))
            out.append('%s}\n' % pad)
    return ''.join(out)


def read_leaf(f, group, leaf, indent):
    pad = ' ' * indent
    reader = READ_KINDS[f.read][0]
    if f.movable and f.has('move'):
        store = 'Set%sMove(std::move(v))' % f.name
    else:
        store = 'Set%s(v)' % f.name
    return ('%s{\n%s  %s v{};\n%s  if (EventLibInternal::%s(%s, "%s", v)) %s;\n%s}\n'
            % (pad, pad, f.type, pad, reader, group, leaf, store, pad))


def emit_read_tree(nodes, group, indent, counter):
    out = []
    pad = ' ' * indent
    for kind, name, item in nodes:
        if kind == 'leaf':
            out.append(read_leaf(item, group, name, indent))
        else:
            counter[0] += 1
            child = 'g%d' % counter[0]
            out.append('%s{\n%s  const EventLibInternal::ReadGroup %s(%s, "%s");\n' % (pad, pad, child, group, name))
            out.append(emit_read_tree(item, child, indent + 2, counter))
            out.append('%s}\n' % pad)
    return ''.join(out)


def field_reads(table):
    fields = [f for f in table.fields if f.read]
    return emit_read_tree(document_tree(fields), 'root', 2, [0])


def field_writes(table, part=False):
    fields = [f for f in table.fields if f.key]
    return emit_tree(document_tree(fields), 'root', 2, [0], part)


class TextLeaf:
    """A field of a text writer, with the class that holds it."""
    def __init__(self, field, qual):
        self.field = field
        self.qual = qual
        self.key = field.key


TEXT_SCALARS = {
    'string': 'String', 'wide': 'Wide', 'strict': 'Strict', 'time': 'Time',
    'unsigned': 'Unsigned', 'signed': 'Signed', 'bool': 'Bool', 'double': 'Double',
}
TEXT_LISTS = {'strings': 'Strings', 'wides': 'Wides', 'bytes': 'Bytes'}
PLAIN_KEY = re.compile(r'^[A-Za-z0-9_@.$-]+$')


def text_leaf(leaf, key, indent):
    f, q = leaf.field, leaf.qual
    if not PLAIN_KEY.match(key):
        raise SystemExit('field %s: key part %r needs escaping' % (f.name, key))
    pad = ' ' * indent
    read = 'const %s* v = PresentField(%s%s, %spresence_, %d)' % (f.type, q, f.member, q, f.bit)
    always = 'true' if f.gate == 'always' else 'false'
    lines = []
    if f.value in TEXT_SCALARS:
        lines.append('if (%s) doc.%s("%s", *v);' % (read, TEXT_SCALARS[f.value], key))
    else:
        if f.value == 'maps':
            call = 'doc.Nested("%s", *v, %s, options)' % (key, always)
        else:
            call = 'doc.%s("%s", *v, %s)' % (TEXT_LISTS[f.value], key, always)
        if f.gate == 'always':
            lines += ['if (%s) {' % read, '  %s;' % call, '} else {',
                      '  doc.EmptyList("%s");' % key, '}']
        else:
            lines.append('if (%s) %s;' % (read, call))
    gate = GATES[f.gate]
    head = '%sif (%s) {\n' % (pad, gate) if gate else '%s{\n' % pad
    return head + ''.join('%s  %s\n' % (pad, l) for l in lines) + '%s}\n' % pad


def emit_text_tree(nodes, indent):
    out = []
    pad = ' ' * indent
    for kind, name, item in nodes:
        if kind == 'leaf':
            out.append(text_leaf(item, name, indent))
        else:
            if not PLAIN_KEY.match(name):
                raise SystemExit('group %r needs escaping' % name)
            out.append('%s{\n%s  const EventLibInternal::TextGroup group(doc, "%s");\n' % (pad, pad, name))
            out.append(emit_text_tree(item, indent + 2))
            out.append('%s}\n' % pad)
    return ''.join(out)


def text_writes(table, base):
    leaves = [TextLeaf(f, '') for f in table.fields if f.key]
    if base is not None and not table.nested:
        leaves = [TextLeaf(f, 'Event::') for f in base.fields if f.key] + leaves
    return emit_text_tree(document_tree(leaves), 2)


def rule_tree(leaves, host=False):
    """The objects of the rule paths; with host, the agent's host object at
    its place in the root."""
    if host and any(leaf.field.rule.split('.')[0] == 'host' for leaf in leaves):
        raise SystemExit('the rule path host is the agent\'s own')
    tree = path_tree(leaves, lambda leaf: leaf.field.rule,
                     [('host', 'host', None)] if host else ())
    seen = {}
    for leaf in leaves:
        if leaf.field.rule in seen:
            raise SystemExit('rule path %s written twice' % leaf.field.rule)
        seen[leaf.field.rule] = leaf
    for path in seen:
        parts = path.split('.')
        for i in range(1, len(parts)):
            if '.'.join(parts[:i]) in seen:
                raise SystemExit('rule path %s is both a value and an object' % path)
    return tree


def rule_leaf(leaf, group, name, indent):
    f, q = leaf.field, leaf.qual
    pad = ' ' * indent
    return ('%sif (const %s* v = PresentField(%s%s, %s, %d)) {\n'
            '%s  EventLibInternal::%s(%s, "%s", *v, TestBit(%shidden_, %d));\n%s}\n'
            % (pad, f.type, q, f.member, present_name(q), f.bit, pad, RULE_WRITERS[f.rkind], group,
               name, q, f.bit, pad))


def present_name(qual):
    """The local copy of the presence bits a conversion writes leaves of."""
    return 'base_present' if qual else 'own_present'


def rule_group_size(members, table):
    """The C++ expression of how many entries a rule object gets: one per
    child object (and the host), one per present leaf, counted from the
    presence bits of the class and of the base record."""
    fixed = sum(1 for kind, _, _ in members if kind != 'leaf')
    terms = [str(fixed)] if fixed or not any(k == 'leaf' for k, _, _ in members) else []
    for qual in ('Event::', ''):
        leaves = [item.field for kind, _, item in members if kind == 'leaf' and item.qual == qual]
        if not leaves:
            continue
        owner = base_table if qual else table
        words = [0] * owner.words
        for f in leaves:
            words[f.bit // owner.width] |= 1 << (f.bit % owner.width)
        bits = '%sBits%s' % (qual, literal(words, owner.width))
        terms.append('EventLibInternal::CountPresent(%s, %s)' % (present_name(qual), bits))
    return ' + '.join(terms)


def emit_rule_tree(nodes, group, indent, counter, table, rows=None, prefix=''):
    """With `rows` (a list the object rows are added to as (number, path)),
    each object row is written only when the conversion's mask holds it, and
    the host object only when it is filled."""
    out = []
    pad = ' ' * indent
    for kind, name, item in nodes:
        if kind == 'leaf':
            out.append(rule_leaf(item, group, name, indent))
        elif kind == 'host':
            guard = 'if (with_host) ' if rows is not None else ''
            out.append('%s%sEventLibInternal::RuleObject(%s, "host", host);\n' % (pad, guard, group))
        else:
            counter[0] += 1
            child = 'g%d' % counter[0]
            path = prefix + name
            if rows is not None:
                rows.append((counter[0], path))
                out.append('%sif (EventLibInternal::RowWanted(mask, %d)) {\n' % (pad, counter[0]))
            else:
                out.append('%s{\n' % pad)
            out.append('%s  EventLibInternal::RuleGroup %s(%s);\n'
                       % (pad, child, rule_group_size(item, table)))
            out.append(emit_rule_tree(item, child, indent + 2, counter, table, rows, path + '.'))
            out.append('%s  EventLibInternal::RuleObject(%s, "%s", %s);\n%s}\n'
                       % (pad, group, name, child, pad))
    return ''.join(out)


def rule_leaves(table, base):
    leaves = [TextLeaf(f, '') for f in table.fields if f.rule]
    if base is not None and not table.nested and not table.root:
        leaves = [TextLeaf(f, 'Event::') for f in base.fields if f.rule] + leaves
    return leaves


def rule_conversion(table, base):
    c = table.name
    tree = rule_tree(rule_leaves(table, base), host=not table.nested)
    if table.nested:
        return ('NimboStatus %s::ToRuleDocument(TyqLib::DataElement& out) const {\n'
                '  {\n    const FieldReadHold hold(*this);\n'
                '    const Bits& own_present = presence_;\n'
                '    EventLibInternal::RuleGroup root(%s);\n%s'
                '    out = TyqLib::DataElement::Object(std::move(root.entries));\n  }\n'
                '  return kStatusSuccess;\n}\n\n'
                % (c, rule_group_size(tree, table), emit_rule_tree(tree, 'root', 4, [0], table)))
    rows = []
    body = ['NimboStatus %s::BuildRuleDocument(std::shared_ptr<TyqLib::RuleEvent>& out,\n'
            '                                 const EventLib::RuleFieldMask* mask) const {\n' % c,
            '  // The host facts first: nothing else is locked while they are read.\n',
            '  const bool with_host = mask == nullptr || mask->host;\n',
            '  EventLibInternal::RuleGroup host(with_host ? 7 : 0);\n',
            '  if (with_host) Orx::BuildHostRuleObject(host.entries);\n',
            '  auto event = std::make_shared<TyqLib::RuleEvent>();\n',
            '  {\n    const FieldReadHold hold(*this);\n',
            '    [[maybe_unused]] const Bits own_present =\n'
            '        EventLibInternal::MaskedPresence(presence_, mask ? &mask->own : nullptr);\n']
    if not table.root:
        body.append('    [[maybe_unused]] const Event::Bits base_present =\n'
                    '        EventLibInternal::MaskedPresence(Event::presence_, mask ? &mask->base : nullptr);\n')
    body += [
            '    EventLibInternal::RuleGroup root(%s);\n' % rule_group_size(tree, table),
            emit_rule_tree(tree, 'root', 4, [0], table, rows),
            '    FillRuleEvent(*event);\n']
    if table.rule_complete:
        body.append('    CompleteRuleEvent(*event);\n')
    body.append('    event->root = TyqLib::DataElement::Object(std::move(root.entries));\n  }\n'
                '  out = std::move(event);\n  return kStatusSuccess;\n}\n\n')
    body.append('void %s::RuleFieldMaskOf(const TyqLib::FieldReads& reads,\n'
                '                          EventLib::RuleFieldMask& out) const {\n' % c)
    body.append('  out = EventLib::RuleFieldMask();\n  out.host = reads.Reads("host");\n')
    for leaf in rule_leaves(table, base):
        body.append('  EventLibInternal::MaskLeaf(reads, "%s", %d, out.%s);\n'
                    % (leaf.field.rule, leaf.field.bit, 'base' if leaf.qual else 'own'))
    if rows and rows[-1][0] >= 64 * 4:
        raise SystemExit('%s has more object rows than a rule mask holds' % c)
    for number, path in rows:
        body.append('  EventLibInternal::MaskLeaf(reads, "%s", %d, out.rows);\n' % (path, number))
    body.append('}\n\n')
    return ''.join(body)


def fill_rule_event(table):
    pid = [f for f in table.fields if f.name == 'Pid'][0]
    stamp = [f for f in table.fields if f.name == 'Timestamp'][0]
    return ('void Event::FillRuleEvent(TyqLib::RuleEvent& event) const {\n'
            '  event.timestamp = %s;\n'
            '  event.typeBit = uint64_t{1} << (static_cast<uint32_t>(EventType) %% 64);\n'
            '  if (const %s* pid = PresentField(%s, presence_, %d)) event.pid = *pid;\n}\n\n'
            % (stamp.member, pid.type, pid.member, pid.bit))


def field_ops(table):
    c = table.name
    out = ['const std::array<%s::FieldOps, %s::kFieldCount>& %s::Fields() {\n' % (c, c, c),
           '  static const std::array<FieldOps, kFieldCount> kFields = {{\n']
    for f in table.fields:
        has = ('[](const %s& r) { return r.Has%s(); }' % (c, f.name)) if f.has('has') else 'nullptr'
        if not f.has('get') or not f.has('has'):
            copy = 'nullptr'
            take = 'nullptr'
        elif f.has('set'):
            copy = '[](%s& t, const %s& s) { t.Set%s(s.Get%s()); }' % (c, c, f.name, f.name)
            take = copy.replace('const %s& s' % c, '%s& s' % c)
        else:
            copy = '[](%s& t, const %s& s) { t.Set%sMove(s.Get%s()); }' % (c, c, f.name, f.name)
            take = copy.replace('const %s& s' % c, '%s& s' % c)
        if take != 'nullptr' and f.movable and f.has('move'):
            take = ('[](%s& t, %s& s) { t.Set%sMove(s.TakeField(s.%s, s.presence_, %d)); }'
                    % (c, c, f.name, f.member, f.bit))
        out.append('      {"%s", %d, %s,\n       %s,\n       %s},\n' % (f.name, f.bit, has, copy, take))
    out.append('  }};\n  return kFields;\n}\n')
    return ''.join(out)


def source(table, base):
    c = table.name
    out = [banner(table), '#include "eventlib/%s.h"\n\n' % table.stem,
           '#include "document/values/build_scope.h"\n'
           '#include "eventlib/internal/document_reader.h"\n#include "eventlib/internal/document_writer.h"\n'
           '#include "eventlib/internal/rule_writer.h"\n'
           '#include "eventlib/internal/text_writer.h"\n']
    if not table.nested:
        out.append('#include "rules/common_schema/document_skeletons.h"\n')
    out.append('\n')
    preset = table.preset_masks()
    if table.nested:
        out.append('%s::%s() = default;\n\n' % (c, c))
        out.append('%s::%s(const %s& other)\n    : RecordCore(other)' % (c, c, c))
        for f in table.fields:
            out.append(',\n      %s(other.%s)' % (f.member, f.member))
        out.append(',\n      presence_(other.presence_),\n      hidden_(other.hidden_),\n'
                   '      detail_(other.detail_) {}\n\n')
        out.append('%s& %s::operator=(const %s& other) {\n' % (c, c, c))
        out.append('  if (this == &other) {\n    field_lock_.LockExclusive();\n    MarkDirty();\n'
                   '    field_lock_.Unlock();\n    return *this;\n  }\n')
        out.append('  %s incoming(other);\n  field_lock_.LockExclusive();\n' % c)
        for f in table.fields:
            out.append('  std::swap(%s, incoming.%s);\n' % (f.member, f.member))
        out.append('  presence_ = incoming.presence_;\n  MarkDirty();\n  field_lock_.Unlock();\n'
                   '  return *this;\n}\n\n')
        out.append('void %s::MergeFrom(const %s& source) {\n' % (c, c))
        for f in table.fields:
            setter = 'Set%sMove' % f.name if f.movable else 'Set%s' % f.name
            out.append('  if (source.Has%s()) %s(source.Get%s());\n' % (f.name, setter, f.name))
        out.append('  field_lock_.LockExclusive();\n  MarkDirty();\n  field_lock_.Unlock();\n}\n\n')
        out.append('%s::~%s() = default;\n\n' % (c, c))
    elif table.root:
        pass  # the constructor, destructor and SetDefaults are written by hand
    else:
        how = table.meta.get('construct', 'always')
        body = []
        body.append('  hidden_ = kHiddenDefaults;\n  detail_ = kDetailDefaults;\n')
        if any(preset):
            body.append('  presence_ = %s;\n' % literal(preset, table.width))
        if how == 'flag':
            out.append('%s::%s(bool applyDefaults) : Event(kEventType, applyDefaults) {\n'
                       '  if (applyDefaults) Event::SetDefaults();\n' % (c, c))
        elif how == 'factory':
            out.append('std::shared_ptr<%s> %s::Create() { return std::make_shared<%s>(CreateKey()); }\n\n'
                       % (c, c, c))
            out.append('%s::%s(CreateKey) : Event(kEventType, true) {\n  Event::SetDefaults();\n' % (c, c))
        else:
            out.append('%s::%s() : Event(kEventType, true) {\n  Event::SetDefaults();\n' % (c, c))
        out.append(''.join(body) + '}\n\n')
        out.append('%s::~%s() = default;\n\n' % (c, c))
    out.append(accessor_bodies(table))
    if table.root:
        out.append('void Event::WriteBaseFields(EventLibInternal::DocGroup& root,\n'
                   '                            const EventLibInternal::DocOptions& options) const {\n'
                   '  (void)options;\n')
        out.append(field_writes(table))
        out.append('}\n\n')
        out.append('NimboStatus Event::ToMap(bool, bool, bool) { return kStatusNotImplemented; }\n\n')
        out.append('void Event::WriteBaseFieldsPart(EventLibInternal::DocGroup& root,\n'
                   '                                const EventLibInternal::DocOptions& options,\n'
                   '                                const EventLib::DocumentPart& part) const {\n'
                   '  (void)options;\n')
        out.append(field_writes(table, True))
        out.append('}\n\n')
        out.append('NimboStatus Event::BuildDocumentPart(Quorvel::QuorvelMap&, bool, bool, bool,\n'
                   '                                     const EventLib::DocumentPart&) {\n'
                   '  return kStatusNotImplemented;\n}\n\n')
    else:
        out.append('NimboStatus %s::ToMap(bool firstOption, bool emitHiddenFields, bool emitCallStacks) {\n' % c)
        out.append('  const EventLibInternal::DocOptions options{firstOption, emitHiddenFields, emitCallStacks};\n'
                   '  (void)options;\n')
        out.append('  (void)cached_.Clear();\n  (void)cached_.Merge(extra_);  // deep copies; no failure to act on\n')
        out.append('  EventLibInternal::DocGroup root(cached_);\n')
        out.append('  const FieldReadHold hold(*this);\n')
        if not table.nested:
            out.append('  WriteBaseFields(root, options);\n')
        out.append(field_writes(table))
        if not table.nested:
            out.append('  InitCommonPart();\n')
        out.append('  return kStatusSuccess;\n}\n\n')
        if not table.nested:
            out.append('NimboStatus %s::BuildDocumentPart(Quorvel::QuorvelMap& out, bool firstOption,\n'
                       '    bool emitHiddenFields, bool emitCallStacks, const EventLib::DocumentPart& part) {\n' % c)
            out.append('  const EventLibInternal::DocOptions options{firstOption, emitHiddenFields, emitCallStacks};\n'
                       '  (void)options;\n')
            out.append('  // The part\'s values come out of one arena, as the whole document\'s do.\n'
                       '  const Quorvel::BuildScope values(512);\n'
                       '  Mutex::LockGuard lock(document_lock_);\n'
                       '  BeginDocumentPart(out);\n'
                       '  EventLibInternal::DocGroup root(out);\n'
                       '  const FieldReadHold hold(*this);\n'
                       '  WriteBaseFieldsPart(root, options, part);\n')
            out.append(field_writes(table, True))
            out.append('  InitCommonPartFor(out, part);\n  return kStatusSuccess;\n}\n\n')
    if table.nested:
        out.append('void %s::WriteTextMembers(EventLibInternal::TextDocument& doc,\n'
                   '                                const EventLibInternal::DocOptions& options) const {\n'
                   '  (void)options;\n' % c)
        out.append(text_writes(table, None))
        out.append('}\n\n')
    elif not table.root:
        out.append('bool %s::WriteText(EventLibInternal::TextDocument& doc,\n'
                   '                      const EventLibInternal::DocOptions& options) const {\n'
                   '  (void)options;\n  const FieldReadHold hold(*this);\n'
                   '  if (!BeginText(doc)) return false;\n' % c)
        out.append(text_writes(table, base))
        out.append('  return doc.Finish();\n}\n\n')
    if table.root:
        out.append('void Event::ReadBaseFields(const EventLibInternal::ReadGroup& root) {\n')
        out.append(field_reads(table))
        out.append('}\n\n')
        out.append('void Event::ReadFields(const EventLibInternal::ReadGroup& root) { ReadBaseFields(root); }\n\n')
    else:
        out.append('void %s::ReadFields(const EventLibInternal::ReadGroup& root) {\n' % c)
        if not table.nested:
            out.append('  ReadBaseFields(root);\n')
        out.append(field_reads(table))
        out.append('}\n\n')
    if table.root:
        out.append(fill_rule_event(table))
    out.append(rule_conversion(table, base))
    out.append('NimboStatus %s::FromJson(std::string_view json) {\n'
               '  Quorvel::QuorvelMap document;\n'
               '  const NimboStatus status = EventLibInternal::ParseDocument(json, document);\n'
               '  if (status != kStatusSuccess) return status;\n'
               '  const EventLibInternal::ReadGroup root(document);\n'
               '  ReadFields(root);\n'
               '  return kStatusSuccess;\n}\n\n' % c)
    out.append(field_ops(table))
    return ''.join(out)


def walk_class_row(t):
    c = t.name
    if t.root:
        make = 'nullptr'
        kind = 'WalkClass::kRoot'
    elif t.nested:
        make = '+[]() -> std::shared_ptr<RecordCore> { return std::make_shared<%s>(); }' % c
        kind = 'WalkClass::kNested'
    else:
        how = t.meta.get('construct', 'always')
        expr = {'flag': 'std::make_shared<%s>(true)' % c, 'factory': '%s::Create()' % c}.get(
            how, 'std::make_shared<%s>()' % c)
        make = '+[]() -> std::shared_ptr<RecordCore> { return %s; }' % expr
        kind = 'WalkClass::kEvent'
    words = ('+[](const RecordCore& r) { auto& x = static_cast<const %s&>(r); '
             'return WalkWords{Widen(x.%s::PresenceBits()), Widen(x.%s::HiddenBits()), '
             'Widen(x.%s::DetailBits())}; }' % (c, c, c, c))
    type_code = t.meta.get('type', '0')
    return ('      {"%s", %s, %s, %s, %d, %d, %s},\n'
            % (c, kind, make, words, len(t.fields), t.width, type_code))


def walk_field_rows(ci, t):
    c = t.name
    out = []
    for f in t.fields:
        T = f.type
        cast = 'static_cast<%s&>(r)' % c
        ccast = 'static_cast<const %s&>(r)' % c
        if f.has('set'):
            setter = '+[](RecordCore& r) { %s.Set%s(Sample<%s>(%d)); }' % (cast, f.name, T, f.bit)
        else:
            setter = '+[](RecordCore& r) { %s.Set%sMove(Sample<%s>(%d)); }' % (cast, f.name, T, f.bit)
        if f.movable and f.has('move'):
            mover = ('+[](RecordCore& r) { %s v = Sample<%s>(%d); %s.Set%sMove(std::move(v)); '
                     'return IsEmptyValue(v); }' % (T, T, f.bit, cast, f.name))
        else:
            mover = 'nullptr'
        has = '+[](const RecordCore& r) { return %s.Has%s(); }' % (ccast, f.name) if f.has('has') else 'nullptr'
        if f.has('get'):
            matches = ('+[](const RecordCore& r) { return SameValue(%s.Get%s(), Sample<%s>(%d)); }'
                       % (ccast, f.name, T, f.bit))
            getter = '+[](const RecordCore& r) { (void)%s.Get%s(); }' % (ccast, f.name)
        else:
            matches = getter = 'nullptr'
        if f.has('hidden') and not t.nested:
            hidden = '+[](const RecordCore& r) { return %s.Is%sHidden(); }' % (ccast, f.name)
        else:
            hidden = 'nullptr'
        flags = []
        if 'rawget' in f.flags:
            flags.append('WalkField::kRawGet')
        if 'preset' in f.flags:
            flags.append('WalkField::kPreset')
        if not f.key:
            flags.append('WalkField::kNoDoc')
        if f.gate == 'always':
            flags.append('WalkField::kAlways')
        out.append('      {%d, "%s", "%s", %d, %s, %s, %s,\n       %s,\n       %s,\n       %s,\n'
                   '       %s,\n       %s,\n       %s,\n       %s, "%s", "%s"},\n'
                   % (ci, f.name, f.kind, f.bit, 'true' if f.hidden else 'false',
                      'true' if f.detail else 'false', ' | '.join(flags) or '0',
                      setter, mover, has, matches, getter, hidden,
                      '"%s"' % (f.count or ''), f.key, f.gate))
    return ''.join(out)


# The walk cases are test data: a header that declares the two tables and
# includes every record class (so that a test including it can name any of
# them), one source per class with that class's field cases (thousands of
# small functions, compiled once and in parallel rather than in every test
# unit that reads the tables) and one source that gathers them.
def walk_cases_header(tables):
    out = ['// Generated by eventlib/gen/generate_records.py from every table in\n'
           '// eventlib/tables: one case per class and per field, for the walk test\n'
           '// and every test that fills records field by field. The cases are\n'
           '// defined once, in the walk_cases/ sources beside this header (the\n'
           '// eventlib_walkcases library). Do not edit.\n#pragma once\n\n'
           '#include <vector>\n\n']
    for t in tables:
        out.append('#include "eventlib/%s.h"\n' % t.stem)
    out.append('#include "eventlib/record_walk_test_util.h"\n\nnamespace tktest {\n\n'
               '// Every record class, nested classes first, then the base record,\n'
               '// then the event classes.\n'
               'const std::vector<WalkClass>& WalkClasses();\n\n'
               '// Every field of every class, in the order of WalkClasses().\n'
               'const std::vector<WalkField>& WalkFields();\n\n'
               '}  // namespace tktest\n')
    return ''.join(out)


def walk_cases_class_source(ci, t):
    return ('// Generated by eventlib/gen/generate_records.py from eventlib/tables/%s.csv:\n'
            '// the walk cases of the fields of %s. Do not edit.\n'
            '#include "eventlib/%s.h"\n'
            '#include "eventlib/record_walk_test_util.h"\n\n'
            'namespace tktest {\n\n'
            'extern const WalkField kWalkFields%s[];\n'
            'extern const unsigned kWalkFieldCount%s;\n\n'
            'constinit const WalkField kWalkFields%s[] = {\n%s};\n'
            'const unsigned kWalkFieldCount%s = %d;\n\n'
            '}  // namespace tktest\n'
            % (t.stem, t.name, t.stem, t.name, t.name, t.name,
               walk_field_rows(ci, t) if t.fields else '      {},\n', t.name, len(t.fields)))


def walk_cases_source(tables):
    out = ['// Generated by eventlib/gen/generate_records.py from every table in\n'
           '// eventlib/tables: the class cases, and the field cases of every class\n'
           '// gathered in class order. Do not edit.\n'
           '#include "eventlib/record_walk_cases.h"\n\nnamespace tktest {\n\n']
    for t in tables:
        out.append('extern const WalkField kWalkFields%s[];\n'
                   'extern const unsigned kWalkFieldCount%s;\n' % (t.name, t.name))
    out.append('\nconst std::vector<WalkClass>& WalkClasses() {\n'
               '  static const std::vector<WalkClass> kClasses = {\n')
    for t in tables:
        out.append(walk_class_row(t))
    out.append('  };\n  return kClasses;\n}\n\n')
    out.append('const std::vector<WalkField>& WalkFields() {\n'
               '  static const std::vector<WalkField> kFields = [] {\n'
               '    std::vector<WalkField> fields;\n')
    for t in tables:
        out.append('    fields.insert(fields.end(), kWalkFields%s, kWalkFields%s + kWalkFieldCount%s);\n'
                   % (t.name, t.name, t.name))
    out.append('    return fields;\n  }();\n  return kFields;\n}\n\n}  // namespace tktest\n')
    return ''.join(out)


def write_if_changed(path, text):
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, 'w') as f:
        f.write(text)


base_table = None


def main(argv):
    global base_table
    out_dir = os.path.join(argv[1], 'eventlib')
    os.makedirs(out_dir, exist_ok=True)
    tables = [Table(p) for p in argv[2:]]
    base_table = next((t for t in tables if t.root), None)
    order = {'root': 1, 'nested': 0}
    tables.sort(key=lambda t: (order.get('root' if t.root else 'nested' if t.nested else '', 2), t.stem))
    base = [t for t in tables if t.root]
    base_fields = [('Event', f) for f in base[0].fields if f.key] if base else []
    for t in tables:
        own = [(t.name, f) for f in t.fields if f.key]
        check_keys(own if t.nested or t.root else base_fields + own)
    for _, f in base_fields:
        # The base block's gates are the constructor's two bit sets.
        if (f.gate == 'hidden') != f.hidden or (f.gate == 'stacks') != f.detail:
            raise SystemExit('base field %s: gate %r does not match its hidden/detail bits' %
                             (f.name, f.gate))
    for t in tables:
        write_if_changed(os.path.join(out_dir, t.stem + '.h'), header(t))
        write_if_changed(os.path.join(out_dir, t.stem + '.cc'), source(t, base[0] if base else None))
    write_if_changed(os.path.join(out_dir, 'record_walk_cases.h'), walk_cases_header(tables))
    cases_dir = os.path.join(argv[1], 'walk_cases')
    os.makedirs(cases_dir, exist_ok=True)
    for ci, t in enumerate(tables):
        write_if_changed(os.path.join(cases_dir, t.stem + '_walk_cases.cc'),
                         walk_cases_class_source(ci, t))
    write_if_changed(os.path.join(cases_dir, 'record_walk_cases.cc'), walk_cases_source(tables))


if __name__ == '__main__':
    main(sys.argv)
