// The Quelm grammar and the table machinery around it.
//
// Each nonterminal's automaton is written below as text, one string per
// rule: states separated by '|' (state 0 first), arcs as LABEL>target in
// stored order, and "accept" for the EMPTY arc of an accepting state.  A
// LABEL is a token name, a quoted keyword or a nonterminal name.  The
// compiler resolves the strings against the label list into the static Arc
// and DfaState arrays, computes the first sets and the accelerators, so the
// process starts with finished tables and no set-up work.  The grammar is
// LL(1): in every state each label selects at most one arc; a rule that
// breaks this, or any other inconsistency, stops the build.
#include "frontend/grammar.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/memory.h"
#include "frontend/graminit.h"
#include "frontend/tokens.h"

namespace quelm {

namespace {

// The label list: index, then the token, keyword or nonterminal.  Label 0
// is EMPTY; labels 85 and 86 are both NOTEQUAL (the two written forms) and
// only 85 is ever chosen for a token.
const Label kLabels[] = {
    {EMPTY, "EMPTY"},  // 0
    {single_input, nullptr},  // 1
    {NEWLINE, nullptr},  // 2
    {simple_stmt, nullptr},  // 3
    {compound_stmt, nullptr},  // 4
    {file_input, nullptr},  // 5
    {stmt, nullptr},  // 6
    {ENDMARKER, nullptr},  // 7
    {eval_input, nullptr},  // 8
    {testlist, nullptr},  // 9
    {funcdef, nullptr},  // 10
    {NAME, "def"},  // 11
    {NAME, nullptr},  // 12
    {parameters, nullptr},  // 13
    {COLON, nullptr},  // 14
    {suite, nullptr},  // 15
    {LPAR, nullptr},  // 16
    {varargslist, nullptr},  // 17
    {RPAR, nullptr},  // 18
    {fpdef, nullptr},  // 19
    {EQUAL, nullptr},  // 20
    {test, nullptr},  // 21
    {COMMA, nullptr},  // 22
    {STAR, nullptr},  // 23
    {DOUBLESTAR, nullptr},  // 24
    {fplist, nullptr},  // 25
    {small_stmt, nullptr},  // 26
    {SEMI, nullptr},  // 27
    {expr_stmt, nullptr},  // 28
    {print_stmt, nullptr},  // 29
    {del_stmt, nullptr},  // 30
    {pass_stmt, nullptr},  // 31
    {flow_stmt, nullptr},  // 32
    {import_stmt, nullptr},  // 33
    {global_stmt, nullptr},  // 34
    {exec_stmt, nullptr},  // 35
    {NAME, "print"},  // 36
    {NAME, "del"},  // 37
    {exprlist, nullptr},  // 38
    {NAME, "pass"},  // 39
    {break_stmt, nullptr},  // 40
    {continue_stmt, nullptr},  // 41
    {return_stmt, nullptr},  // 42
    {raise_stmt, nullptr},  // 43
    {NAME, "break"},  // 44
    {NAME, "continue"},  // 45
    {NAME, "return"},  // 46
    {NAME, "raise"},  // 47
    {NAME, "import"},  // 48
    {dotted_name, nullptr},  // 49
    {NAME, "from"},  // 50
    {DOT, nullptr},  // 51
    {NAME, "global"},  // 52
    {NAME, "exec"},  // 53
    {expr, nullptr},  // 54
    {NAME, "in"},  // 55
    {if_stmt, nullptr},  // 56
    {while_stmt, nullptr},  // 57
    {for_stmt, nullptr},  // 58
    {try_stmt, nullptr},  // 59
    {classdef, nullptr},  // 60
    {NAME, "if"},  // 61
    {NAME, "elif"},  // 62
    {NAME, "else"},  // 63
    {NAME, "while"},  // 64
    {NAME, "for"},  // 65
    {NAME, "try"},  // 66
    {except_clause, nullptr},  // 67
    {NAME, "finally"},  // 68
    {NAME, "except"},  // 69
    {INDENT, nullptr},  // 70
    {DEDENT, nullptr},  // 71
    {and_test, nullptr},  // 72
    {NAME, "or"},  // 73
    {lambdef, nullptr},  // 74
    {not_test, nullptr},  // 75
    {NAME, "and"},  // 76
    {NAME, "not"},  // 77
    {comparison, nullptr},  // 78
    {comp_op, nullptr},  // 79
    {LESS, nullptr},  // 80
    {GREATER, nullptr},  // 81
    {EQEQUAL, nullptr},  // 82
    {GREATEREQUAL, nullptr},  // 83
    {LESSEQUAL, nullptr},  // 84
    {NOTEQUAL, nullptr},  // 85
    {NOTEQUAL, nullptr},  // 86
    {NAME, "is"},  // 87
    {xor_expr, nullptr},  // 88
    {VBAR, nullptr},  // 89
    {and_expr, nullptr},  // 90
    {CIRCUMFLEX, nullptr},  // 91
    {shift_expr, nullptr},  // 92
    {AMPER, nullptr},  // 93
    {arith_expr, nullptr},  // 94
    {LEFTSHIFT, nullptr},  // 95
    {RIGHTSHIFT, nullptr},  // 96
    {term, nullptr},  // 97
    {PLUS, nullptr},  // 98
    {MINUS, nullptr},  // 99
    {factor, nullptr},  // 100
    {SLASH, nullptr},  // 101
    {PERCENT, nullptr},  // 102
    {TILDE, nullptr},  // 103
    {power, nullptr},  // 104
    {atom, nullptr},  // 105
    {trailer, nullptr},  // 106
    {LSQB, nullptr},  // 107
    {RSQB, nullptr},  // 108
    {LBRACE, nullptr},  // 109
    {dictmaker, nullptr},  // 110
    {RBRACE, nullptr},  // 111
    {BACKQUOTE, nullptr},  // 112
    {NUMBER, nullptr},  // 113
    {STRING, nullptr},  // 114
    {NAME, "lambda"},  // 115
    {arglist, nullptr},  // 116
    {subscriptlist, nullptr},  // 117
    {subscript, nullptr},  // 118
    {sliceop, nullptr},  // 119
    {NAME, "class"},  // 120
    {argument, nullptr},  // 121
};
constexpr int N_LABELS = sizeof(kLabels) / sizeof(kLabels[0]);
static_assert(N_LABELS == 122);

struct RuleText {
  const char* name;
  const char* states;
};

// The automata, in nonterminal order (DFA i is nonterminal 256 + i).
const RuleText kRules[] = {
    {"single_input", "NEWLINE>1 simple_stmt>1 compound_stmt>2 | accept | NEWLINE>1"},  // 256: NEWLINE | simple_stmt | compound_stmt NEWLINE
    {"file_input", "NEWLINE>0 stmt>0 ENDMARKER>1 | accept"},  // 257: (NEWLINE | stmt)* ENDMARKER
    {"eval_input", "testlist>1 | NEWLINE>1 ENDMARKER>2 | accept"},  // 258: testlist NEWLINE* ENDMARKER
    {"funcdef", "'def'>1 | NAME>2 | parameters>3 | COLON>4 | suite>5 | accept"},  // 259: 'def' NAME parameters ':' suite
    {"parameters", "LPAR>1 | varargslist>2 RPAR>3 | RPAR>3 | accept"},  // 260: '(' [varargslist] ')'
    {"varargslist", "fpdef>1 STAR>2 DOUBLESTAR>3 | EQUAL>4 COMMA>5 accept | NAME>6 STAR>3 | NAME>7 | test>8 | fpdef>1 STAR>2 DOUBLESTAR>3 accept | COMMA>9 accept | accept | COMMA>5 accept | DOUBLESTAR>3 STAR>10 | STAR>3"},  // 261: (fpdef ['=' test] ',')* ('*' NAME [',' ('**' | '*' '*') NAME] | ('**' | '*' '*') NAME) | fpdef ['=' test] (',' fpdef ['=' test])* [',']
    {"fpdef", "NAME>1 LPAR>2 | accept | fplist>3 | RPAR>1"},  // 262: NAME | '(' fplist ')'
    {"fplist", "fpdef>1 | COMMA>2 accept | fpdef>1 accept"},  // 263: fpdef (',' fpdef)* [',']
    {"stmt", "simple_stmt>1 compound_stmt>1 | accept"},  // 264: simple_stmt | compound_stmt
    {"simple_stmt", "small_stmt>1 | SEMI>2 NEWLINE>3 | small_stmt>1 NEWLINE>3 | accept"},  // 265: small_stmt (';' small_stmt)* [';'] NEWLINE
    {"small_stmt", "expr_stmt>1 print_stmt>1 del_stmt>1 pass_stmt>1 flow_stmt>1 import_stmt>1 global_stmt>1 exec_stmt>1 | accept"},  // 266: expr_stmt | print_stmt | del_stmt | pass_stmt | flow_stmt | import_stmt | global_stmt | exec_stmt
    {"expr_stmt", "testlist>1 | EQUAL>0 accept"},  // 267: testlist ('=' testlist)*
    {"print_stmt", "'print'>1 | test>2 accept | COMMA>1 accept"},  // 268: 'print' (test ',')* [test]
    {"del_stmt", "'del'>1 | exprlist>2 | accept"},  // 269: 'del' exprlist
    {"pass_stmt", "'pass'>1 | accept"},  // 270: 'pass'
    {"flow_stmt", "break_stmt>1 continue_stmt>1 return_stmt>1 raise_stmt>1 | accept"},  // 271: break_stmt | continue_stmt | return_stmt | raise_stmt
    {"break_stmt", "'break'>1 | accept"},  // 272: 'break'
    {"continue_stmt", "'continue'>1 | accept"},  // 273: 'continue'
    {"return_stmt", "'return'>1 | testlist>2 accept | accept"},  // 274: 'return' [testlist]
    {"raise_stmt", "'raise'>1 | test>2 | COMMA>3 accept | test>4 | COMMA>5 accept | test>6 | accept"},  // 275: 'raise' test [',' test [',' test]]
    {"import_stmt", "'import'>1 'from'>2 | dotted_name>3 | dotted_name>4 | COMMA>1 accept | 'import'>5 | STAR>6 NAME>7 | accept | COMMA>8 accept | NAME>7"},  // 276: 'import' dotted_name (',' dotted_name)* | 'from' dotted_name 'import' ('*' | NAME (',' NAME)*)
    {"dotted_name", "NAME>1 | DOT>0 accept"},  // 277: NAME ('.' NAME)*
    {"global_stmt", "'global'>1 | NAME>2 | COMMA>1 accept"},  // 278: 'global' NAME (',' NAME)*
    {"exec_stmt", "'exec'>1 | expr>2 | 'in'>3 accept | test>4 | COMMA>5 accept | test>6 | accept"},  // 279: 'exec' expr ['in' test [',' test]]
    {"compound_stmt", "if_stmt>1 while_stmt>1 for_stmt>1 try_stmt>1 funcdef>1 classdef>1 | accept"},  // 280: if_stmt | while_stmt | for_stmt | try_stmt | funcdef | classdef
    {"if_stmt", "'if'>1 | test>2 | COLON>3 | suite>4 | 'elif'>1 'else'>5 accept | COLON>6 | suite>7 | accept"},  // 281: 'if' test ':' suite ('elif' test ':' suite)* ['else' ':' suite]
    {"while_stmt", "'while'>1 | test>2 | COLON>3 | suite>4 | 'else'>5 accept | COLON>6 | suite>7 | accept"},  // 282: 'while' test ':' suite ['else' ':' suite]
    {"for_stmt", "'for'>1 | exprlist>2 | 'in'>3 | testlist>4 | COLON>5 | suite>6 | 'else'>7 accept | COLON>8 | suite>9 | accept"},  // 283: 'for' exprlist 'in' testlist ':' suite ['else' ':' suite]
    {"try_stmt", "'try'>1 | COLON>2 | suite>3 | except_clause>4 'finally'>5 | COLON>6 | COLON>7 | suite>8 | suite>9 | except_clause>4 'else'>5 accept | accept"},  // 284: 'try' ':' suite ((except_clause ':' suite)+ ['else' ':' suite] | 'finally' ':' suite)
    {"except_clause", "'except'>1 | test>2 accept | COMMA>3 accept | test>4 | accept"},  // 285: 'except' [test [',' test]]
    {"suite", "simple_stmt>1 NEWLINE>2 | accept | INDENT>3 | stmt>4 | stmt>4 DEDENT>1"},  // 286: simple_stmt | NEWLINE INDENT stmt+ DEDENT
    {"test", "and_test>1 lambdef>2 | 'or'>3 accept | accept | and_test>1"},  // 287: and_test ('or' and_test)* | lambdef
    {"and_test", "not_test>1 | 'and'>0 accept"},  // 288: not_test ('and' not_test)*
    {"not_test", "'not'>1 comparison>2 | not_test>2 | accept"},  // 289: 'not' not_test | comparison
    {"comparison", "expr>1 | comp_op>0 accept"},  // 290: expr (comp_op expr)*
    {"comp_op", "LESS>1 GREATER>1 EQEQUAL>1 GREATEREQUAL>1 LESSEQUAL>1 NOTEQUAL>1 NOTEQUAL>1 'in'>1 'not'>2 'is'>3 | accept | 'in'>1 | 'not'>1 accept"},  // 291: '<' | '>' | '==' | '>=' | '<=' | '<>' | '!=' | 'in' | 'not' 'in' | 'is' | 'is' 'not'
    {"expr", "xor_expr>1 | VBAR>0 accept"},  // 292: xor_expr ('|' xor_expr)*
    {"xor_expr", "and_expr>1 | CIRCUMFLEX>0 accept"},  // 293: and_expr ('^' and_expr)*
    {"and_expr", "shift_expr>1 | AMPER>0 accept"},  // 294: shift_expr ('&' shift_expr)*
    {"shift_expr", "arith_expr>1 | LEFTSHIFT>0 RIGHTSHIFT>0 accept"},  // 295: arith_expr (('<<' | '>>') arith_expr)*
    {"arith_expr", "term>1 | PLUS>0 MINUS>0 accept"},  // 296: term (('+' | '-') term)*
    {"term", "factor>1 | STAR>0 SLASH>0 PERCENT>0 accept"},  // 297: factor (('*' | '/' | '%') factor)*
    {"factor", "PLUS>1 MINUS>1 TILDE>1 power>2 | factor>2 | accept"},  // 298: ('+' | '-' | '~') factor | power
    {"power", "atom>1 | trailer>1 DOUBLESTAR>2 accept | factor>3 | DOUBLESTAR>2 accept"},  // 299: atom trailer* ('**' factor)*
    {"atom", "LPAR>1 LSQB>2 LBRACE>3 BACKQUOTE>4 NAME>5 NUMBER>5 STRING>6 | testlist>7 RPAR>5 | testlist>8 RSQB>5 | dictmaker>9 RBRACE>5 | testlist>10 | accept | STRING>6 accept | RPAR>5 | RSQB>5 | RBRACE>5 | BACKQUOTE>5"},  // 300: '(' [testlist] ')' | '[' [testlist] ']' | '{' [dictmaker] '}' | BACKQUOTE testlist BACKQUOTE | NAME | NUMBER | STRING+
    {"lambdef", "'lambda'>1 | varargslist>2 COLON>3 | COLON>3 | test>4 | accept"},  // 301: 'lambda' [varargslist] ':' test
    {"trailer", "LPAR>1 LSQB>2 DOT>3 | arglist>4 RPAR>5 | subscriptlist>6 | NAME>5 | RPAR>5 | accept | RSQB>5"},  // 302: '(' [arglist] ')' | '[' subscriptlist ']' | '.' NAME
    {"subscriptlist", "subscript>1 | COMMA>2 accept | subscript>1 accept"},  // 303: subscript (',' subscript)* [',']
    {"subscript", "DOT>1 test>2 COLON>3 | DOT>4 | COLON>3 accept | test>5 sliceop>6 accept | DOT>6 | sliceop>6 accept | accept"},  // 304: '.' '.' '.' | test | [test] ':' [test] [sliceop]
    {"sliceop", "COLON>1 | test>2 accept | accept"},  // 305: ':' [test]
    {"exprlist", "expr>1 | COMMA>2 accept | expr>1 accept"},  // 306: expr (',' expr)* [',']
    {"testlist", "test>1 | COMMA>2 accept | test>1 accept"},  // 307: test (',' test)* [',']
    {"dictmaker", "test>1 | COLON>2 | test>3 | COMMA>4 accept | test>1 accept"},  // 308: test ':' test (',' test ':' test)* [',']
    {"classdef", "'class'>1 | NAME>2 | LPAR>3 COLON>4 | testlist>5 | suite>6 | RPAR>7 | accept | COLON>4"},  // 309: 'class' NAME ['(' testlist ')'] ':' suite
    {"arglist", "argument>1 | COMMA>2 accept | argument>1 accept"},  // 310: argument (',' argument)* [',']
    {"argument", "test>1 | EQUAL>2 accept | test>3 | accept"},  // 311: test ['=' test]
};
static_assert(sizeof(kRules) / sizeof(kRules[0]) == N_NONTERMINALS);

constexpr int FIRST_BYTES = (N_LABELS + 7) / 8;

// Reached only while the tables are evaluated at compile time: a call to
// a function that is not constexpr makes the build fail at the bad rule.
void grammar_table_error(const char* what) { std::fputs(what, stderr); }

constexpr bool same_text(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] || a[i] == '\0') return false;
  return b[n] == '\0';
}

