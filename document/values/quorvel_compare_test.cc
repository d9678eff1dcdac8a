// Tests of Compare across every pair of kinds: the listed orders, the
// antisymmetry of the whole order over a matrix of sample values, the exact
// order of numbers of different kinds and the place of NaN.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"

namespace Quorvel {
namespace {

// A NaN is unequal even to itself under ==, so an order built on plain < and == would leave it
// without a place. It appears below with both signs, because negation yields another NaN and
// Compare has to treat the two as equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

QuorvelValue Text(std::string text) { return MakeString(std::move(text), true); }

// Takes the elements by value so that each handle can be moved into the vector; an empty argument
// gives an empty vector.
QuorvelValue List(std::vector<QuorvelValue> elements) {
  auto vector = std::make_shared<QuorvelVector>();
  for (auto& element : elements) vector->Append(std::move(element));
  return vector;
}

// The entries go in through SetValue in the order given, so a repeated key would keep only its
// last value. The status is dropped because SetValue fails only for a null handle.
QuorvelValue Map(std::vector<std::pair<std::string, QuorvelValue>> entries) {
  QuorvelMap map;
  for (auto& [key, value] : entries) (void)map.SetValue(key, std::move(value));
  return MakeMap(std::move(map));
}

struct Sample {
  // Printed when an expectation fails, since the compared values themselves are not readable in
  // the output.
  const char* name;
  QuorvelValue value;
};

// The samples sit where a careless comparison goes wrong. 2^53+1 has no exact double and would
// round to 2^53, and the largest uint64_t would round to 2^64, so comparing through double would
// call each pair equal. The texts that look like numbers or booleans bring in comparisons across
// kinds. A value added here is picked up by both matrix tests below.
std::vector<Sample> Samples() {
  return {
      {"null", MakeNull()},
      {"true", MakeBool(true)},
      {"false", MakeBool(false)},
      {"u0", MakeU64(0)},
      {"u5", MakeU64(5)},
      {"umax", MakeU64(std::numeric_limits<uint64_t>::max())},
      {"u2^53+1", MakeU64((1ULL << 53) + 1)},
      {"s-1", MakeS64(-1)},
      {"s5", MakeS64(5)},
      {"smin", MakeS64(std::numeric_limits<int64_t>::min())},
      {"d5", MakeDouble(5.0)},
      {"d4.5", MakeDouble(4.5)},
      {"d-0", MakeDouble(-0.0)},
      {"d2^53", MakeDouble(9007199254740992.0)},
      {"d2^64", MakeDouble(18446744073709551616.0)},
      {"dinf", MakeDouble(kInf)},
      {"d-inf", MakeDouble(-kInf)},
      {"nan", MakeDouble(kNaN)},
      {"nan2", MakeDouble(-kNaN)},
      {"'5'", Text("5")},
      {"'7'", Text("7")},
      {"'true'", Text("true")},
      {"'abc'", Text("abc")},
      {"''", Text("")},
      {"'-1'", Text("-1")},
      {"'4.5'", Text("4.5")},
      {"[]", List({})},
      {"[1,2]", List({MakeU64(1), MakeU64(2)})},
      {"[1,3]", List({MakeU64(1), MakeU64(3)})},
      {"[null]", List({MakeNull()})},
      {"{}", Map({})},
      {"{a:1}", Map({{"a", MakeU64(1)}})},
      {"{b:1}", Map({{"b", MakeU64(1)}})},
      {"{a:2}", Map({{"a", MakeU64(2)}})},
      {"{k:1,m:2}", Map({{"k", MakeU64(1)}, {"m", MakeU64(2)}})},
      {"{j:9,k:1}", Map({{"j", MakeU64(9)}, {"k", MakeU64(1)}})},
  };
}

// Antisymmetry says that swapping the operands flips the sign. It does not prove transitivity; for
// numbers the ladder test further down covers that.
TEST(QuorvelCompare, AntisymmetricOverEveryPairOfSamples) {
  const std::vector<Sample> samples = Samples();
  for (const Sample& a : samples) {
    // This holds for the NaN samples too, which rules out an implementation that answers "not
    // equal" for them.
    EXPECT_EQ(a.value->Compare(*a.value), 0) << a.name;
    for (const Sample& b : samples) {
      const int ab = a.value->Compare(*b.value);
      const int ba = b.value->Compare(*a.value);
      // Callers may rely on exactly -1, 0 or 1, so a raw byte difference such as 4 would fail here
      // even if its sign were right.
      EXPECT_TRUE(ab >= -1 && ab <= 1) << a.name << " vs " << b.name;
      EXPECT_EQ(ab, -ba) << a.name << " vs " << b.name;
    }
  }
}

TEST(QuorvelCompare, KindsOrderNullScalarsVectorMap) {
  const std::vector<Sample> samples = Samples();
  // Maps a value to its rank among the coarse groups: null 0, any scalar 1, vector 2, map 3. Text
  // and numbers share group 1 because their mutual order depends on content.
  auto group = [](const QuorvelValue& value) {
    switch (value->Type()) {
      case ValueType::Null:
        return 0;
      case ValueType::Vector:
        return 2;
      case ValueType::Map:
        return 3;
      default:
        return 1;
    }
  };
  for (const Sample& a : samples) {
    for (const Sample& b : samples) {
      // Within one group the result depends on the values, which the other tests check. Both
      // directions of a pair from different groups are reached, as the loops visit (a, b) and (b,
      // a).
      if (group(a.value) == group(b.value)) continue;
      EXPECT_EQ(a.value->Compare(*b.value), group(a.value) < group(b.value) ? -1 : 1)
          << a.name << " vs " << b.name;
    }
  }
}

TEST(QuorvelCompare, NumbersFormATotalOrderWithNaNLast) {
  // Ascending by exact value; equal neighbours are marked.
  const struct {
    QuorvelValue value;
    // True when the value equals the row above it. The first row must be false, or the rank search
    // below would step before the array.
    bool equals_previous;
  } ladder[] = {
      {MakeDouble(-kInf), false},
      {MakeS64(std::numeric_limits<int64_t>::min()), false},
      {MakeS64(-1), false},
      {MakeDouble(-0.5), false},
      {MakeDouble(-0.0), false},
      {MakeU64(0), true},
      {MakeS64(0), true},
      {MakeDouble(4.5), false},
      {MakeU64(5), false},
      {MakeS64(5), true},
      {MakeDouble(5.0), true},
      {MakeDouble(9007199254740992.0), false},  // 2^53
      {MakeU64((1ULL << 53) + 1), false},       // not equal to its rounded double
      {MakeU64(std::numeric_limits<uint64_t>::max()), false},
      {MakeDouble(18446744073709551616.0), false},  // 2^64
      {MakeDouble(kInf), false},
      {MakeDouble(kNaN), false},
      {MakeDouble(-kNaN), true},
  };
  for (size_t i = 0; i < std::size(ladder); ++i) {
    for (size_t j = 0; j < std::size(ladder); ++j) {
      // The rank of a row is the index of the first row in its run of equals. For i = 6 (signed 0)
      // the walk goes 6, 5, 4 and stops at -0.0; for j = 10 (double 5.0) it stops at 8. Since 4 <
      // 8, -1 is expected, while rows 4, 5 and 6 compare as 0 with one another.
      size_t rank_i = i, rank_j = j;
      while (ladder[rank_i].equals_previous) --rank_i;
      while (ladder[rank_j].equals_previous) --rank_j;
      const int expected = rank_i < rank_j ? -1 : (rank_i > rank_j ? 1 : 0);
      EXPECT_EQ(ladder[i].value->Compare(*ladder[j].value), expected) << i << " vs " << j;
    }
  }
}

// Each row is checked only in the direction written, so a reversed pair needs its own row. Note
// that true orders before false, against their usual numeric order, and that numbers order after
// booleans.
TEST(QuorvelCompare, ListedPairs) {
  const struct {
    QuorvelValue a;
    QuorvelValue b;
    // For the last row, both maps have two entries, so the first keys decide: "k" is greater than
    // "j" and the result is 1, whatever the values 9 and 1 would say.
    int expected;
  } cases[] = {
      // Kept as listed.
      {MakeU64(5), Text("7"), -1},
      {MakeU64(5), Text("5"), 0},
      {MakeBool(true), Text("true"), 0},
      {MakeBool(true), MakeBool(false), -1},
      {MakeBool(false), MakeBool(true), 1},
      {List({}), Map({}), -1},
      {List({}), MakeU64(1), 1},
      {List({}), Text("x"), 1},
      {List({MakeU64(1), MakeU64(2)}), List({MakeU64(1), MakeU64(3)}), -1},
      {List({MakeU64(1)}), List({MakeU64(1), MakeU64(2)}), -1},
      {Map({}), List({}), 1},
      {Map({{"a", MakeU64(1)}}), Map({{"a", MakeU64(1)}, {"b", MakeU64(1)}}), -1},
      {Text("ab"), Text("abc"), -1},
      {Text("b"), Text("abc"), 1},
      {Text("\xFF"), Text("a"), 1},  // unsigned bytes
      // Changed so that the order is antisymmetric.
      {Text("7"), MakeU64(5), 1},
      {MakeU64(1), MakeNull(), 1},
      {Text("x"), MakeNull(), 1},
      {MakeU64(1), MakeBool(true), 1},
      {MakeU64(5), MakeS64(-1), 1},
      {MakeU64(5), MakeDouble(4.5), 1},
      {MakeDouble(kNaN), MakeDouble(1), 1},
      {MakeDouble(kNaN), MakeDouble(kNaN), 0},
      {Text("abc"), MakeU64(5), 1},  // text that is no number orders after numbers
      {MakeU64(5), Text("abc"), -1},
      {Map({{"k", MakeU64(1)}, {"m", MakeU64(2)}}), Map({{"j", MakeU64(9)}, {"k", MakeU64(1)}}), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a->Compare(*cases[i].b), cases[i].expected) << "case " << i;
  }
}

TEST(QuorvelCompare, MapsWithEqualEntriesInsertedInOtherOrdersAreEqual) {
  QuorvelMap first, second;
  (void)first.SetU64("z", 1);
  (void)first.SetString("a", "x");
  (void)second.SetString("a", "x");
  (void)second.SetU64("z", 1);
  // Equality must come from the contents in key order, as the two maps were filled in opposite
  // orders.
  EXPECT_EQ(first.Compare(second), 0);
  (void)second.SetU64("z", 2);
  // The "a" entries are equal, so the comparison has to go on to "z", where 1 is less than 2.
  EXPECT_EQ(first.Compare(second), -1);
  EXPECT_EQ(second.Compare(first), 1);
  // Neither map here has ever allocated a body, so Compare must treat a missing body as an empty
  // map.
  QuorvelMap never_used;
  EXPECT_EQ(never_used.Compare(QuorvelMap()), 0);
}

TEST(QuorvelCompare, CompareCheckedReportsNoRefusalForOrdinaryTrees) {
  // Compare never yields 7, so finding -1 afterwards shows that the call wrote the result.
  int order = 7;
  EXPECT_EQ(MakeU64(1)->CompareChecked(*MakeU64(2), order), kStatusSuccess);
  EXPECT_EQ(order, -1);
}

}  // namespace
}  // namespace Quorvel
