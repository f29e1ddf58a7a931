// Token numbers of the tokenizer.  Numbers below 256 are terminals; 256 and
// above are the grammar's nonterminals (graminit.h).  The order is fixed: the
// name table `token_names` holds the names in the same order, and compiled
// code and diagnostics rely on the numbers.
#pragma once

namespace quelm {

constexpr int ENDMARKER = 0;
constexpr int NAME = 1;
constexpr int NUMBER = 2;
constexpr int STRING = 3;
constexpr int NEWLINE = 4;
constexpr int INDENT = 5;
constexpr int DEDENT = 6;
constexpr int LPAR = 7;
constexpr int RPAR = 8;
constexpr int LSQB = 9;
constexpr int RSQB = 10;
constexpr int COLON = 11;
constexpr int COMMA = 12;
constexpr int SEMI = 13;
constexpr int PLUS = 14;
constexpr int MINUS = 15;
constexpr int STAR = 16;
constexpr int SLASH = 17;
constexpr int VBAR = 18;
constexpr int AMPER = 19;
constexpr int LESS = 20;
constexpr int GREATER = 21;
constexpr int EQUAL = 22;
constexpr int DOT = 23;
constexpr int PERCENT = 24;
constexpr int BACKQUOTE = 25;
constexpr int LBRACE = 26;
constexpr int RBRACE = 27;
constexpr int EQEQUAL = 28;
constexpr int NOTEQUAL = 29;  // both "!=" and "<>"
constexpr int LESSEQUAL = 30;
constexpr int GREATEREQUAL = 31;
constexpr int TILDE = 32;
constexpr int CIRCUMFLEX = 33;
constexpr int LEFTSHIFT = 34;
constexpr int RIGHTSHIFT = 35;
constexpr int DOUBLESTAR = 36;
constexpr int OP = 37;          // any other character
constexpr int ERRORTOKEN = 38;  // tokenizer error; the reason is in the tokenizer's status
constexpr int N_TOKENS = 39;    // number of token kinds

/// First nonterminal number.
constexpr int NT_OFFSET = 256;

inline constexpr bool ISTERMINAL(int x) { return x < NT_OFFSET; }
inline constexpr bool ISNONTERMINAL(int x) { return x >= NT_OFFSET; }
inline constexpr bool ISEOF(int x) { return x == ENDMARKER; }

/// Names of the token kinds, indexed by token number 0..N_TOKENS
/// ("ENDMARKER" ... "OP", "<ERRORTOKEN>", "<N_TOKENS>").
inline constexpr const char* token_names[N_TOKENS + 1] = {
    "ENDMARKER",  "NAME",         "NUMBER",       "STRING",     "NEWLINE",   "INDENT",
    "DEDENT",     "LPAR",         "RPAR",         "LSQB",       "RSQB",      "COLON",
    "COMMA",      "SEMI",         "PLUS",         "MINUS",      "STAR",      "SLASH",
    "VBAR",       "AMPER",        "LESS",         "GREATER",    "EQUAL",     "DOT",
    "PERCENT",    "BACKQUOTE",    "LBRACE",       "RBRACE",     "EQEQUAL",   "NOTEQUAL",
    "LESSEQUAL",  "GREATEREQUAL", "TILDE",        "CIRCUMFLEX", "LEFTSHIFT", "RIGHTSHIFT",
    "DOUBLESTAR", "OP",           "<ERRORTOKEN>", "<N_TOKENS>",
};

}  // namespace quelm