// Label index for an arc written as `word` (length n) in a rule; `after`
// skips labels up to and including that index (for a second arc with the
// same label in one state).
constexpr int resolve_label(const char* word, size_t n, int after) {
  int type = -1;
  const char* kw = nullptr;  // keyword text without quotes, kw_len bytes
  size_t kw_len = 0;
  if (word[0] == '\'') {
    if (n < 3 || word[n - 1] != '\'') grammar_table_error("bad keyword");
    type = NAME;
    kw = word + 1;
    kw_len = n - 2;
  } else {
    for (int t = 0; t < N_TOKENS && type < 0; ++t)
      if (same_text(word, token_names[t], n)) type = t;
    for (int i = 0; i < N_NONTERMINALS && type < 0; ++i)
      if (same_text(word, kRules[i].name, n)) type = NT_OFFSET + i;
    if (type < 0) grammar_table_error("unknown label");
  }
  for (int i = after + 1; i < N_LABELS; ++i) {
    if (kLabels[i].lb_type != type || i == EMPTY) continue;
    if (kw ? (kLabels[i].lb_str && same_text(kw, kLabels[i].lb_str, kw_len))
           : kLabels[i].lb_str == nullptr)
      return i;
  }
  grammar_table_error("label not in the label list");
  return -1;
}

