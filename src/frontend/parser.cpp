// The parser engine and the parse driver.  The engine is a push-down
// recogniser over the grammar's automata: the stack (filled from the top
// of p_stack down) holds one entry per nonterminal being recognised, and
// each token is classified by label and handled through the accelerator
// of the state on top: a push enters a nonterminal, a shift adds the token,
// and finished nonterminals are popped.  The driver pulls tokens from the
// tokenizer, copies their text into the tree, and on failure records where
// the tokenizer stood.
#include "frontend/parser.h"

#include <climits>
#include <cstring>

#include "core/memory.h"
#include "frontend/graminit.h"
#include "frontend/tokenizer.h"
#include "frontend/tokens.h"

namespace quelm {

namespace {

inline bool s_empty(const Parser* ps) { return ps->p_top == &ps->p_stack[MAXSTACK]; }

int s_push(Parser* ps, const Dfa* d, Node* parent) {
  if (ps->p_top == &ps->p_stack[0]) {
    std::fputs("s_push: parser stack overflow\n", stderr);
    return -1;
  }
  StackEntry* top = --ps->p_top;
  top->s_dfa = d;
  top->s_parent = parent;
  top->s_state = 0;
  return 0;
}

inline void s_pop(Parser* ps) { ++ps->p_top; }

int shift(Parser* ps, int type, char* text, int newstate, int lineno) {
  if (!addchild(ps->p_top->s_parent, type, text, lineno)) {
    std::fputs("shift: no mem in addchild\n", stderr);
    return -1;
  }
  ps->p_top->s_state = newstate;
  return 0;
}

int push(Parser* ps, int type, const Dfa* d, int newstate, int lineno) {
  Node* n = addchild(ps->p_top->s_parent, type, nullptr, lineno);
  if (!n) {
    std::fputs("push: no mem in addchild\n", stderr);
    return -1;
  }
  ps->p_top->s_state = newstate;
  return s_push(ps, d, n);
}

}  // namespace

Parser* parser_new(Grammar* g, int start) {
  if (!g->g_accel) build_accelerators(g);
  Parser* ps = static_cast<Parser*>(mem_alloc(sizeof(Parser)));
  if (!ps) return nullptr;
  ps->p_grammar = g;
  ps->p_tree = node_new(start);
  if (!ps->p_tree) {
    mem_free(ps);
    return nullptr;
  }
  ps->p_top = &ps->p_stack[MAXSTACK];
  s_push(ps, dfa_for_symbol(g, start), ps->p_tree);
  return ps;
}

void parser_free(Parser* ps) {
  if (!ps) return;
  node_free(ps->p_tree);
  mem_free(ps);
}

int parser_add_token(Parser* ps, int type, char* text, int lineno) {
  int ilabel = label_for_token(ps->p_grammar, type, text);
  if (ilabel < 0) return PARSE_SYNTAX_ERROR;
  for (;;) {
    const Dfa* d = ps->p_top->s_dfa;
    const DfaState* s = &d->d_state[ps->p_top->s_state];
    if (s->s_lower <= ilabel && ilabel < s->s_upper) {
      int x = s->s_accel[ilabel - s->s_lower];
      if (x != -1) {
        if (x & 128) {
          // Enter a nonterminal and try the token again there.
          int nt = (x >> 8) + NT_OFFSET;
          if (push(ps, nt, dfa_for_symbol(ps->p_grammar, nt), x & 127, lineno) < 0)
            return PARSE_NO_MEMORY;
          continue;
        }
        if (shift(ps, type, text, x, lineno) < 0) return PARSE_NO_MEMORY;
        // Pop the nonterminals that nothing can follow.
        for (;;) {
          const StackEntry* top = ps->p_top;
          const DfaState* t = &top->s_dfa->d_state[top->s_state];
          if (!(t->s_accept && t->s_narcs == 1)) break;
          s_pop(ps);
          if (s_empty(ps)) return PARSE_DONE;
        }
        return PARSE_OK;
      }
    }
    if (s->s_accept) {
      s_pop(ps);
      if (s_empty(ps)) return PARSE_SYNTAX_ERROR;  // token beyond the start symbol
      continue;
    }
    return PARSE_SYNTAX_ERROR;
  }
}

namespace {

char* copy_bytes(const char* p, size_t n) {
  char* s = static_cast<char*>(mem_alloc(n + 1));
  if (!s) return nullptr;
  if (n) std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

Node* parse_tokens(Tokenizer* tok, int start, ParseErrorDetail* err) {
  Grammar* g = get_grammar();
  if (start < NT_OFFSET || start >= NT_OFFSET + g->g_ndfas) {
    err->error = PARSE_SYNTAX_ERROR;
    tok_close(tok);
    return nullptr;
  }
  Parser* ps = parser_new(g, start);
  if (!ps) {
    std::fputs("no mem for new parser\n", stderr);
    err->error = PARSE_NO_MEMORY;
    tok_close(tok);
    return nullptr;
  }
  bool started = false;
  for (;;) {
    const char* a;
    const char* b;
    int type = tok_scan(tok, &a, &b);
    if (type == ERRORTOKEN) {
      err->error = tok->done;
      break;
    }
    if (type == ENDMARKER) {
      // Input without a final line end still completes its statement.
      if (started) {
        type = NEWLINE;
        started = false;
      }
    } else {
      started = true;
    }
    char* text = copy_bytes(a, a ? static_cast<size_t>(b - a) : 0);
    if (!text) {
      std::fputs("no mem for next token\n", stderr);
      err->error = PARSE_NO_MEMORY;
      break;
    }
    err->error = parser_add_token(ps, type, text, tok->lineno);
    if (err->error != PARSE_OK) {
      if (err->error != PARSE_DONE) mem_free(text);
      break;
    }
  }
  Node* n = nullptr;
  if (err->error == PARSE_DONE) {
    n = ps->p_tree;
    ps->p_tree = nullptr;
  }
  parser_free(ps);
  if (!n) {
    // Input that ends on its first line reports the end of input, except
    // that a parser stack overflow or a memory failure keeps its status:
    // it is no reason to ask for more input.
    if (tok->lineno <= 1 && tok->done == PARSE_EOF && err->error != PARSE_NO_MEMORY)
      err->error = PARSE_EOF;
    err->lineno = tok->lineno;
    err->offset = tok->cur > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(tok->cur);
    if (tok->data) err->text = copy_bytes(tok->data, tok->inp);
  }
  tok_close(tok);
  return n;
}

// Starts the detail record afresh and parses the tokens of `tok` (null:
// the tokenizer could not be made).
Node* parse_from(Tokenizer* tok, const char* filename, int start, ParseErrorDetail* detail) {
  detail->error = PARSE_OK;
  detail->filename = filename;
  detail->lineno = 0;
  detail->offset = 0;
  detail->text = nullptr;
  if (!tok) {
    detail->error = PARSE_NO_MEMORY;
    return nullptr;
  }
  return parse_tokens(tok, start, detail);
}

}  // namespace

Node* parse_text_to_tree(const char* text, size_t len, int start, ParseErrorDetail* detail) {
  return parse_from(tok_open_text(text, len), nullptr, start, detail);
}

Node* parse_stream_to_tree(FILE* fp, const char* filename, int start, const char* prompt,
                           const char* nextprompt, ParseErrorDetail* detail) {
  return parse_from(tok_open_stream(fp, prompt, nextprompt), filename, start, detail);
}

}  // namespace quelm
