// The instruction set of code objects, generated from opcodes.def.
//
// Each instruction is one opcode byte; an opcode of HAVE_ARGUMENT (90) or
// above is followed by a 16-bit argument, low byte first.  The numbers are
// part of the compiled-file format.
#pragma once

#include <cstdint>

namespace quelm {

enum Opcode : uint8_t {
#define OPCODE(num, name, has_arg, stack, meaning) name = num,
#include "compiler/opcodes.def"
};

/// First opcode that carries a two-byte argument.
constexpr int HAVE_ARGUMENT = 90;
constexpr int FIRST_ARG_OPCODE = HAVE_ARGUMENT;

/// True for opcodes followed by an argument.
constexpr bool has_argument(int op) { return op >= HAVE_ARGUMENT; }

/// Comparison codes: the argument of COMPARE.
enum CompareCode : int {
  CMP_LT = 0,
  CMP_LE = 1,
  CMP_EQ = 2,
  CMP_NE = 3,
  CMP_GT = 4,
  CMP_GE = 5,
  CMP_IN = 6,
  CMP_NOT_IN = 7,
  CMP_IS = 8,
  CMP_IS_NOT = 9,
  CMP_EXCEPTION_MATCH = 10,
};

/// True when `op` is a defined opcode number.
constexpr bool is_valid_opcode(int op) {
  switch (op) {
#define OPCODE(num, name, has_arg, stack, meaning) case num:
#include "compiler/opcodes.def"
      return true;
    default:
      return false;
  }
}

/// The name of an opcode ("CONST_LOAD"), or null for an invalid number.
constexpr const char* opcode_name(int op) {
  switch (op) {
#define OPCODE(num, name, has_arg, stack, meaning) \
  case num:                                        \
    return #name;
#include "compiler/opcodes.def"
    default:
      return nullptr;
  }
}

/// The one-line meaning of an opcode, or null for an invalid number.
constexpr const char* opcode_meaning(int op) {
  switch (op) {
#define OPCODE(num, name, has_arg, stack, meaning) \
  case num:                                        \
    return meaning;
#include "compiler/opcodes.def"
    default:
      return nullptr;
  }
}

// The list must agree with the argument threshold.
#define OPCODE(num, name, has_arg, stack, meaning) \
  static_assert((num >= HAVE_ARGUMENT) == (has_arg != 0), "has_arg of " #name);
#include "compiler/opcodes.def"

}  // namespace quelm