constexpr int parse_number(const char*& p) {
  int v = 0;
  if (*p < '0' || *p > '9') grammar_table_error("arc without target");
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

struct StateRecord {
  int first_arc, narcs;
  int lower, upper, accel_at;  // accelerator: entries lower..upper-1 at accel_at
  int accept;
};

// The tables while they are computed; vectors because the sizes are only
// known at the end.
struct TableBuild {
  std::vector<Arc> arcs;
  std::vector<StateRecord> states;
  std::vector<int> accel;
  int faults = 0;
  int dfa_first_state[N_NONTERMINALS] = {};
  int dfa_nstates[N_NONTERMINALS] = {};
  uint8_t first[N_NONTERMINALS][FIRST_BYTES] = {};
};

constexpr void compute_first(TableBuild& b, int i, bool* busy, bool* done) {
  if (done[i]) return;
  if (busy[i]) grammar_table_error("left recursion");
  busy[i] = true;
  const StateRecord& s0 = b.states[static_cast<size_t>(b.dfa_first_state[i])];
  for (int k = 0; k < s0.narcs; ++k) {
    int l = b.arcs[static_cast<size_t>(s0.first_arc + k)].a_lbl;
    int t = kLabels[l].lb_type;
    if (t >= NT_OFFSET) {
      compute_first(b, t - NT_OFFSET, busy, done);
      for (int j = 0; j < FIRST_BYTES; ++j) b.first[i][j] |= b.first[t - NT_OFFSET][j];
    } else if (l != EMPTY) {
      b.first[i][l >> 3] |= static_cast<uint8_t>(1u << (l & 7));
    }
  }
  busy[i] = false;
  done[i] = true;
}

// Reports a grammar fault found while accelerating: on standard output at
// run time; at compile time it is counted, and a count above 0 stops the
// build.
constexpr void accel_warning(const char* text, int& faults) {
  if (std::is_constant_evaluated())
    ++faults;
  else
    std::fputs(text, stdout);
}

// The accelerator row of one state: for each label, the arc it selects (a
// target state, or 128 | target | nonterminal << 8 for a push), -1 for
// none.  `first` gives the first set of each nonterminal; `faults` counts
// the inconsistencies.  Returns whether the state accepts.
template <typename FirstOf>
constexpr int accelerate_row(const Arc* arcs, int narcs, int nlabels, const Label* labels,
                             FirstOf first, int* row, int& faults) {
  int accept = 0;
  for (int j = 0; j < nlabels; ++j) row[j] = -1;
  for (int a = 0; a < narcs; ++a) {
    int lbl = arcs[a].a_lbl;
    int arrow = arcs[a].a_arrow;
    int type = labels[lbl].lb_type;
    if (arrow >= 128) {
      accel_warning("XXX too many states!\n", faults);
      continue;
    }
    if (type >= NT_OFFSET) {
      if (type - NT_OFFSET >= 128) {
        accel_warning("XXX too high nonterminal number!\n", faults);
        continue;
      }
      const uint8_t* set = first(type);
      // Walk the first set a byte at a time: most bytes are empty.
      for (int byte = 0; byte * 8 < nlabels; ++byte) {
        for (unsigned bits = set[byte]; bits; bits &= bits - 1) {
          int j = byte * 8 + __builtin_ctz(bits);
          if (j >= nlabels) break;
          if (row[j] != -1) accel_warning("XXX ambiguity!\n", faults);
          row[j] = arrow | 128 | ((type - NT_OFFSET) << 8);
        }
      }
    } else if (lbl == EMPTY) {
      accept = 1;
    } else {
      row[lbl] = arrow;
    }
  }
  return accept;
}

// The part of an accelerator row kept: from the first to the last label
// that selects something, [*lower, *upper).  False when none does.
constexpr bool trim_row(const int* row, int nlabels, int* lower, int* upper) {
  int lo = 0, hi = nlabels;
  while (hi > 0 && row[hi - 1] == -1) --hi;
  while (lo < hi && row[lo] == -1) ++lo;
  *lower = lo;
  *upper = hi;
  return lo < hi;
}

constexpr TableBuild build_tables() {
  TableBuild b;
  for (int i = 0; i < N_NONTERMINALS; ++i) {
    const char* p = kRules[i].states;
    b.dfa_first_state[i] = static_cast<int>(b.states.size());
    int nst = 0;
    for (;;) {
      // One state: arcs up to '|' or the end of the text.
      StateRecord s{static_cast<int>(b.arcs.size()), 0, 0, 0, 0, 0};
      ++nst;
      for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '|') break;
        const char* w = p;
        while (*p && *p != ' ' && *p != '>') ++p;
        size_t n = static_cast<size_t>(p - w);
        int lbl, target;
        if (same_text(w, "accept", 6) && n == 6) {
          lbl = EMPTY;
          target = nst - 1;
        } else {
          if (*p != '>') grammar_table_error("arc without target");
          ++p;
          target = parse_number(p);
          lbl = resolve_label(w, n, 0);
          for (int k = 0; k < s.narcs; ++k)
            if (b.arcs[static_cast<size_t>(s.first_arc + k)].a_lbl == lbl)
              lbl = resolve_label(w, n, lbl);
        }
        b.arcs.push_back(Arc{static_cast<int16_t>(lbl), static_cast<int16_t>(target)});
        ++s.narcs;
      }
      b.states.push_back(s);
      if (*p == '\0') break;
      ++p;  // past '|'
    }
    b.dfa_nstates[i] = nst;
    for (int k = 0; k < nst; ++k) {
      const StateRecord& s = b.states[static_cast<size_t>(b.dfa_first_state[i] + k)];
      for (int a = 0; a < s.narcs; ++a)
        if (b.arcs[static_cast<size_t>(s.first_arc + a)].a_arrow >= nst)
          grammar_table_error("arc to a missing state");
    }
  }
  bool busy[N_NONTERMINALS] = {}, done[N_NONTERMINALS] = {};
  for (int i = 0; i < N_NONTERMINALS; ++i) compute_first(b, i, busy, done);
  // Accelerators, trimmed to the labels between the first and the last
  // entry that selects something.
  int row[N_LABELS] = {};
  for (StateRecord& s : b.states) {
    auto first = [&b](int type) -> const uint8_t* { return b.first[type - NT_OFFSET]; };
    s.accept = accelerate_row(&b.arcs[static_cast<size_t>(s.first_arc)], s.narcs, N_LABELS,
                              kLabels, first, row, b.faults);
    int lower = 0, upper = 0;
    if (!trim_row(row, N_LABELS, &lower, &upper)) continue;
    s.lower = lower;
    s.upper = upper;
    s.accel_at = static_cast<int>(b.accel.size());
    for (int j = lower; j < upper; ++j) b.accel.push_back(row[j]);
  }
  return b;
}

