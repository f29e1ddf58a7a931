// Grammar tables for the parser engine: one deterministic automaton per
// nonterminal, the label list that maps tokens and keywords to arcs, and
// first sets.  The Quelm grammar's tables, accelerators included, are
// computed by the compiler from the rules in grammar.cpp; a grammar
// assembled at run time is accelerated by its first parser.
#pragma once

#include <cstdint>

#include "frontend/tokens.h"

namespace quelm {

/// A token kind, a keyword (type NAME with text) or a nonterminal.
struct Label {
  int lb_type;
  const char* lb_str;  // keyword text, or null; "EMPTY" for label 0
};

/// Label 0 marks accepting states.
constexpr int EMPTY = 0;

struct Arc {
  int16_t a_lbl;    // index into the label list
  int16_t a_arrow;  // target state
};

struct DfaState {
  int s_narcs;
  const Arc* s_arc;
  int s_lower;         // first label index covered by s_accel
  int s_upper;         // one past the last covered label index
  const int* s_accel;  // action per label: -1, a shift (target state) or a
                       // push (target | 128 | (nonterminal - 256) << 8)
  int s_accept;        // 1 when the state has an EMPTY arc
};

struct Dfa {
  int d_type;  // nonterminal number
  const char* d_name;
  int d_initial;
  int d_nstates;
  DfaState* d_state;
  const uint8_t* d_first;  // bit set over label indices
};

struct Grammar {
  int g_ndfas;
  Dfa* g_dfa;  // indexed by nonterminal number - 256
  int g_nlabels;
  const Label* g_ll;
  int g_start;
  int g_accel;  // accelerators built
  // Lookup aids for label_for_token, filled with the tables.
  int g_token_label[N_TOKENS];  // first label of each token kind without text, or -1
  int g_nkeywords;
  int g_keyword_label[64];  // labels of the keywords
};

/// The Quelm grammar (static, already accelerated; never null).
Grammar* get_grammar();
/// Fills the accelerators of every state and sets g_accel.
void build_accelerators(Grammar* g);
/// The automaton of nonterminal `type`.
const Dfa* dfa_for_symbol(const Grammar* g, int type);
/// The label index for a token (keywords for NAME tokens with keyword
/// text), or -1.
int label_for_token(const Grammar* g, int type, const char* text);
/// True when label `lbl` is in the first set of `d`.
inline bool in_first_set(const Dfa* d, int lbl) { return (d->d_first[lbl >> 3] >> (lbl & 7)) & 1; }

}  // namespace quelm
