// The machine's own contract, with programs assembled by hand for the
// instructions whose nodes are built elsewhere (text slicing, hashing,
// number parsing, address tests, loops and document walks).
#include "tyq/vm/machine.h"

#include <gtest/gtest.h>

// The width has to be set before pcre2.h is included: it maps the generic names used below to the
// 8-bit library, whose code type is what the program's regex handles own.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#include "document/values/quorvel_map.h"
#include "tyq/tyq_test_util.h"
#include "tyq/util/string_utils.h"

namespace TyqLib::VM {
namespace {

// Assembles a program instruction by instruction.
struct Asm {
  Program program;
  // Returns the assembler itself, so a program reads left to right in execution order. The operand
  // stays 0 for instructions that take none.
  Asm& Op(uint8_t code, uint16_t operand = 0) {
    program.Append(code, operand);
    return *this;
  }
  // The operand is the pool index, so pushing the same text twice shares one pool entry. A failed
  // expectation is recorded but does not stop the assembly.
  Asm& Str(const std::string& text) {
    uint16_t index = 0;
    EXPECT_EQ(program.InternString(text.data(), text.size(), index), kStatusSuccess);
    return Op(PushString, index);
  }
  // The pool holds bare 64-bit patterns; only the push instruction says how they are read.
  // Signed(-3) is stored as 0xFFFFFFFFFFFFFFFD and comes back as -3 through PushSigned.
  Asm& Num(uint8_t code, uint64_t bits) {
    uint16_t index = 0;
    EXPECT_EQ(program.AddNumber(bits, index), kStatusSuccess);
    return Op(code, index);
  }
  Asm& Unsigned(uint64_t v) { return Num(PushUnsigned, v); }
  Asm& Signed(int64_t v) { return Num(PushSigned, static_cast<uint64_t>(v)); }
  Asm& Bool(bool b) { return Op(PushBool, b ? 1 : 0); }
  // Completes the program and runs it, so every instruction must be in place before the call.
  // `kind` decides how the payload is read and has to fit the value the last instruction leaves.
  // The run is expected to succeed; programs meant to fail go through EvaluateCondition directly.
  DataElement Value(Types::PrimitiveType kind, const RuleEvent* event = nullptr) {
    program.Finish(kind);
    DataElement out;
    EXPECT_EQ(EvaluateValue(program, event, out), kStatusSuccess);
    return out;
  }
};

TEST(OpcodeTableTest, EveryCodeHasItsEntry) {
  // Codes run from 0 to 118 and index the table directly, so a new instruction changes this count
  // and the last code below, as well as the first invalid code, 119, used in RunContract.
  ASSERT_EQ(kOpcodeTable.size(), 119u);
  EXPECT_STREQ(kOpcodeTable[EqualBool].name, "EqualBool");
  EXPECT_STREQ(kOpcodeTable[ProcessDescendantOf].name, "ProcessDescendantOf");
  EXPECT_EQ(kOpcodeTable[118].code, 118);
}

// A run must end with exactly one value on its stack. Two values, no value, an operand missing
// from the stack, an unknown code and a pool index out of range are all reported as the same
// failure status, while a null result is a normal outcome.
TEST(MachineTest, RunContract) {
  Asm two;
  two.Bool(true).Bool(true);
  two.program.Finish(Types::Boolean);
  bool result = false;
  EXPECT_EQ(EvaluateCondition(two.program, nullptr, result), kStatusUnexpectedFailure);

  Asm none;
  none.program.Finish(Types::Boolean);
  EXPECT_EQ(EvaluateCondition(none.program, nullptr, result), kStatusUnexpectedFailure);

  Asm underflow;
  underflow.Op(Not);
  EXPECT_EQ(EvaluateCondition(underflow.program, nullptr, result), kStatusUnexpectedFailure);

  Asm bad;
  bad.Op(119);
  EXPECT_EQ(EvaluateCondition(bad.program, nullptr, result), kStatusUnexpectedFailure);

  Asm bad_pool;
  // The string pool is empty here, so index 3 has nothing behind it.
  bad_pool.Op(PushString, 3);
  EXPECT_EQ(EvaluateCondition(bad_pool.program, nullptr, result), kStatusUnexpectedFailure);

  Asm null;
  null.Op(PushNull);
  null.program.Finish(Types::Boolean);
  // Preset to the opposite, so that the check below proves a null condition writes false rather
  // than leaving the variable alone.
  result = true;
  ASSERT_EQ(EvaluateCondition(null.program, nullptr, result), kStatusSuccess);
  EXPECT_FALSE(result);
  // Starts as a number for the same reason: the null result has to replace it.
  DataElement value(uint64_t{1});
  ASSERT_EQ(EvaluateValue(null.program, nullptr, value), kStatusSuccess);
  EXPECT_EQ(value.kind(), kDataNull);

  Asm present_null;
  // A result kind of Null gives no way to read a payload, so a value that is present is an error
  // here and not a silent null.
  present_null.Bool(true);
  present_null.program.Finish(Types::Null);
  EXPECT_EQ(EvaluateValue(present_null.program, nullptr, value), kStatusUnexpectedFailure);
  EXPECT_EQ(value.kind(), kDataNull);
}

TEST(MachineTest, ComputedStringsOutliveTheRun) {
  Asm concat;
  // Concat takes its operand count from the instruction and puts the value on top of the stack
  // first, so the parts are pushed in reverse: "b", then "a", gives "ab".
  concat.Str("b").Str("a").Op(Concat, 2);
  const DataElement out = concat.Value(Types::String);
  ASSERT_EQ(out.kind(), kDataString);
  EXPECT_EQ(out.AsString(), "ab");
}

TEST(MachineTest, ThreadedJumpsKeepTheirMeaning) {
  // (a or b) or c in a condition: the first jump lands on the second and is
  // threaded past it, to the end.
  for (bool a : {false, true}) {
    Asm chain;
    // No Or instruction joins the parts: a jump that is not taken drops its value, so one value is
    // left at the end whichever way the run goes.
    chain.Bool(a).Op(OrJump, 1).Bool(false).Op(OrJump, 1).Bool(false);
    chain.program.Finish(Types::Boolean);
    // The jump at 1 first targets 1 + 1 + 1 = 3, where the second jump targets 3 + 1 + 1 = 5, the
    // end. Threaded, the first goes to 5 directly, stored as 5 - 1 - 1 = 3.
    EXPECT_EQ(chain.program.code[1].operand, 3);
    // The maximum is taken before threading and leaves out targets at the end of the code, so it
    // stays 3 although the first jump now goes to 5.
    EXPECT_EQ(chain.program.maxJumpTarget, 3u);
    bool result = !a;
    ASSERT_EQ(EvaluateCondition(chain.program, nullptr, result), kStatusSuccess);
    EXPECT_EQ(result, a);
  }
  // (a and b) and c in value use: a false a skips the rest at once.
  Asm values;
  // In value use the jump keeps its value on the stack, because And needs both operands when the
  // jump is not taken.
  values.Bool(false).Op(JumpIfFalse, 2).Bool(true).Op(And).Op(JumpIfFalse, 2).Bool(true).Op(And);
  values.program.Finish(Types::Boolean);
  // The jump at 1 targets 4, where the second jump targets 4 + 2 + 1 = 7, the end; the threaded
  // distance is 7 - 1 - 1 = 5.
  EXPECT_EQ(values.program.code[1].operand, 5);
  // Value runs Finish a second time. The jump at 1 now targets 7, the code size, so it is passed
  // over and the operand stays 5.
  const DataElement out = values.Value(Types::Boolean);
  ASSERT_EQ(out.kind(), kDataBool);
  EXPECT_FALSE(out.AsBool());
}

// Operands are pushed in argument order, with null for an optional one left out. For substring, a
// negative start counts from the end (-3 of 5 gives 2, "llo"), the end is exclusive, a start equal
// to the length gives an empty text, and a start beyond it or past the end position gives null. An
// index is counted from the beginning of the text even when the search starts later: from 3, the
// "c" of "abcabc" is at 5.
TEST(MachineTest, TextInstructions) {
  // A default DataElement is the expected null. The kind is given even then, since the program's
  // result type is fixed before the run.
  const struct {
    const char* label;
    std::function<void(Asm&)> build;
    Types::PrimitiveType kind;
    DataElement expected;
  } cases[] = {
      {"substring(hello, -3)", [](Asm& a) { a.Str("hello").Signed(-3).Op(PushNull).Op(Substring); },
       Types::String, DataElement("llo")},
      {"substring(hello, 1, 3)", [](Asm& a) { a.Str("hello").Signed(1).Signed(3).Op(Substring); },
       Types::String, DataElement("el")},
      {"substring(hello, 4, 2)", [](Asm& a) { a.Str("hello").Signed(4).Signed(2).Op(Substring); },
       Types::String, DataElement()},
      {"substring(hello, 6)", [](Asm& a) { a.Str("hello").Signed(6).Op(PushNull).Op(Substring); },
       Types::String, DataElement()},
      {"substring(hello, 5)", [](Asm& a) { a.Str("hello").Signed(5).Op(PushNull).Op(Substring); },
       Types::String, DataElement("")},
      {"between", [](Asm& a) { a.Str("a[b]c[d]e").Str("[").Str("]").Op(PushNull).Op(Between); },
       Types::String, DataElement("b")},
      {"between greedy",
       [](Asm& a) { a.Str("a[b]c[d]e").Str("[").Str("]").Bool(true).Op(Between); }, Types::String,
       DataElement("b]c[d")},
      {"between null left",
       [](Asm& a) { a.Str("a[b]").Op(PushNull).Str("]").Op(PushNull).Op(Between); }, Types::String,
       DataElement("a[b]")},
      {"between ab", [](Asm& a) { a.Str("ab").Str("a").Str("b").Op(PushNull).Op(Between); },
       Types::String, DataElement("")},
      {"indexof from 3", [](Asm& a) { a.Str("abcabc").Str("c").Unsigned(3).Op(IndexOf); },
       Types::UnsignedInteger, DataElement(uint64_t{5})},
      {"indexof from 7", [](Asm& a) { a.Str("abcabc").Str("c").Unsigned(7).Op(IndexOf); },
       Types::UnsignedInteger, DataElement()},
      {"indexof x", [](Asm& a) { a.Str("abcabc").Str("x").Unsigned(0).Op(IndexOf); },
       Types::UnsignedInteger, DataElement()},
      {"indexof~ é in CAFÉ",
       [](Asm& a) { a.Str("CAF\xC3\x89").Str("\xC3\xA9").Unsigned(0).Op(IndexOfFolded); },
       Types::UnsignedInteger, DataElement(uint64_t{3})},
      {"signed to text", [](Asm& a) { a.Signed(-5000000000).Op(SignedToString); }, Types::String,
       DataElement("-5000000000")},
      {"unsigned to text", [](Asm& a) { a.Unsigned(~uint64_t{0}).Op(UnsignedToString); },
       Types::String, DataElement("18446744073709551615")},
      {"double to text",
       [](Asm& a) {
         double d = 0.1;
         uint64_t bits;
         // Copies the bit pattern, as a conversion to an integer would turn 0.1 into 0.
         std::memcpy(&bits, &d, 8);
         a.Num(PushDouble, bits).Op(DoubleToString);
       },
       Types::String, DataElement("0.100000")},
      {"bool to text", [](Asm& a) { a.Bool(false).Op(BoolToString); }, Types::String,
       DataElement("false")},
      {"concat with null", [](Asm& a) { a.Str("x").Op(PushNull).Op(Concat, 2); }, Types::String,
       DataElement()},
      {"parse 2.5", [](Asm& a) { a.Str(" 2.5").Op(ParseDecimal); }, Types::Double,
       DataElement(2.5)},
      {"parse 2.5x", [](Asm& a) { a.Str("2.5x").Op(ParseDecimal); }, Types::Double, DataElement()},
      {"parse empty", [](Asm& a) { a.Str("").Op(ParseDecimal); }, Types::Double, DataElement()},
      {"parse 1e999", [](Asm& a) { a.Str("1e999").Op(ParseDecimal); }, Types::Double,
       DataElement()},
      {"hex 0x1F", [](Asm& a) { a.Str("0x1F").Op(ParseHex); }, Types::UnsignedInteger,
       DataElement(uint64_t{31})},
      {"hex ff blank", [](Asm& a) { a.Str("ff ").Op(ParseHex); }, Types::UnsignedInteger,
       DataElement()},
      {"hash abc", [](Asm& a) { a.Str("abc").Op(PushNull).Op(Hash); }, Types::String,
       DataElement("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"char count", [](Asm& a) { a.Str("\xC3\xA9").Op(CharCount); }, Types::UnsignedInteger,
       DataElement(uint64_t{1})},
  };
  for (const auto& c : cases) {
    Asm a;
    c.build(a);
    const DataElement out = a.Value(c.kind);
    // Two elements count as equal when neither orders before the other. The kinds are compared
    // separately, so the check does not rest on how the ordering treats different kinds.
    EXPECT_EQ(out.kind(), c.expected.kind()) << c.label;
    EXPECT_FALSE(out < c.expected || c.expected < out) << c.label;
  }
  // The salt comes first: hash("abc", "x") is the digest of "xabc".
  Asm salted;
  // The salt is the second operand pushed; a null there, as in the plain program, means no salt.
  salted.Str("abc").Str("x").Op(Hash);
  Asm plain;
  plain.Str("xabc").Op(PushNull).Op(Hash);
  EXPECT_EQ(salted.Value(Types::String).AsString(), plain.Value(Types::String).AsString());
}

TEST(MachineTest, AddressTests) {
  IpUtils::Cidr net;
  IpUtils::AddressFamily family;
  ASSERT_EQ(IpUtils::ParseCidr("10.0.0.0/8", net, family), kStatusSuccess);
  const struct {
    const char* address;
    DataElement expected;
  } cases[] = {{"10.0.0.1", DataElement(true)},
               {"11.0.0.1", DataElement(false)},
               {"no address", DataElement(false)},
               {nullptr, DataElement()}};
  for (const auto& c : cases) {
    Asm run;
    // The instruction's operand picks a list, so operand 0 below stands for this one.
    run.program.cidrLists.emplace_back();
    run.program.cidrLists.back().push_back(net);
    if (c.address != nullptr) {
      run.Str(c.address);
    } else {
      run.Op(PushNull);
    }
    run.Op(CidrMatchV4, 0);
    const DataElement out = run.Value(Types::Boolean);
    EXPECT_EQ(out.kind(), c.expected.kind()) << (c.address ? c.address : "null");
    EXPECT_FALSE(out < c.expected || c.expected < out) << (c.address ? c.address : "null");
  }
  Asm out_of_range;
  // This program has no address list at all; a bad list index must fail the run instead of reading
  // as no match.
  out_of_range.Str("10.0.0.1").Op(CidrMatchV4, 1);
  bool result;
  EXPECT_EQ(EvaluateCondition(out_of_range.program, nullptr, result), kStatusUnexpectedFailure);
}

// One true element makes the loop true even beside nulls; without a true, one null makes it null;
// otherwise it is false, which covers the empty list.
TEST(MachineTest, ArrayLoopIsThreeValued) {
  const struct {
    std::vector<DataElement> elements;
    DataElement expected;
  } cases[] = {
      {{}, DataElement(false)},
      {{DataElement(false), DataElement()}, DataElement()},
      {{DataElement(), DataElement(true)}, DataElement(true)},
      {{DataElement(false), DataElement(false)}, DataElement(false)},
      {{DataElement(uint64_t{1})}, DataElement()},  // another kind binds as null
  };
  for (const auto& c : cases) {
    auto event = std::make_shared<RuleEvent>();
    event->root = DataElement::Object({{"l", DataElement::List(c.elements)}});
    Asm a;
    // l: loop body is BindBool, LoadVariable 0, Halt.
    a.Op(PushEventRoot).Str("l");
    // GetMember takes its name from the string pool, so the push just assembled becomes the lookup
    // by changing its code and keeping its index.
    a.program.code.back().opcode = GetMember;
    // The loop's operand is the length of its body, Halt included: three instructions here.
    a.Op(ArrayLoop, 3).Op(BindBool).Op(LoadVariable, 0).Op(Halt);
    // The body binds one variable, number 0, so the program declares one register.
    a.program.registerCount = 1;
    const DataElement out = a.Value(Types::Boolean, event.get());
    EXPECT_EQ(out.kind(), c.expected.kind());
    EXPECT_FALSE(out < c.expected || c.expected < out);
  }
  auto event = std::make_shared<RuleEvent>();
  event->root = DataElement::Object({{"o", DataElement::Object({})}});
  Asm object;
  object.Op(PushEventRoot).Str("o");
  object.program.code.back().opcode = GetMember;
  // The member is an object where the loop needs a list, which fails the run rather than giving
  // null. The body is two instructions long, hence operand 2.
  object.Op(ArrayLoop, 2).Op(LoadVariable, 0).Op(Halt);
  bool result;
  EXPECT_EQ(EvaluateCondition(object.program, event.get(), result), kStatusUnexpectedFailure);
}

TEST(MachineTest, DocumentInstructions) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetU64("n", 12), kStatusSuccess);
  ASSERT_EQ(document.EnsureVector("v"), kStatusSuccess);
  auto run = [&](std::function<void(Asm&)> build, Types::PrimitiveType kind, bool& result) {
    Asm a;
    // DocumentGetMember indexes this pool, not the string pool that GetMember uses: 0 is "n" and 1
    // is "v".
    a.program.memberNames.push_back("n");
    a.program.memberNames.push_back("v");
    build(a);
    a.program.Finish(kind);
    return EvaluateDocumentCondition(a.program, &document, result);
  };
  bool result = false;
  // n as text equals "12".
  ASSERT_EQ(run(
                [](Asm& a) {
                  // The member holds the number 12, so it has to be turned into text before a
                  // string comparison can apply.
                  a.Op(PushDocument)
                      .Op(DocumentGetMember, 0)
                      .Op(DocumentToString)
                      .Str("12")
                      .Op(EqualString);
                },
                Types::Boolean, result),
            kStatusSuccess);
  EXPECT_TRUE(result);
  // A walk over an empty vector gives null.
  ASSERT_EQ(run(
                [](Asm& a) {
                  // The body would yield true for an element, so a null can only come from the
                  // vector having none.
                  a.Op(PushDocument)
                      .Op(DocumentGetMember, 1)
                      .Op(DocumentWalk, 2)
                      .Op(PushBool, 1)
                      .Op(Halt);
                  // A null condition is reported as false, so IsNull is needed to tell the walk's
                  // null from a plain false.
                  a.Op(IsNull);
                },
                Types::Boolean, result),
            kStatusSuccess);
  EXPECT_TRUE(result);
  // Descendant-of without a lineage service: null, and its names are popped.
  ASSERT_EQ(run([](Asm& a) { a.Str("x").Str("y").Unsigned(2).Op(ProcessDescendantOf).Op(IsNull); },
                Types::Boolean, result),
            kStatusSuccess);
  // The 2 is the number of names beneath it. A name left on the stack would make two values at the
  // end and fail the run, so the success status checks the popping.
  EXPECT_TRUE(result);
  Asm no_document;
  // EvaluateCondition supplies no document, and pushing one that is not there is a failure, not a
  // null.
  no_document.Op(PushDocument);
  EXPECT_EQ(EvaluateCondition(no_document.program, nullptr, result), kStatusUnexpectedFailure);
}

TEST(MachineTest, RegexMatchIsBoundedAndAnchored) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Returns a raw pointer that the caller must own; `match` hands it straight to the program's
  // regex handle, which frees it with the program.
  auto compile = [&](const char* pattern) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_ANCHORED | PCRE2_UTF | PCRE2_DOTALL, &error, &offset, nullptr);
  };
  auto match = [&](uint16_t index, const std::string& subject) {
    Asm run;
    // `index` only chooses the pattern. Each run has a single regex, so the instruction's operand
    // stays 0.
    run.program.regexes.emplace_back(compile(index == 0 ? "ab.*?c$" : "(a+)+$"));
    run.Str(subject).Op(RegexMatch, 0);
    return run.Value(Types::Boolean);
  };
  EXPECT_TRUE(match(0, "abxxc").AsBool());
  // "abc" does occur in the subject, but the anchored pattern may only match at its first
  // character.
  EXPECT_FALSE(match(0, "xabc").AsBool());
  // Catastrophic backtracking hits the match limit and counts as no match.
  EXPECT_FALSE(match(1, std::string(40, 'a') + "b").AsBool());
  // Without the final "b" the same pattern matches on its first try, so the false above is not a
  // general refusal of the pattern. Forty letters can be split into groups in 2^39 ways, which is
  // what the limit cuts short.
  EXPECT_TRUE(match(1, std::string(40, 'a')).AsBool());
}

