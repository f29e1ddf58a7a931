// Unit tests of the getargs "f" unit at the edge of the single-precision
// range: finite doubles beyond it round to the largest float or to an
// infinity instead of being cast (which would be undefined behaviour).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "core/modsupport.h"
#include "core_test_support.h"
#include "objects/floatobject.h"

namespace quelm {
namespace {

using coretest::CoreTest;

class GetargsFloatRangeTest : public CoreTest {};

float parse_f(double v) {
  Ref<> arg = make_float(v);
  EXPECT_TRUE(arg);
  float out = 0;
  EXPECT_EQ(getargs(arg, "f", &out), 1);
  return out;
}

TEST_F(GetargsFloatRangeTest, HugeValuesBecomeInfinities) {
  EXPECT_EQ(parse_f(1e300), HUGE_VALF);
  EXPECT_EQ(parse_f(-1e300), -HUGE_VALF);
  EXPECT_EQ(parse_f(DBL_MAX), HUGE_VALF);
  EXPECT_EQ(parse_f(3.4028236e38), HUGE_VALF);
}

TEST_F(GetargsFloatRangeTest, JustBeyondTheLargestFloatRoundsDown) {
  EXPECT_EQ(parse_f(3.4028235e38), FLT_MAX);
  EXPECT_EQ(parse_f(-3.4028235e38), -FLT_MAX);
  EXPECT_EQ(parse_f(double(FLT_MAX)), FLT_MAX);
}

TEST_F(GetargsFloatRangeTest, OrdinaryValuesAndSpecials) {
  EXPECT_EQ(parse_f(0.5), 0.5f);
  EXPECT_EQ(parse_f(1e-50), 0.0f);
  EXPECT_EQ(parse_f(HUGE_VAL), HUGE_VALF);
  EXPECT_EQ(parse_f(-HUGE_VAL), -HUGE_VALF);
  EXPECT_TRUE(std::isnan(parse_f(std::nan(""))));
}

}  // namespace
}  // namespace quelm