struct TableSizes {
  size_t arcs, states, accel;
  int faults;
};

constexpr TableSizes kSizes = [] {
  TableBuild b = build_tables();
  return TableSizes{b.arcs.size(), b.states.size(), b.accel.size(), b.faults};
}();
static_assert(kSizes.faults == 0, "the grammar is not LL(1) or exceeds the accelerator format");

// The finished tables in fixed arrays.
struct Tables {
  std::array<Arc, kSizes.arcs> arcs;
  std::array<StateRecord, kSizes.states> states;
  std::array<int, kSizes.accel> accel;
  int dfa_first_state[N_NONTERMINALS];
  int dfa_nstates[N_NONTERMINALS];
  uint8_t first[N_NONTERMINALS][FIRST_BYTES];
};

constexpr Tables kTables = [] {
  TableBuild b = build_tables();
  Tables t{};
  for (size_t i = 0; i < kSizes.arcs; ++i) t.arcs[i] = b.arcs[i];
  for (size_t i = 0; i < kSizes.states; ++i) t.states[i] = b.states[i];
  for (size_t i = 0; i < kSizes.accel; ++i) t.accel[i] = b.accel[i];
  for (int i = 0; i < N_NONTERMINALS; ++i) {
    t.dfa_first_state[i] = b.dfa_first_state[i];
    t.dfa_nstates[i] = b.dfa_nstates[i];
    for (int j = 0; j < FIRST_BYTES; ++j) t.first[i][j] = b.first[i][j];
  }
  return t;
}();