// One program reads a member of objects whose layouts change from one event
// to the next (the lookup remembers where it found the name last time):
// each read gives the member of that object, or null where it has none.
TEST(MachineTest, MemberLookupsFollowObjectsOfChangingLayout) {
  Asm get;
  get.Op(PushEventRoot).Str("name");
  get.program.code.back().opcode = GetMemberString;
  // Finish is called once, before the loop, because each call resets the hints to 0. The runs
  // below therefore use EvaluateValue directly instead of the assembler's Value, and each starts
  // with the hint the previous one left.
  get.program.Finish(Types::String);
  const auto text = [](const char* t) { return DataElement(t); };
  // The order matters. After the first case the name was at position 1, which the next object,
  // with one member, does not have; later "names" sits at that position and must not pass for
  // "name".
  const struct {
    std::vector<DataEntry> members;
    const char* expected;  // null: no member
  } cases[] = {
      {{{"a", text("1")}, {"name", text("first")}, {"z", text("2")}}, "first"},
      {{{"name", text("second")}}, "second"},
      {{{"a", text("1")}, {"b", text("2")}, {"c", text("3")}, {"name", text("third")}}, "third"},
      {{{"a", text("1")}, {"b", text("2")}}, nullptr},
      {{{"a", text("1")}, {"names", text("no")}, {"z", text("2")}}, nullptr},
      {{}, nullptr},
      {{{"a", text("1")}, {"name", text("again")}, {"z", text("2")}}, "again"},
  };
  // In the second round the first case starts from the hint of the last case instead of the
  // initial 0.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      RuleEvent event;
      event.root = DataElement::Object(c.members);
      DataElement out;
      ASSERT_EQ(EvaluateValue(get.program, &event, out), kStatusSuccess);
      if (c.expected == nullptr) {
        EXPECT_EQ(out.kind(), kDataNull);
      } else {
        EXPECT_EQ(out.AsString(), c.expected);
      }
    }
  }
}

// Folding gives the library's folding of every text, the texts that are
// already folded (handed on without a copy) included.
TEST(MachineTest, FoldingMatchesTheLibraryForFoldedAndUnfoldedTexts) {
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, the "e" or "B" would become part of the escape.
  const char* const texts[] = {"",
                               "cmd.exe",
                               "CMD.EXE",
                               "c:\\windows\\x",
                               "Stra\xc3\x9f"
                               "e",
                               "\xc3\x80"
                               "B",
                               "\xc3\xa9t\xc3\xa9",
                               "a\xe2\x84\xaa"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (uint8_t op : {uint8_t{FoldCase}, uint8_t{AsciiLower}}) {
      Asm fold;
      fold.Str(text).Op(op);
      const DataElement out = fold.Value(Types::String);
      // The expected text is computed, not written out, so the instruction is held to the
      // library's result even where folding changes the length.
      EXPECT_EQ(out.AsString(),
                op == FoldCase ? StringUtils::FoldCase(text) : StringUtils::AsciiLower(text));
    }
  }
}

}  // namespace
}  // namespace TyqLib::VM
