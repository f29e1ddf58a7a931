// Helpers shared by the library-module unit tests: a fixture base for
// suites that need the module table.  The table is made for the suite when
// no other test made it, and torn down again afterwards so that later suites
// can set up their own interpreter.
#pragma once

#include <gtest/gtest.h>

#include "core/error.h"
#include "runtime/import.h"

namespace quelm::moduletest {

class ModuleTableSuite : public ::testing::Test {
 protected:
  /// Makes the standard exceptions and, when missing, the module table.
  /// Call first from SetUpTestSuite; check HasFatalFailure() afterwards.
  static void open_module_table() {
    ASSERT_EQ(init_standard_exceptions(), 0);
    owns_table_ = !module_table();
    if (owns_table_) initimport();
  }
  static void TearDownTestSuite() {
    if (owns_table_) module_table_teardown();
    owns_table_ = false;
  }

 private:
  static inline bool owns_table_ = false;  // the table was made by this suite
};

}  // namespace quelm::moduletest