constinit std::array<DfaState, kSizes.states> state_table = [] {
  std::array<DfaState, kSizes.states> st{};
  for (size_t i = 0; i < kSizes.states; ++i) {
    const StateRecord& r = kTables.states[i];
    st[i] = DfaState{r.narcs,
                     &kTables.arcs[static_cast<size_t>(r.first_arc)],
                     r.lower,
                     r.upper,
                     r.upper > r.lower ? &kTables.accel[static_cast<size_t>(r.accel_at)] : nullptr,
                     r.accept};
  }
  return st;
}();

constinit std::array<Dfa, N_NONTERMINALS> dfa_table = [] {
  std::array<Dfa, N_NONTERMINALS> d{};
  for (int i = 0; i < N_NONTERMINALS; ++i)
    d[static_cast<size_t>(i)] =
        Dfa{NT_OFFSET + i, kRules[i].name, 0, kTables.dfa_nstates[i],
            &state_table[static_cast<size_t>(kTables.dfa_first_state[i])], kTables.first[i]};
  return d;
}();

constinit Grammar grammar = [] {
  Grammar g{};
  g.g_ndfas = N_NONTERMINALS;
  g.g_dfa = dfa_table.data();
  g.g_nlabels = N_LABELS;
  g.g_ll = kLabels;
  g.g_start = single_input;
  g.g_accel = 1;
  for (int t = 0; t < N_TOKENS; ++t) {
    g.g_token_label[t] = -1;
    for (int i = 1; i < N_LABELS; ++i)
      if (kLabels[i].lb_type == t && kLabels[i].lb_str == nullptr) {
        g.g_token_label[t] = i;
        break;
      }
  }
  g.g_nkeywords = 0;
  for (int i = 1; i < N_LABELS; ++i)
    if (kLabels[i].lb_type == NAME && kLabels[i].lb_str != nullptr)
      g.g_keyword_label[g.g_nkeywords++] = i;
  return g;
}();

