// A backtracking regular-expression engine over byte strings.
//
// A pattern is compiled into a compact byte code held in a `PatternBuffer`;
// a first-character map lets a search skip hopeless starting positions, and
// the matcher runs the byte code with an explicit, bounded failure stack
// (never recursion on the native stack).  The pattern syntax is chosen by a
// process-wide syntax word; a pattern keeps the meaning it had under the
// syntax in force when it was compiled.
//
// Invariants: `code[0 .. used)` is a well-formed program ending with
// `end_of_pattern`; every jump displacement lands inside it.  The matcher
// rewrites each loop-closing `star_jump` once, the first time it runs.
#pragma once

#include <cstdint>

namespace quelm {

// Syntax flags (bits of the syntax word).
constexpr int SYNTAX_PLAIN_PARENS = 1;           // ( ) group; \( \) are ordinary
constexpr int SYNTAX_PLAIN_BAR = 2;              // | is alternation; \| is ordinary
constexpr int SYNTAX_ESCAPED_PLUS_QUESTION = 4;  // \+ \? are operators
constexpr int SYNTAX_TIGHT_BAR = 8;              // alternation binds tighter than ^ $
constexpr int SYNTAX_NEWLINE_IS_BAR = 16;        // newline is also alternation
constexpr int SYNTAX_STRICT_OPERATORS = 32;      // misplaced ^ $ * + ? are errors
constexpr int SYNTAX_ANSI_ESCAPES = 64;          // \n \t \xHH ... and \vDD
constexpr int SYNTAX_NO_WORD_OPERATORS = 128;    // \w \W \< \> \b \B \` \' ordinary

/// Number of registers: 0 is the whole match, 1 to 99 the groups.
constexpr int REGEXPR_REGISTERS = 100;

/// Start and end positions of the match and of each group; -1 when unset.
struct RegexRegisters {
  int start[REGEXPR_REGISTERS];
  int end[REGEXPR_REGISTERS];
};

/// A compiled pattern.  The caller owns the buffer; `code` is allocated by
/// the engine (free it with `regexpr_free`).  `fastmap` and `translate`
/// point to 256-byte tables owned by the caller, or are null.
struct PatternBuffer {
  unsigned char* code = nullptr;
  int64_t allocated = 0;                     // bytes allocated for code
  int64_t used = 0;                          // bytes of code in use, final end opcode included
  unsigned char* fastmap = nullptr;          // first-character map, or null
  const unsigned char* translate = nullptr;  // byte translation, or null
  bool fastmap_ready = false;
  int can_be_empty = 0;  // 0 no; 1 anywhere; 2 only at a line end
  bool uses_groups = false;
  int anchor = 0;        // 0 none; 1 starts with a line-start test; 2 with text start
  int max_register = 0;  // highest register number the code records or reads
  bool valid = false;    // the last compilation succeeded
};

/// Result of match and search when the failure stack overflowed.
constexpr int REGEXPR_STACK_OVERFLOW = -2;

/// Installs a new syntax word and rebuilds the operator tables; returns the
/// previous word.
int regexpr_set_syntax(int syntax);
/// The syntax word in force.
int regexpr_syntax();

/// Compiles `pattern[0 .. size)` into `buf` (whose `translate` is used when
/// set).  Returns null on success, else a static error message.  `code`,
/// `allocated` and `used` are stored in either case.
const char* regexpr_compile(const char* pattern, int size, PatternBuffer* buf);

/// Computes `fastmap`, `can_be_empty` and `anchor` when a map is present and
/// not yet ready.
void regexpr_compile_fastmap(PatternBuffer* buf);

/// Matches at `pos` the text formed by the two pieces joined.  Returns the
/// match length, -1 for no match, -2 when the failure stack overflowed.
/// Bytes at or after `mstop` are never consumed.
int regexpr_match(PatternBuffer* buf, const char* string1, int size1, const char* string2,
                  int size2, int pos, RegexRegisters* regs, int mstop);

/// Tries starting positions pos, pos+1 ... pos+range (or downwards for a
/// negative range).  Returns the first position that matches, -1 when none
/// does, -2 when the failure stack overflowed.
int regexpr_search(PatternBuffer* buf, const char* string1, int size1, const char* string2,
                   int size2, int pos, int range, RegexRegisters* regs, int mstop);

/// Releases the compiled code of `buf`.
void regexpr_free(PatternBuffer* buf);

}  // namespace quelm
