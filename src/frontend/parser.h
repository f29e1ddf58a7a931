// The parse entry points and the LL(1) parser engine.  The engine runs one
// automaton per nonterminal on an explicit stack of 500 entries; each token
// is handled by one accelerator lookup per stack level.  The tree of a
// successful parse has the start symbol at its root and keeps every
// nonterminal entered and every token with its text and line number.
#pragma once

#include <cstddef>
#include <cstdio>

#include "frontend/grammar.h"
#include "frontend/node.h"
#include "frontend/parse_error.h"

namespace quelm {

/// Parses `len` bytes of `text` (no terminating NUL needed; a NUL byte in
/// the text is a bad token) with the start symbol `start` (single_input,
/// file_input or eval_input).  Returns the tree (free it with node_free) or
/// null with `detail` describing the failure.
Node* parse_text_to_tree(const char* text, size_t len, int start, ParseErrorDetail* detail);

/// Parses from a stream.  With a non-null `prompt` the stream is read
/// interactively: `prompt` is written to standard error before the first
/// line and `nextprompt` before each further line.  `filename` is stored in
/// the detail (borrowed).
Node* parse_stream_to_tree(FILE* fp, const char* filename, int start, const char* prompt,
                           const char* nextprompt, ParseErrorDetail* detail);

/// Maximum depth of the parser stack.
constexpr int MAXSTACK = 500;

struct StackEntry {
  int s_state;       // state number in s_dfa
  const Dfa* s_dfa;  // automaton being run
  Node* s_parent;    // node receiving the children
};

struct Parser {
  StackEntry* p_top;             // entry now running; == &p_stack[MAXSTACK] when empty
  StackEntry p_stack[MAXSTACK];  // filled from the top down
  Grammar* p_grammar;
  Node* p_tree;  // root, owned until handed out
};

/// A parser for `start`; builds the accelerators at first use.  Null when
/// out of memory.
Parser* parser_new(Grammar* g, int start);
/// Frees the parser and any tree it still owns.
void parser_free(Parser* ps);
/// Feeds one token; takes ownership of `text` (mem_alloc'd) on PARSE_OK and
/// PARSE_DONE, otherwise the caller still owns it.  Returns PARSE_OK,
/// PARSE_DONE, PARSE_SYNTAX_ERROR or PARSE_NO_MEMORY.
int parser_add_token(Parser* ps, int type, char* text, int lineno);

}  // namespace quelm
