// The regular-expression engine: syntax tables, the one-pass compiler, the
// first-character map, the matcher and the search loop.
//
// Compiled code is a sequence of one-byte opcodes with operands; jumps carry
// a signed 16-bit little-endian displacement counted from the end of their
// 3-byte instruction.  The compiler keeps, per nesting level, the code
// offset where the current item of each precedence level starts, so that
// repetition and alternation can insert a `push_failure` in front of it.
//
// The matcher is a loop over the code with an explicit failure stack of
// (text position, code position) entries: 128 entries in local storage, then
// one move to an allocation of 4100; when that is full the match gives up
// with -2.  A call also gives up with -2 once it has resumed from the stack
// more often than a budget that grows with the text length, so exponential
// backtracking ends in bounded time.  Nothing recurses on the native stack,
// so no pattern or subject can exhaust it.
//
// Two safeguards go beyond the plain scheme.  A group's start is held as
// pending until its end is recorded, so an iteration that fails half way
// does not leave a group with a start past its end.  A loop iteration that
// consumed nothing fails instead of starting the same iteration again, so
// loops over items that can match the empty string terminate.

#include "modules/regexpr/regexpr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"

namespace quelm {

namespace {

// Opcodes.  `loop_jump` is what a `star_jump` becomes when its loop cannot
// be run with a single failure point: a jump that also refuses an iteration
// that consumed nothing.
enum Opcode : unsigned char {
  // The numeric values are what the code bytes hold, and the range 14 to 19 matters as a block:
  // `rewrite_star_jump` recognizes the one-byte position tests by comparing against its first and
  // last member. A new opcode also needs a length in `op_length` and a case in both
  // `walk_first_chars` and `match_at`, since each of those two aborts on an opcode it doesn't
  // know.
  OP_END_OF_PATTERN = 0,
  OP_LINE_START = 1,
  OP_LINE_END = 2,
  OP_CHAR_SET = 3,
  OP_EXACT_CHAR = 4,
  OP_ANY_CHAR = 5,
  OP_GROUP_START = 6,
  OP_GROUP_END = 7,
  OP_GROUP_REF = 8,
  OP_JUMP = 9,
  OP_STAR_JUMP = 10,
  OP_PUSH_FAILURE = 11,
  // The compiler does not emit this one; `rewrite_star_jump` writes it over a `star_jump` at match
  // time.
  OP_UPDATE_FAILURE = 12,
  OP_PUSH_DUMMY_FAILURE = 13,
  OP_TEXT_START = 14,
  OP_TEXT_END = 15,
  OP_WORD_START = 16,
  OP_WORD_END = 17,
  OP_WORD_BOUNDARY = 18,
  OP_NOT_WORD_BOUNDARY = 19,
  OP_WORD_CHAR = 20,
  OP_NOT_WORD_CHAR = 21,
  OP_LOOP_JUMP = 22,
};

// Token kinds of pattern bytes.
enum Token : unsigned char {
  T_END,
  T_NORMAL,
  T_ANY,
  T_ESCAPE,
  T_LINE_START,
  T_LINE_END,
  T_OPTIONAL,
  T_STAR,
  T_PLUS,
  T_OR,
  T_OPEN,
  T_CLOSE,
  T_REF,
  T_EXT_REF,
  T_SET,
  T_TEXT_START,
  T_TEXT_END,
  T_WORD_CHAR,
  T_NOT_WORD_CHAR,
  T_WORD_START,
  T_WORD_END,
  T_WORD_BOUNDARY,
  T_NOT_WORD_BOUNDARY,
  // Sizes `precedences`, so it has to stay last.
  T_COUNT
};

// Level 0 belongs to the end of the pattern, 1 to a closing parenthesis, 2 and 3 to alternation
// and the line anchors in an order the syntax decides, and 4 to everything else.
constexpr int NUM_LEVELS = 5;        // precedence levels 0 to 4
// One more than MAX_OPEN_GROUPS, because the pattern outside all parentheses needs a frame too: at
// depth 99 `base_` is 495 and the highest index used is 499 of 500.
constexpr int MAX_NESTING = 100;     // item-start frames
// Also the highest number a group can get; see the T_OPEN case.
constexpr int MAX_OPEN_GROUPS = 99;  // open parentheses at once
constexpr int MAX_PENDING_JUMPS = 100;
constexpr int LOCAL_FAILURES = 128;
constexpr int MAX_FAILURES = 4100;
// Keeps code offsets within an int, which is what a Failure entry stores.
constexpr int64_t MAX_CODE = int64_t(1) << 30;

const char* const ERR_PREMATURE = "Regular expression ends prematurely";
const char* const ERR_SPECIAL = "Badly placed special character";
const char* const ERR_REGISTER = "Bad match register number";
const char* const ERR_HEX = "Bad hexadecimal number";
const char* const ERR_PAREN = "Badly placed parenthesis";
const char* const ERR_MEMORY = "Out of memory";
const char* const ERR_COMPLEX = "Regular expression too complex";

// Syntax flags in force for the next compile. `plain_ops`, `quoted_ops` and `precedences` are
// derived from them, so this must not change without a call to `build_tables`. The matcher reads
// just `word_table` of these, whose contents do not depend on the flags, so code compiled earlier
// keeps its meaning.
int syntax_word = 0;
bool tables_ready = false;
unsigned char plain_ops[256];
unsigned char quoted_ops[256];
unsigned char precedences[T_COUNT];
unsigned char word_table[256];

// Starts from "every byte is ordinary" and then overrides entries, so the order of assignments
// counts. An operator is entered under one spelling, plain or backslashed, and its other spelling
// stays T_NORMAL and so stands for the byte itself.
void build_tables() {
  for (int c = 0; c < 256; ++c) {
    plain_ops[c] = T_NORMAL;
    quoted_ops[c] = T_NORMAL;
    // Holds exactly 0 or 1, which the word opcodes and the boundary tests rely on when they
    // compare entries for equality. The underscore is not a word byte here.
    word_table[c] = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  for (int c = '0'; c <= '9'; ++c) quoted_ops[c] = T_REF;
  plain_ops['\\'] = T_ESCAPE;
  plain_ops['.'] = T_ANY;
  plain_ops['^'] = T_LINE_START;
  plain_ops['$'] = T_LINE_END;
  plain_ops['*'] = T_STAR;
  plain_ops['['] = T_SET;
  if (syntax_word & SYNTAX_ESCAPED_PLUS_QUESTION) {
    quoted_ops['+'] = T_PLUS;
    quoted_ops['?'] = T_OPTIONAL;
  } else {
    plain_ops['+'] = T_PLUS;
    plain_ops['?'] = T_OPTIONAL;
  }
  if (syntax_word & SYNTAX_PLAIN_PARENS) {
    plain_ops['('] = T_OPEN;
    plain_ops[')'] = T_CLOSE;
  } else {
    quoted_ops['('] = T_OPEN;
    quoted_ops[')'] = T_CLOSE;
  }
  if (syntax_word & SYNTAX_PLAIN_BAR)
    plain_ops['|'] = T_OR;
  else
    quoted_ops['|'] = T_OR;
  // Adds a second spelling of alternation; the "|" form chosen above stays in force.
  if (syntax_word & SYNTAX_NEWLINE_IS_BAR) plain_ops['\n'] = T_OR;
  // Takes "\v" away from `read_escape`, so outside a set it introduces a two-digit group
  // reference, while inside a set it still means byte 11.
  if (syntax_word & SYNTAX_ANSI_ESCAPES) quoted_ops['v'] = T_EXT_REF;
  if (!(syntax_word & SYNTAX_NO_WORD_OPERATORS)) {
    quoted_ops['w'] = T_WORD_CHAR;
    quoted_ops['W'] = T_NOT_WORD_CHAR;
    quoted_ops['<'] = T_WORD_START;
    quoted_ops['>'] = T_WORD_END;
    quoted_ops['b'] = T_WORD_BOUNDARY;
    quoted_ops['B'] = T_NOT_WORD_BOUNDARY;
    quoted_ops['`'] = T_TEXT_START;
    quoted_ops['\''] = T_TEXT_END;
  }
  for (int k = 0; k < T_COUNT; ++k) precedences[k] = 4;
  precedences[T_END] = 0;
  precedences[T_CLOSE] = 1;
  // Decides whether an anchor belongs to one branch or to all of them. For "^a|b" the tight form
  // gives the "^" level 2 and the bar level 3, so the bar wraps the code from offset 1 and both
  // branches follow the "^". Otherwise the bar has level 2, its item starts at offset 0, and the
  // "^" is part of the first branch.
  if (syntax_word & SYNTAX_TIGHT_BAR) {
    precedences[T_OR] = 3;
    precedences[T_LINE_START] = 2;
    precedences[T_LINE_END] = 2;
  } else {
    precedences[T_OR] = 2;
    precedences[T_LINE_START] = 3;
    precedences[T_LINE_END] = 3;
  }
  tables_ready = true;
}

// For code bytes or tables that contradict each other, not for bad patterns: those come back as a
// message from the compiler.
[[noreturn]] void internal_error() {
  fputs("Assertion failed\n", stderr);
  abort();
}

// The bytes are joined unsigned and then reinterpreted, which restores the sign: F8 FF gives
// 0xFFF8, that is -8.
inline int read_disp(const unsigned char* code, int64_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(code[at + 1] | (code[at + 2] << 8)));
}
/// Target of the jump-type instruction at `at`.
inline int64_t jump_target(const unsigned char* code, int64_t at) {
  return at + 3 + read_disp(code, at);
}

/// Length of the instruction with opcode `op`, or 0 for an unknown opcode.
int op_length(unsigned char op) {
  switch (op) {
    case OP_END_OF_PATTERN:
    case OP_LINE_START:
    case OP_LINE_END:
    case OP_ANY_CHAR:
    case OP_TEXT_START:
    case OP_TEXT_END:
    case OP_WORD_START:
    case OP_WORD_END:
    case OP_WORD_BOUNDARY:
    case OP_NOT_WORD_BOUNDARY:
      return 1;
    case OP_EXACT_CHAR:
    case OP_GROUP_START:
    case OP_GROUP_END:
    case OP_GROUP_REF:
    case OP_WORD_CHAR:
    case OP_NOT_WORD_CHAR:
      return 2;
    case OP_CHAR_SET:
      // The opcode plus 32 bytes of bitmap, one bit for each of the 256 byte values.
      return 33;
    case OP_JUMP:
    case OP_STAR_JUMP:
    case OP_PUSH_FAILURE:
    case OP_UPDATE_FAILURE:
    case OP_PUSH_DUMMY_FAILURE:
    case OP_LOOP_JUMP:
      return 3;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Compiling.

class Compiler {
 public:
  // Borrows the pattern, the buffer and its translation table; all three must outlive the object.
  // An object serves one `run`, since the position, levels and group numbers are not reset.
  Compiler(const unsigned char* pattern, int size, PatternBuffer* buf)
      : pat_(pattern), size_(size), buf_(buf), tr_(buf->translate) {}

  const char* run();

 private:
  const unsigned char* pat_;
  int size_;
  PatternBuffer* buf_;
  const unsigned char* tr_;
  int64_t pos_ = 0;  // next pattern byte

  // Offsets of the current item for each level, in frames of five, one frame per open parenthesis.
  // `base_` selects the frame and `level_` is the level of the last token in it.
  int64_t starts_[NUM_LEVELS * MAX_NESTING] = {};
  int level_ = 0;
  int base_ = 0;
  // Offsets of the jumps that end a finished alternative and whose landing place is not known yet.
  // They are in increasing order, so those of the innermost alternation are on top.
  int64_t pending_[MAX_PENDING_JUMPS] = {};
  int num_pending_ = 0;
  int groups_[MAX_OPEN_GROUPS + 1] = {};  // open group numbers, 0 unnumbered
  int depth_ = 0;
  int next_group_ = 1;
  int max_register_ = 0;

  unsigned char tr(unsigned char c) const { return tr_ ? tr_[c] : c; }
  int64_t offset() const { return buf_->used; }
  int64_t& start(int level) { return starts_[base_ + level]; }

  /// Makes room for `k` more bytes; false when memory ran out.
  bool ensure(int64_t k) {
    // May move the code, so a pointer into `buf_->code` taken before a call is stale after it. On
    // failure the buffer fields are left as they were.
    if (buf_->used + k <= buf_->allocated) return true;
    int64_t n = buf_->allocated + 256 + k;
    if (n > MAX_CODE) return false;
    void* p = mem_realloc(buf_->code, static_cast<size_t>(n));
    if (!p) return false;
    buf_->code = static_cast<unsigned char*>(p);
    buf_->allocated = n;
    return true;
  }
  bool emit1(unsigned char a) {
    if (!ensure(1)) return false;
    buf_->code[buf_->used++] = a;
    return true;
  }
  bool emit2(unsigned char a, unsigned char b) {
    if (!ensure(2)) return false;
    buf_->code[buf_->used++] = a;
    buf_->code[buf_->used++] = b;
    return true;
  }
  /// Writes the displacement of the jump at `at` so that it lands on
  /// `target`; false when it does not fit in 16 bits.
  bool set_target(int64_t at, int64_t target) {
    int64_t d = target - (at + 3);
    if (d < -32768 || d > 32767) return false;
    uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(d));
    buf_->code[at + 1] = static_cast<unsigned char>(u & 0xff);
    buf_->code[at + 2] = static_cast<unsigned char>(u >> 8);
    return true;
  }
  /// Inserts a 3-byte jump-type instruction at `at` (moving the code above
  /// it up) that lands on `target` (counted after the move).
  const char* insert_jump(unsigned char op, int64_t at, int64_t target) {
    if (!ensure(3)) return ERR_MEMORY;
    unsigned char* c = buf_->code;
    // Displacements are relative, so jumps that lie wholly inside the moved block stay right
    // without adjustment. The insertion point is the start of a complete item, and the pending
    // jumps are patched later.
    memmove(c + at + 3, c + at, static_cast<size_t>(buf_->used - at));
    buf_->used += 3;
    c[at] = op;
    if (!set_target(at, target)) return ERR_COMPLEX;
    return nullptr;
  }
  const char* append_jump(unsigned char op, int64_t target) {
    if (!ensure(3)) return ERR_MEMORY;
    int64_t at = buf_->used;
    buf_->code[at] = op;
    // Leaves defined bytes in the operand even when the displacement turns out not to fit.
    buf_->code[at + 1] = buf_->code[at + 2] = 0;
    buf_->used += 3;
    if (!set_target(at, target)) return ERR_COMPLEX;
    return nullptr;
  }

  bool line_end_follows() const;
  const char* read_escape(unsigned char c, unsigned char* out);
  const char* compile_set();
};

/// True when the pattern ends here or continues with the alternation or
/// group-close spelling of the syntax: where a "$" is a line end.
bool Compiler::line_end_follows() const {
  // Looks ahead at raw pattern bytes without consuming them. It has to accept the same spellings
  // that `build_tables` assigns to T_OR and T_CLOSE, or a "$" would be taken as a literal in front
  // of one of them.
  if (pos_ >= size_) return true;
  unsigned char c = pat_[pos_];
  bool has_next = pos_ + 1 < size_;
  unsigned char d = has_next ? pat_[pos_ + 1] : 0;
  if (syntax_word & SYNTAX_PLAIN_BAR) {
    if (c == '|') return true;
  } else if (c == '\\' && has_next && d == '|') {
    return true;
  }
  if (syntax_word & SYNTAX_PLAIN_PARENS) {
    if (c == ')') return true;
  } else if (c == '\\' && has_next && d == ')') {
    return true;
  }
  if ((syntax_word & SYNTAX_NEWLINE_IS_BAR) && c == '\n') return true;
  return false;
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The byte meant by the escaped ordinary byte `c` (already read): the
/// control escapes and \xHH under SYNTAX_ANSI_ESCAPES, otherwise `c`
/// translated.
const char* Compiler::read_escape(unsigned char c, unsigned char* out) {
  if (syntax_word & SYNTAX_ANSI_ESCAPES) {
    switch (c) {
      case 'a':
      case 'A':
        *out = 7;
        return nullptr;
      case 'b':
      case 'B':
        *out = 8;
        return nullptr;
      case 'f':
      case 'F':
        *out = 12;
        return nullptr;
      case 'n':
      case 'N':
        *out = 10;
        return nullptr;
      case 'r':
      case 'R':
        *out = 13;
        return nullptr;
      case 't':
      case 'T':
        *out = 9;
        return nullptr;
      case 'v':
      case 'V':
        *out = 11;
        return nullptr;
      case 'x':
      case 'X': {
        // Exactly two hex digits are required: "\x41" gives 4 * 16 + 1 = 65. The value is stored
        // as it is, without translation, unlike the ordinary byte at the end.
        if (pos_ + 2 > size_) return ERR_PREMATURE;
        int hi = hex_value(pat_[pos_]);
        int lo = hex_value(pat_[pos_ + 1]);
        if (hi < 0 || lo < 0) return ERR_HEX;
        pos_ += 2;
        *out = static_cast<unsigned char>(hi * 16 + lo);
        return nullptr;
      }
      default:
        break;
    }
  }
  *out = tr(c);
  return nullptr;
}

const char* Compiler::compile_set() {
  // Reserves the whole instruction first, because `bits` points into the code and nothing may grow
  // the buffer while the members are read.
  if (!ensure(33)) return ERR_MEMORY;
  int64_t at = buf_->used;
  unsigned char* c = buf_->code;
  c[at] = OP_CHAR_SET;
  unsigned char* bits = c + at + 1;
  memset(bits, 0, 32);
  buf_->used += 33;
  // One bit per byte value: 'a' is 97, so it sets bit 1 of byte 12. The matcher and the map walk
  // use the same layout.
  auto add = [bits](int ch) { bits[ch >> 3] |= static_cast<unsigned char>(1 << (ch & 7)); };

  bool complement = false;
  if (pos_ < size_ && tr(pat_[pos_]) == '^') {
    complement = true;
    ++pos_;
  }
  bool first = true;
  // Members are held back by one step, because a following "-" may turn the held byte into the
  // start of a range. -1 means that nothing is held, as at the beginning and after a range.
  int pending = -1;   // a member that may start a range
  bool dash = false;  // "-" seen after `pending`
  for (;;) {
    if (pos_ >= size_) return ERR_PREMATURE;
    unsigned char ch = tr(pat_[pos_++]);
    bool literal = false;
    // A "]" in first place, also right after "^", is a member, so "[]a]" holds "]" and "a".
    if (ch == ']' && !first) break;
    first = false;
    // Without SYNTAX_ANSI_ESCAPES a backslash in a set is an ordinary member.
    if (ch == '\\' && (syntax_word & SYNTAX_ANSI_ESCAPES)) {
      if (pos_ >= size_) return ERR_PREMATURE;
      unsigned char e = pat_[pos_++];
      // Goes round `quoted_ops`, so "\b" in a set is byte 8 even where it is a word boundary
      // outside.
      const char* err = read_escape(e, &ch);
      if (err) return err;
      // An escaped byte may end or start a range, but an escaped "-" must not act as the range
      // sign.
      literal = true;
    }
    if (ch == '-' && !literal && pending >= 0 && !dash) {
      dash = true;
      continue;
    }
    if (dash) {
      // For "a-c" this adds 97 to 99. A range whose end is below its start adds nothing. Clearing
      // `pending` afterwards makes the second "-" in "a-c-e" an ordinary member.
      for (int k = pending; k <= ch; ++k) add(k);
      pending = -1;
      dash = false;
    } else {
      if (pending >= 0) add(pending);
      pending = ch;
    }
  }
  // Reached with `dash` set for a set such as "[a-]": both the held byte and the "-" are then
  // members.
  if (pending >= 0) add(pending);
  if (dash) add('-');
  // Inverts all 256 bits, so "[^a]" also matches a newline, which "." does not.
  if (complement)
    for (int k = 0; k < 32; ++k) bits[k] = static_cast<unsigned char>(~bits[k]);
  return nullptr;
}

// Emits code token by token with no syntax tree. Each item's start offset is remembered per level,
// so a later "*" or "|" can wrap code already emitted. Returns null on success, otherwise a
// constant message that the caller must not free.
const char* Compiler::run() {
  if (!buf_->code) {
    buf_->code = static_cast<unsigned char*>(mem_alloc(256));
    if (!buf_->code) return ERR_MEMORY;
    buf_->allocated = 256;
  }
  buf_->used = 0;
  // Stays false until the end opcode is written, so a compile that fails part way leaves a buffer
  // the match and search functions refuse. The allocation is kept for the next compile.
  buf_->valid = false;
  buf_->max_register = 0;
  buf_->uses_groups = false;
  buf_->fastmap_ready = false;
  buf_->can_be_empty = 0;
  buf_->anchor = 0;
  starts_[0] = 0;
  // True where an item has yet to begin: at the start, after a bar and after an opening
  // parenthesis. A repetition sign there has nothing to repeat and "^" is an anchor.
  bool context_start = true;

  for (;;) {
    int kind;
    unsigned char ch = 0;
    if (pos_ >= size_) {
      kind = T_END;
    } else {
      // A plain byte is translated before it is classified, while a byte after a backslash is
      // classified raw and translated, if at all, by `read_escape`.
      ch = tr(pat_[pos_++]);
      kind = plain_ops[ch];
      if (kind == T_ESCAPE) {
        if (pos_ >= size_) return ERR_PREMATURE;
        ch = pat_[pos_++];
        kind = quoted_ops[ch];
        if (kind == T_NORMAL) {
          const char* err = read_escape(ch, &ch);
          if (err) return err;
        }
      }
    }

    int p = precedences[kind];
    if (p > level_) {
      // Going up opens items at all the levels passed. In "ab*" the "a" sets levels 1 to 4 to
      // offset 0; the "b" then moves just level 4 to 2, so the star repeats "b" alone, while a bar
      // would still wrap from 0.
      for (int l = level_ + 1; l <= p; ++l) start(l) = offset();
      level_ = p;
    } else if (p < level_) {
      level_ = p;
      // Going down closes the alternations that lie inside the item at the new level: their jumps
      // now land here. In "a|b|c" the jump at offset 5 is below the second branch's start of 8
      // when the second bar comes, so it waits, and the end of the pattern resolves both jumps.
      while (num_pending_ > 0 && pending_[num_pending_ - 1] >= start(level_)) {
        if (!set_target(pending_[--num_pending_], offset())) return ERR_COMPLEX;
      }
    }

    bool next_context_start = false;
    bool normal = false;
    switch (kind) {
      case T_END:
        if (depth_ > 0) return ERR_PAREN;
        if (!emit1(OP_END_OF_PATTERN)) return ERR_MEMORY;
        // Set here and not in `start`-time bookkeeping, so it covers groups as well as references
        // to groups the pattern does not define.
        buf_->max_register = max_register_;
        buf_->valid = true;
        return nullptr;
      case T_NORMAL:
        normal = true;
        break;
      case T_ANY:
        start(level_) = offset();
        if (!emit1(OP_ANY_CHAR)) return ERR_MEMORY;
        break;
      case T_LINE_START:
        // Elsewhere "^" is a literal, or an error under the strict syntax.
        if (!context_start) {
          if (syntax_word & SYNTAX_STRICT_OPERATORS) return ERR_SPECIAL;
          normal = true;
          break;
        }
        start(level_) = offset();
        if (!emit1(OP_LINE_START)) return ERR_MEMORY;
        break;
      case T_LINE_END:
        if (!line_end_follows()) {
          if (syntax_word & SYNTAX_STRICT_OPERATORS) return ERR_SPECIAL;
          normal = true;
          break;
        }
        start(level_) = offset();
        if (!emit1(OP_LINE_END)) return ERR_MEMORY;
        break;
      case T_OPTIONAL:
      case T_STAR:
      case T_PLUS: {
        if (context_start) {
          if (syntax_word & SYNTAX_STRICT_OPERATORS) return ERR_SPECIAL;
          normal = true;
          break;
        }
        int64_t item = start(level_);
        // Happens after an anchor with a lower level: in "^*" the step up to level 4 has just set
        // the item start to the current offset.
        if (item == offset()) break;  // nothing to repeat
        const char* err;
        if (kind == T_OPTIONAL) {
          // The item grows by 3 bytes, so its end moves from `offset()` to `offset()` + 3, and
          // failing inside it resumes there without it.
          err = insert_jump(OP_PUSH_FAILURE, item, offset() + 3);
          if (err) return err;
          break;
        }
        // push_failure to past the loop; item; star_jump back.
        err = insert_jump(OP_PUSH_FAILURE, item, offset() + 6);
        if (err) return err;
        // Traced for "a*": the item is 2 bytes at 0; after the insertion it is at 3,
        // `push_failure` at 0 lands on 8, and this jump at 5 goes back to 0 with displacement 0 -
        // 8 = -8. The level's start is still 0, so a second star would wrap the whole loop.
        err = append_jump(OP_STAR_JUMP, item);
        if (err) return err;
        if (kind == T_PLUS) {
          // Skips the loop's `push_failure` on entry, so the first pass has no way out without the
          // item. For "a+" the dummy sits at 0 and lands on 6, the `push_failure` is at 3, the
          // item at 6 and the `star_jump` at 8. The dummy keeps a stack slot that `update_failure`
          // can fill.
          err = insert_jump(OP_PUSH_DUMMY_FAILURE, item, item + 6);
          if (err) return err;
        }
        break;
      }
      case T_OR: {
        if (num_pending_ >= MAX_PENDING_JUMPS) return ERR_COMPLEX;
        int64_t item = start(level_);
        // The push_failure lands after the jump emitted below.
        const char* err = insert_jump(OP_PUSH_FAILURE, item, offset() + 3 + 3);
        if (err) return err;
        int64_t j = offset();
        // The target is provisional, just the next instruction, until the alternation closes.
        err = append_jump(OP_JUMP, j + 3);
        if (err) return err;
        pending_[num_pending_++] = j;
        // The next branch begins here, so a further bar wraps that branch alone and leaves the
        // jumps before it in place.
        start(level_) = offset();
        next_context_start = true;
        break;
      }
      case T_OPEN: {
        start(level_) = offset();
        int number = 0;
        // Groups past the 99th are still grouped but get number 0, emit no group opcodes and
        // cannot be referred to.
        if (next_group_ <= MAX_OPEN_GROUPS) {
          number = next_group_++;
          buf_->uses_groups = true;
          if (number > max_register_) max_register_ = number;
          if (!emit2(OP_GROUP_START, static_cast<unsigned char>(number))) return ERR_MEMORY;
        }
        if (depth_ >= MAX_OPEN_GROUPS) return ERR_COMPLEX;
        groups_[depth_++] = number;
        // A fresh frame, so items and alternations inside the parentheses cannot disturb those
        // outside. The level start set above, before `group_start`, survives in the outer frame.
        base_ += NUM_LEVELS;
        level_ = 0;
        start(0) = offset();
        next_context_start = true;
        break;
      }
      case T_CLOSE: {
        if (depth_ == 0) return ERR_PAREN;
        // The closed group counts as one item of the outer frame, starting at its `group_start`,
        // so a star that follows repeats the group opcodes as well. Alternations inside were
        // already resolved to this offset when the level dropped to 1.
        level_ = 4;
        base_ -= NUM_LEVELS;
        int number = groups_[--depth_];
        if (number > 0) {
          buf_->uses_groups = true;
          if (!emit2(OP_GROUP_END, static_cast<unsigned char>(number))) return ERR_MEMORY;
        }
        break;
      }
      case T_REF: {
        // Register 0 holds the whole match, which has no end while matching is under way.
        if (ch == '0') return ERR_REGISTER;
        int number = ch - '0';
        start(level_) = offset();
        buf_->uses_groups = true;
        // Counts even if no such group exists: the matcher then sets that register to -1, and the
        // reference fails instead of reading an unset value.
        if (number > max_register_) max_register_ = number;
        if (!emit2(OP_GROUP_REF, static_cast<unsigned char>(number))) return ERR_MEMORY;
        break;
      }
      case T_EXT_REF: {
        if (pos_ + 2 > size_) return ERR_PREMATURE;
        unsigned char a = pat_[pos_], b = pat_[pos_ + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return ERR_REGISTER;
        pos_ += 2;
        int number = (a - '0') + 10 * (b - '0');
        // The number becomes an index into the matcher's fixed register arrays.
        if (number == 0 || number >= REGEXPR_REGISTERS) return ERR_REGISTER;
        start(level_) = offset();
        buf_->uses_groups = true;
        if (number > max_register_) max_register_ = number;
        if (!emit2(OP_GROUP_REF, static_cast<unsigned char>(number))) return ERR_MEMORY;
        break;
      }
      case T_SET: {
        start(level_) = offset();
        const char* err = compile_set();
        if (err) return err;
        break;
      }
      case T_TEXT_START:
      case T_TEXT_END:
      case T_WORD_START:
      case T_WORD_END:
      case T_WORD_BOUNDARY:
      case T_NOT_WORD_BOUNDARY: {
        static const unsigned char ops[] = {OP_TEXT_START, OP_TEXT_END,      OP_WORD_START,
                                            OP_WORD_END,   OP_WORD_BOUNDARY, OP_NOT_WORD_BOUNDARY};
        // The indices follow the order of `ops`; change both together.
        int k = kind == T_TEXT_START      ? 0
                : kind == T_TEXT_END      ? 1
                : kind == T_WORD_START    ? 2
                : kind == T_WORD_END      ? 3
                : kind == T_WORD_BOUNDARY ? 4
                                          : 5;
        start(level_) = offset();
        if (!emit1(ops[k])) return ERR_MEMORY;
        break;
      }
      case T_WORD_CHAR:
      case T_NOT_WORD_CHAR:
        start(level_) = offset();
        // The operand 1 is compared with a `word_table` entry: `word_char` wants it equal,
        // `not_word_char` different.
        if (!emit2(kind == T_WORD_CHAR ? OP_WORD_CHAR : OP_NOT_WORD_CHAR, 1)) return ERR_MEMORY;
        break;
      default:
        internal_error();
    }
    // Shared by ordinary bytes and by operators that stood where they are literals.
    if (normal) {
      start(level_) = offset();
      if (!emit2(OP_EXACT_CHAR, ch)) return ERR_MEMORY;
    }
    context_start = next_context_start;
  }
}

// ---------------------------------------------------------------------------
// First-character maps.

struct MapInfo {
  // 0: a byte must be consumed. 1: the pattern may match without one, or starts with a group
  // reference, so the map tells nothing. 2: the one way found so far to consume nothing is a line
  // end, which needs a newline or the end of the text. A 2 can still become 1, but not the
  // reverse.
  int can_be_empty = 0;
  bool saw_ref = false;            // a group reference was met
  bool saw_position_test = false;  // line/text start or a word test was met
  bool reached_end = false;        // end_of_pattern is reachable
};

/// Walks the code from `from` and marks in `map` every byte that can be the
/// first one consumed.  Iterative, with a visited mark per code byte.
/// False when memory ran out.
bool walk_first_chars(const unsigned char* code, int64_t used, int64_t from, unsigned char* map,
                      MapInfo* info) {
  unsigned char local_marks[512];
  unsigned char* marks = local_marks;
  if (used > static_cast<int64_t>(sizeof local_marks)) {
    marks = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(used)));
    if (!marks) return false;
  }
  memset(marks, 0, static_cast<size_t>(used));
  int64_t local_todo[64];
  int64_t* todo = local_todo;
  int64_t todo_cap = 64, ntodo = 0;
  bool ok = true;

  todo[ntodo++] = from;
  while (ok && ntodo > 0) {
    int64_t pc = todo[--ntodo];
    for (;;) {
      if (pc < 0 || pc >= used) internal_error();
      // Code reached before adds nothing new; without this test the walk would circle in a loop
      // whose item can be empty.
      if (marks[pc]) break;
      marks[pc] = 1;
      unsigned char op = code[pc];
      bool stop = true;
      switch (op) {
        case OP_END_OF_PATTERN:
          info->can_be_empty = 1;
          info->reached_end = true;
          break;
        case OP_GROUP_REF:
          info->can_be_empty = 1;
          info->saw_ref = true;
          break;
        case OP_LINE_END:
          // A line end consumes nothing but can hold in front of a newline, so the search must
          // stop at newlines as well.
          map['\n'] = 1;
          if (info->can_be_empty == 0) info->can_be_empty = 2;
          break;
        case OP_CHAR_SET:
          for (int c = 0; c < 256; ++c)
            if (code[pc + 1 + (c >> 3)] & (1 << (c & 7))) map[c] = 1;
          break;
        case OP_EXACT_CHAR:
          map[code[pc + 1]] = 1;
          break;
        case OP_ANY_CHAR:
          for (int c = 0; c < 256; ++c)
            if (c != '\n') map[c] = 1;
          break;
        case OP_WORD_CHAR:
          for (int c = 0; c < 256; ++c)
            if (word_table[c] == code[pc + 1]) map[c] = 1;
          break;
        case OP_NOT_WORD_CHAR:
          for (int c = 0; c < 256; ++c)
            if (word_table[c] != code[pc + 1]) map[c] = 1;
          break;
        case OP_GROUP_START:
        case OP_GROUP_END:
          pc += 2;
          stop = false;
          break;
        case OP_LINE_START:
        case OP_TEXT_START:
        case OP_WORD_START:
        case OP_WORD_END:
        case OP_WORD_BOUNDARY:
        case OP_NOT_WORD_BOUNDARY:
          // The test is assumed to hold, so the map may contain bytes that cannot start a match
          // but does not miss one that can.
          info->saw_position_test = true;
          pc += 1;
          stop = false;
          break;
        case OP_TEXT_END:
          pc += 1;
          stop = false;
          break;
        case OP_PUSH_FAILURE: {
          // Both ways are possible from here: the walk goes on behind the instruction and keeps
          // the target for later.
          if (ntodo == todo_cap) {
            int64_t ncap = todo_cap * 2;
            void* p = todo == local_todo
                          ? mem_alloc(static_cast<size_t>(ncap) * sizeof(int64_t))
                          : mem_realloc(todo, static_cast<size_t>(ncap) * sizeof(int64_t));
            if (!p) {
              // The `break` leaves the switch, and the test below it ends the walk.
              ok = false;
              break;
            }
            if (todo == local_todo) memcpy(p, local_todo, sizeof local_todo);
            todo = static_cast<int64_t*>(p);
            todo_cap = ncap;
          }
          todo[ntodo++] = jump_target(code, pc);
          pc += 3;
          stop = false;
          break;
        }
        case OP_JUMP:
        case OP_STAR_JUMP:
        case OP_UPDATE_FAILURE:
        case OP_PUSH_DUMMY_FAILURE:
        case OP_LOOP_JUMP:
          // A plus loop is entered at its item through the dummy. If that item can be empty, the
          // walk reaches the closing `star_jump` or `loop_jump`, goes back to the `push_failure`
          // and finds the exit there. An `update_failure` closes items that begin by consuming a
          // byte, so the walk stops before it.
          pc = jump_target(code, pc);
          stop = false;
          break;
        default:
          internal_error();
      }
      if (stop || !ok) break;
    }
  }
  if (todo != local_todo) mem_free(todo);
  if (marks != local_marks) mem_free(marks);
  return ok;
}

/// Decides, on its first execution, how the loop closed by the star_jump at
/// `sj` runs, and rewrites the opcode for good: `update_failure` (one
/// failure point for the whole loop) when every iteration must begin with a
/// byte that cannot begin what follows the loop, else `loop_jump`.
void rewrite_star_jump(unsigned char* code, int64_t used, int64_t sj) {
  int64_t pf = jump_target(code, sj);
  if (pf < 0 || pf >= sj || code[pf] != OP_PUSH_FAILURE) internal_error();
  unsigned char map[256];
  memset(map, 0, sizeof map);
  MapInfo info;
  bool ok = walk_first_chars(code, used, sj + 3, map, &info);
  // A back-reference or a position test before a possible empty rest could
  // succeed at an earlier exit from the loop, which a single failure point
  // would lose: such loops keep one failure point per iteration.
  if (info.saw_ref || (info.saw_position_test && info.reached_end)) ok = false;
  int64_t b = pf + 3;
  if (ok) {
    // Group marks and position tests consume nothing, so the byte that decides comes after them.
    while (b < sj) {
      unsigned char op = code[b];
      if (op == OP_GROUP_START || op == OP_GROUP_END) {
        b += 2;
      } else if (op == OP_LINE_START || op == OP_LINE_END ||
                 (op >= OP_TEXT_START && op <= OP_NOT_WORD_BOUNDARY)) {
        b += 1;
      } else {
        break;
      }
    }
    if (b >= sj) {
      // The item has no consuming part, and its loop needs the empty-iteration check of
      // `loop_jump`.
      ok = false;
    } else {
      switch (code[b]) {
        case OP_EXACT_CHAR:
          if (map[code[b + 1]]) ok = false;
          b += 2;
          break;
        case OP_CHAR_SET:
          for (int c = 0; c < 256 && ok; ++c)
            if ((code[b + 1 + (c >> 3)] & (1 << (c & 7))) && map[c]) ok = false;
          b += 33;
          break;
        case OP_ANY_CHAR:
          for (int c = 0; c < 256 && ok; ++c)
            if (c != '\n' && map[c]) ok = false;
          b += 1;
          break;
        default:
          ok = false;
      }
    }
    // The rest of the item must be free of jumps. One that pushes entries could leave them above
    // the loop's own, and `update_failure` would then overwrite the wrong one.
    while (ok && b < sj) {
      unsigned char op = code[b];
      switch (op) {
        case OP_JUMP:
        case OP_STAR_JUMP:
        case OP_PUSH_FAILURE:
        case OP_UPDATE_FAILURE:
        case OP_PUSH_DUMMY_FAILURE:
        case OP_LOOP_JUMP:
          ok = false;
          break;
        default: {
          int n = op_length(op);
          if (n == 0) {
            printf("regexpr.c: processing star_jump: unknown op %d\n", op);
            n = 1;
          }
          b += n;
        }
      }
    }
    if (b != sj) ok = false;
  }
  if (ok) {
    // Lands 3 bytes further on, behind the `push_failure`, so no new entry is pushed: for "a*b"
    // the -8 at offset 5 becomes -5, which leads to the item at 3. The jump goes backwards, so
    // adding 3 cannot leave the 16-bit range.
    int d = read_disp(code, sj) + 3;
    uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(d));
    code[sj] = OP_UPDATE_FAILURE;
    code[sj + 1] = static_cast<unsigned char>(u & 0xff);
    code[sj + 2] = static_cast<unsigned char>(u >> 8);
  } else {
    // The displacement stays, so the loop runs through its `push_failure` again and adds an entry
    // per iteration.
    code[sj] = OP_LOOP_JUMP;
  }
}

// ---------------------------------------------------------------------------
// Matching.

struct Failure {
  int text;  // -1 for a dummy entry
  int code;
};

/// The two text pieces seen as one.
struct Text {
  const unsigned char* s1;
  int n1;
  const unsigned char* s2;
  int total;
  // Gives the byte before translation. `i` must be below `total`; an empty second piece may
  // therefore be null.
  unsigned char at(int i) const { return i < n1 ? s1[i] : s2[i - n1]; }
};

/// Number of resumptions from the failure stack a call may spend, on top of
/// a few per text byte: beyond it the call gives up like a stack overflow,
/// so patterns that backtrack exponentially end in bounded time.
constexpr int64_t BACKTRACK_BUDGET = 1000000;
constexpr int64_t BACKTRACK_PER_BYTE = 64;

// Tries one start position and returns the matched length, -1 for no match or
// REGEXPR_STACK_OVERFLOW for giving up. It may rewrite `star_jump` opcodes in `buf`, so the code
// is not read-only during a match. `budget` is the caller's and is carried over from one start
// position to the next.
int match_at(PatternBuffer* buf, const Text& t, int pos, RegexRegisters* regs, int mstop,
             int64_t* budget) {
  unsigned char* code = buf->code;
  const int64_t used = buf->used;
  const unsigned char* tr = buf->translate;
  const int nregs = buf->max_register + 1;
  int rstart[REGEXPR_REGISTERS];
  int rpending[REGEXPR_REGISTERS];
  int rend[REGEXPR_REGISTERS];
  // Registers from `nregs` on stay uninitialized, and the copy to `regs` has to test the index
  // before it looks at them.
  for (int i = 0; i < nregs; ++i) rstart[i] = rpending[i] = rend[i] = -1;
  if (buf->uses_groups && regs) {
    for (int i = 0; i < REGEXPR_REGISTERS; ++i) regs->start[i] = regs->end[i] = -1;
  }

  Failure local[LOCAL_FAILURES];
  Failure* stack = local;
  int cap = LOCAL_FAILURES;
  int top = 0;
  int result = -1;

  int64_t pc = 0;
  int p = pos;
  // Pattern bytes were translated at compile time, so the consuming tests compare translated text
  // bytes with them. Line and word position tests look at the raw text.
  auto tbyte = [&](int i) -> unsigned char {
    unsigned char c = t.at(i);
    return tr ? tr[c] : c;
  };
  auto push = [&](int text, int64_t target) -> bool {
    // A full local stack moves to the heap once; a full heap stack, like a failed allocation,
    // makes the call give up.
    if (top == cap) {
      if (stack != local) return false;
      auto* n = static_cast<Failure*>(mem_alloc(sizeof(Failure) * MAX_FAILURES));
      if (!n) return false;
      memcpy(n, local, sizeof local);
      stack = n;
      cap = MAX_FAILURES;
    }
    stack[top].text = text;
    stack[top].code = static_cast<int>(target);
    ++top;
    return true;
  };

  for (;;) {
    if (pc < 0 || pc >= used) internal_error();
    bool ok = true;
    switch (code[pc]) {
      case OP_END_OF_PATTERN: {
        if (regs) {
          regs->start[0] = pos;
          regs->end[0] = p;
          for (int i = 1; i < REGEXPR_REGISTERS; ++i) {
            if (i < nregs && rend[i] >= 0) {
              regs->start[i] = rstart[i];
              regs->end[i] = rend[i];
            } else {
              regs->start[i] = regs->end[i] = -1;
            }
          }
        }
        result = p - pos;
        goto done;
      }
      case OP_LINE_START:
        // The position tests look at the whole text and not at `mstop`: a "$" does not hold at
        // `mstop` unless the text ends or a newline follows there.
        ok = p == 0 || t.at(p - 1) == '\n';
        pc += 1;
        break;
      case OP_LINE_END:
        ok = p == t.total || t.at(p) == '\n';
        pc += 1;
        break;
      case OP_CHAR_SET:
        if (p < mstop) {
          unsigned char c = tbyte(p);
          ok = (code[pc + 1 + (c >> 3)] & (1 << (c & 7))) != 0;
          ++p;
        } else {
          ok = false;
        }
        pc += 33;
        break;
      case OP_EXACT_CHAR:
        ok = p < mstop && tbyte(p) == code[pc + 1];
        // Steps on even after a failed test; the failure loop below reloads both `p` and `pc`.
        ++p;
        pc += 2;
        break;
      case OP_ANY_CHAR:
        ok = p < mstop && tbyte(p) != '\n';
        ++p;
        pc += 1;
        break;
      case OP_GROUP_START:
        // Provisional until `group_end`; a reference inside the group's own item still sees the
        // previous iteration.
        rpending[code[pc + 1]] = p;
        pc += 2;
        break;
      case OP_GROUP_END: {
        int n = code[pc + 1];
        rstart[n] = rpending[n];
        rend[n] = p;
        pc += 2;
        break;
      }
      case OP_GROUP_REF: {
        int n = code[pc + 1];
        int s = rstart[n], e = rend[n];
        // A group that has not been completed fails, whereas one that matched the empty string
        // succeeds and consumes nothing. The sum is taken in 64 bits so that it cannot overflow
        // near the largest text.
        if (e < 0 || s < 0 || s > e || int64_t(p) + (e - s) > mstop) {
          ok = false;
          break;
        }
        for (int i = 0; i < e - s && ok; ++i) ok = tbyte(s + i) == tbyte(p + i);
        p += e - s;
        pc += 2;
        break;
      }
      case OP_JUMP:
        pc = jump_target(code, pc);
        break;
      case OP_LOOP_JUMP: {
        // Refuse an iteration that consumed nothing: the entry pushed when
        // it began already offers the exit at this position.
        int64_t loop = jump_target(code, pc);
        // The exit offset identifies this loop's entries; the newest one tells where the iteration
        // began. With plain parentheses, "(a*)*" at 0 on "b" pushes an outer entry with text 0,
        // the inner loop leaves at 0, and this test refuses to go round. The failure then pops
        // that entry and leaves the outer loop with length 0. A dummy has text -1 and refuses
        // nothing.
        int exit = static_cast<int>(jump_target(code, loop));
        for (int i = top - 1; i >= 0; --i) {
          if (stack[i].code == exit) {
            if (stack[i].text == p) ok = false;
            break;
          }
        }
        pc = loop;
        break;
      }
      case OP_STAR_JUMP:
        // `pc` is left alone, so the next turn runs what was written here; later passes find the
        // new opcode directly.
        rewrite_star_jump(code, used, pc);
        break;  // run the rewritten instruction
      case OP_PUSH_FAILURE:
        if (!push(p, jump_target(code, pc))) {
          result = REGEXPR_STACK_OVERFLOW;
          goto done;
        }
        pc += 3;
        break;
      case OP_UPDATE_FAILURE:
        if (top == 0) internal_error();
        // Moves the loop's exit to the current position instead of adding an entry, so "a*b" needs
        // one entry however many "a" there are. In a plus loop the first pass turns the dummy into
        // a real exit this way, which is why zero passes are not accepted.
        stack[top - 1].text = p;
        pc = jump_target(code, pc);
        break;
      case OP_PUSH_DUMMY_FAILURE:
        if (pc + 3 >= used || code[pc + 3] != OP_PUSH_FAILURE) internal_error();
        // The exit is read from the `push_failure` behind this instruction, which is itself
        // skipped on entry.
        if (!push(-1, jump_target(code, pc + 3))) {
          result = REGEXPR_STACK_OVERFLOW;
          goto done;
        }
        pc = jump_target(code, pc);
        break;
      case OP_TEXT_START:
        ok = p == 0;
        pc += 1;
        break;
      case OP_TEXT_END:
        ok = p == t.total;
        pc += 1;
        break;
      case OP_WORD_START:
        ok = p < t.total && word_table[t.at(p)] && (p == 0 || !word_table[t.at(p - 1)]);
        pc += 1;
        break;
      case OP_WORD_END:
        ok = p > 0 && word_table[t.at(p - 1)] && (p == t.total || !word_table[t.at(p)]);
        pc += 1;
        break;
      case OP_WORD_BOUNDARY:
        // Both ends of the text count as boundaries, even beside a non-word byte or in an empty
        // text. The end tests come first because there is no byte to read on that side.
        ok = p == 0 || p == t.total || word_table[t.at(p - 1)] != word_table[t.at(p)];
        pc += 1;
        break;
      case OP_NOT_WORD_BOUNDARY:
        ok = p != 0 && p != t.total && word_table[t.at(p - 1)] == word_table[t.at(p)];
        pc += 1;
        break;
      case OP_WORD_CHAR:
        ok = p < mstop && word_table[tbyte(p)] == code[pc + 1];
        ++p;
        pc += 2;
        break;
      case OP_NOT_WORD_CHAR:
        ok = p < mstop && word_table[tbyte(p)] != code[pc + 1];
        ++p;
        pc += 2;
        break;
      default:
        internal_error();
    }
    if (ok) continue;
    // Failure: resume at the newest entry that has a text position.
    for (;;) {
      if (top == 0) {
        result = -1;
        goto done;
      }
      Failure f = stack[--top];
      // Dummies are dropped without using up budget.
      if (f.text >= 0) {
        // A count and not a clock, so the same call on freshly compiled code gives up at the same
        // point each time.
        if (--*budget < 0) {
          result = REGEXPR_STACK_OVERFLOW;
          goto done;
        }
        p = f.text;
        pc = f.code;
        break;
      }
    }
  }
done:
  if (stack != local) mem_free(stack);
  return result;
}

// Rejects negative sizes, a null piece with a size above 0, and a total above INT32_MAX, since
// positions are ints. A null piece of size 0 is accepted.
bool make_text(const char* s1, int n1, const char* s2, int n2, Text* t) {
  if (n1 < 0 || n2 < 0 || (n1 > 0 && !s1) || (n2 > 0 && !s2)) return false;
  int64_t total = int64_t(n1) + n2;
  if (total > INT32_MAX) return false;
  t->s1 = reinterpret_cast<const unsigned char*>(s1);
  t->n1 = n1;
  t->s2 = reinterpret_cast<const unsigned char*>(s2);
  t->total = static_cast<int>(total);
  return true;
}

// The guard for buffers that were not compiled, whose compile failed or that were freed.
bool code_usable(const PatternBuffer* buf) {
  return buf && buf->valid && buf->code && buf->used > 0 &&
         buf->code[buf->used - 1] == OP_END_OF_PATTERN;
}

}  // namespace

// Takes effect for later compiles and returns the previous flags, so that a caller can restore
// them.
int regexpr_set_syntax(int syntax) {
  int old = syntax_word;
  syntax_word = syntax;
  build_tables();
  return old;
}

int regexpr_syntax() { return syntax_word; }

const char* regexpr_compile(const char* pattern, int size, PatternBuffer* buf) {
  // Covers a compile before any call of `regexpr_set_syntax`, with all flags off.
  if (!tables_ready) build_tables();
  if (size < 0) size = 0;
  Compiler c(reinterpret_cast<const unsigned char*>(pattern), size, buf);
  return c.run();
}

void regexpr_compile_fastmap(PatternBuffer* buf) {
  // Does nothing without a map to fill or when it is already filled, so repeated calls are cheap.
  // `run` clears the ready flag, since a new pattern needs a new map.
  if (!buf->fastmap || buf->fastmap_ready || !code_usable(buf)) return;
  memset(buf->fastmap, 0, 256);
  MapInfo info;
  if (!walk_first_chars(buf->code, buf->used, 0, buf->fastmap, &info)) {
    // Out of memory: a full map that is never consulted.
    memset(buf->fastmap, 1, 256);
    info.can_be_empty = 1;
  }
  buf->can_be_empty = info.can_be_empty;
  // Looks at the first opcode alone. A pattern such as "^a|b" in the loose syntax begins with a
  // `push_failure` and gets 0, as its second branch is not anchored.
  buf->anchor = buf->code[0] == OP_LINE_START ? 1 : buf->code[0] == OP_TEXT_START ? 2 : 0;
  buf->fastmap_ready = true;
}

// Returns the length matched at `pos`, which may be 0, or a negative code. `mstop` limits the
// bytes consumed and is clamped to the text.
int regexpr_match(PatternBuffer* buf, const char* string1, int size1, const char* string2,
                  int size2, int pos, RegexRegisters* regs, int mstop) {
  Text t;
  if (!code_usable(buf) || !make_text(string1, size1, string2, size2, &t)) return -1;
  if (pos < 0 || pos > t.total) return -1;
  if (mstop > t.total) mstop = t.total;
  if (mstop < 0) mstop = 0;
  int64_t budget = BACKTRACK_BUDGET + BACKTRACK_PER_BYTE * int64_t(t.total);
  return match_at(buf, t, pos, regs, mstop, &budget);
}

// Returns the position of the first match found, not its length. Tries `pos` to `pos` + `range`,
// both included and clamped to the text: a negative range goes backwards and 0 tries one position.
int regexpr_search(PatternBuffer* buf, const char* string1, int size1, const char* string2,
                   int size2, int pos, int range, RegexRegisters* regs, int mstop) {
  Text t;
  if (!code_usable(buf) || !make_text(string1, size1, string2, size2, &t)) return -1;
  if (pos < 0 || pos > t.total) return -1;
  if (mstop > t.total) mstop = t.total;
  if (mstop < 0) mstop = 0;
  int64_t last = int64_t(pos) + range;
  if (last < 0) last = 0;
  if (last > t.total) last = t.total;

  if (buf->fastmap && !buf->fastmap_ready) regexpr_compile_fastmap(buf);
  // A `can_be_empty` of 1 rules the map out, since a match could then start in front of a byte
  // that is not in it.
  const unsigned char* map =
      buf->fastmap && buf->fastmap_ready && buf->can_be_empty != 1 ? buf->fastmap : nullptr;
  const unsigned char* tr = buf->translate;
  if (buf->fastmap_ready && buf->anchor == 2) {
    if (pos != 0) return -1;
    last = 0;
  }
  int step = last >= pos ? 1 : -1;
  // One budget for all start positions together: a text of 1000 bytes allows 1,064,000 resumptions
  // for the whole search.
  int64_t budget = BACKTRACK_BUDGET + BACKTRACK_PER_BYTE * int64_t(t.total);
  for (int64_t p = pos;; p += step) {
    bool skip = false;
    if (map) {
      if (p < t.total) {
        unsigned char c = t.at(static_cast<int>(p));
        // The map is indexed by translated bytes, because it was built from translated pattern
        // bytes.
        if (tr) c = tr[c];
        skip = !map[c];
      } else {
        // At the end of the text a pattern that must consume a byte cannot match. Going forwards
        // that ends the search; going backwards the earlier positions are still to come. With
        // `can_be_empty` 2 the position is tried, as a "$" holds there.
        if (buf->can_be_empty == 0) {
          if (step > 0) return -1;
          skip = true;
        }
      }
    }
    // `anchor` is computed together with the map, so it means nothing until the map is ready.
    if (!skip && buf->fastmap_ready && buf->anchor == 1 && p != 0 &&
        t.at(static_cast<int>(p) - 1) != '\n')
      skip = true;
    if (!skip) {
      int r = match_at(buf, t, static_cast<int>(p), regs, mstop, &budget);
      if (r >= 0) return static_cast<int>(p);
      // Ends the whole search, because going on could report a later match although an earlier one
      // was left undecided.
      if (r == REGEXPR_STACK_OVERFLOW) return r;
    }
    // Tested after the attempt, so `last` itself is tried and a range of 0 still makes one
    // attempt.
    if (p == last) break;
  }
  return -1;
}

// Releases the code alone; the map and the translation table stay with the caller. The null code
// pointer makes match and search refuse the buffer, and `run` allocates again if it is compiled
// anew.
void regexpr_free(PatternBuffer* buf) {
  mem_free(buf->code);
  buf->code = nullptr;
  buf->allocated = buf->used = 0;
  buf->fastmap_ready = false;
}

}  // namespace quelm
