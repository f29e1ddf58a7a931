// Syntax-tree nodes.  Every nonterminal that was entered is kept, including
// chains of single children, and every token with its text and line number.
// The children of a node are stored inline in one array.
#pragma once

#include <cstdint>

namespace quelm {

struct Node {
  int32_t type;    // token number (< 256) or nonterminal number (>= 256)
  int32_t lineno;  // line of the token that created the node
  int32_t nchildren;
  char* text;      // token text (owned) for terminals; null for nonterminals
  Node* children;  // owned array; capacity 1, 3, 6, ... 24, then powers of two
};

inline int NCH(const Node* n) { return n->nchildren; }
inline Node* CHILD(const Node* n, int i) { return &n->children[i]; }
inline int TYPE(const Node* n) { return n->type; }
inline const char* STR(const Node* n) { return n->text; }

/// A root node with no text, line 0 and no children; null when out of memory.
Node* node_new(int type);
/// Adds a child, taking ownership of `text` (allocated with mem_alloc);
/// returns the child, or null when out of memory (then the caller still
/// owns `text`).
Node* addchild(Node* n, int type, char* text, int lineno);
/// Frees a tree: children depth first (last child first), then the node.
void node_free(Node* n);

}  // namespace quelm
