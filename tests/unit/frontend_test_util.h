// Helpers shared by the front-end unit tests: token streams and tree
// outlines as compact strings.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "frontend/grammar.h"
#include "frontend/node.h"
#include "frontend/parser.h"
#include "frontend/tokenizer.h"
#include "frontend/tokens.h"

namespace quelm::fe_test {

inline std::string token_word(int type, const char* a, const char* b) {
  std::string s = type == ERRORTOKEN ? "ERRORTOKEN" : token_names[type];
  if (a && b > a && type != NEWLINE) s += "'" + std::string(a, b) + "'";
  if (type == NEWLINE && a && b > a) s += "'" + std::string(a, b) + "'";
  return s;
}

/// All tokens of a text, space separated, up to and including ENDMARKER or
/// ERRORTOKEN (then ":<done>").
inline std::string tokens_of(Tokenizer* tok) {
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    const char *a, *b;
    int t = tok_scan(tok, &a, &b);
    if (!out.empty()) out += ' ';
    out += token_word(t, a, b);
    if (t == ERRORTOKEN) {
      out += ":" + std::to_string(tok->done);
      break;
    }
    if (t == ENDMARKER) break;
  }
  return out;
}

inline std::string tokens_of_text(const std::string& text) {
  Tokenizer* tok = tok_open_text(text.data(), text.size());
  std::string s = tokens_of(tok);
  tok_close(tok);
  return s;
}

inline std::string tokens_of_stream(const std::string& text, const char* prompt = nullptr,
                                    const char* nextprompt = nullptr) {
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!fp) fp = tmpfile();  // fmemopen refuses size 0 on some hosts
  Tokenizer* tok = tok_open_stream(fp, prompt, nextprompt);
  std::string s = tokens_of(tok);
  tok_close(tok);
  std::fclose(fp);
  return s;
}

inline std::string node_name(const Node* n) {
  if (n->type >= NT_OFFSET) return get_grammar()->g_dfa[n->type - NT_OFFSET].d_name;
  std::string s = token_names[n->type];
  if (n->type == NAME || n->type == NUMBER || n->type == STRING || n->type == OP)
    s += ":" + std::string(n->text ? n->text : "");
  return s;
}

/// The node's children as names, space separated.
inline std::string children_of(const Node* n) {
  std::string s;
  for (int i = 0; i < NCH(n); ++i) {
    if (i) s += ' ';
    s += node_name(CHILD(n, i));
  }
  return s;
}

/// First node of `type` in preorder, or null.
inline const Node* find_node(const Node* n, int type) {
  if (n->type == type) return n;
  for (int i = 0; i < NCH(n); ++i)
    if (const Node* r = find_node(CHILD(n, i), type)) return r;
  return nullptr;
}

/// Outline with single-child chains of nonterminals collapsed to their
/// innermost node: (name child child ...).
inline std::string outline(const Node* n) {
  while (n->type >= NT_OFFSET && NCH(n) == 1 && CHILD(n, 0)->type >= NT_OFFSET) n = CHILD(n, 0);
  if (n->type < NT_OFFSET) return node_name(n);
  std::string s = "(" + node_name(n);
  for (int i = 0; i < NCH(n); ++i) s += " " + outline(CHILD(n, i));
  return s + ")";
}

struct Parsed {
  Node* tree = nullptr;
  ParseErrorDetail detail{};
  std::string text() const { return detail.text ? detail.text : "<null>"; }
  ~Parsed() {
    node_free(tree);
    mem_free(detail.text);
  }
};

inline void parse_text(Parsed& p, const std::string& text, int start) {
  p.tree = parse_text_to_tree(text.data(), text.size(), start, &p.detail);
}

}  // namespace quelm::fe_test