[[noreturn]] void no_accelerator_memory() {
  std::fputs("no mem to add parser accelerators\n", stderr);
  std::exit(1);
}

}  // namespace

Grammar* get_grammar() { return &grammar; }

void build_accelerators(Grammar* g) {
  int row_static[256];
  int* row = g->g_nlabels <= 256
                 ? row_static
                 : static_cast<int*>(mem_alloc(sizeof(int) * static_cast<size_t>(g->g_nlabels)));
  if (!row) no_accelerator_memory();
  auto first = [g](int type) { return dfa_for_symbol(g, type)->d_first; };
  int faults = 0;
  for (int i = 0; i < g->g_ndfas; ++i) {
    Dfa& d = g->g_dfa[i];
    for (int k = 0; k < d.d_nstates; ++k) {
      DfaState& s = d.d_state[k];
      s.s_accept = accelerate_row(s.s_arc, s.s_narcs, g->g_nlabels, g->g_ll, first, row, faults);
      int lower = 0, upper = 0;
      if (!trim_row(row, g->g_nlabels, &lower, &upper)) continue;
      size_t n = static_cast<size_t>(upper - lower);
      int* acc = static_cast<int*>(mem_alloc(sizeof(int) * n));
      if (!acc) no_accelerator_memory();
      std::memcpy(acc, row + lower, sizeof(int) * n);
      s.s_lower = lower;
      s.s_upper = upper;
      s.s_accel = acc;
    }
  }
  if (row != row_static) mem_free(row);
  g->g_accel = 1;
}

const Dfa* dfa_for_symbol(const Grammar* g, int type) {
  int i = type - NT_OFFSET;
  if (i < 0 || i >= g->g_ndfas || g->g_dfa[i].d_type != type) {
    std::fputs("Assertion failed\n", stdout);
    std::fflush(stdout);
    std::abort();
  }
  return &g->g_dfa[i];
}

int label_for_token(const Grammar* g, int type, const char* text) {
  if (type == NAME && text) {
    // Keywords: a NAME whose text is a keyword is always that keyword.
    for (int k = 0; k < g->g_nkeywords; ++k) {
      const char* kw = g->g_ll[g->g_keyword_label[k]].lb_str;
      if (kw[0] == text[0] && std::strcmp(kw, text) == 0) return g->g_keyword_label[k];
    }
  }
  if (type >= 0 && type < N_TOKENS) return g->g_token_label[type];
  for (int i = 0; i < g->g_nlabels; ++i)
    if (g->g_ll[i].lb_type == type && g->g_ll[i].lb_str == nullptr) return i;
  return -1;
}

}  // namespace quelm
