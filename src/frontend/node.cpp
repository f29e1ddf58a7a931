// Syntax-tree nodes.  A node's children live inline in one array whose
// capacity is a function of the child count alone (see child_capacity), so
// no capacity field is stored.  Small nodes grow in steps of three; large
// ones (a module of many statements) grow geometrically to keep building a
// tree linear in its size.
#include "frontend/node.h"

#include <climits>

#include "core/memory.h"

namespace quelm {

namespace {

// Capacity of a children array holding n children.
int64_t child_capacity(int64_t n) {
  if (n <= 1) return n;
  if (n <= 24) return (n + 2) / 3 * 3;
  int64_t c = 32;
  while (c < n) c *= 2;
  return c;
}

void free_children(Node* n) {
  for (int32_t i = n->nchildren - 1; i >= 0; --i) free_children(&n->children[i]);
  mem_free(n->children);
  mem_free(n->text);
}

}  // namespace

Node* node_new(int type) {
  Node* n = static_cast<Node*>(mem_alloc(sizeof(Node)));
  if (!n) return nullptr;
  n->type = type;
  n->lineno = 0;
  n->nchildren = 0;
  n->text = nullptr;
  n->children = nullptr;
  return n;
}

Node* addchild(Node* n1, int type, char* text, int lineno) {
  int64_t nch = n1->nchildren;
  if (nch >= INT32_MAX) return nullptr;
  int64_t have = child_capacity(nch);
  int64_t need = child_capacity(nch + 1);
  if (have < nch + 1) {
    uint64_t bytes = static_cast<uint64_t>(need) * sizeof(Node);
    if (bytes > SIZE_MAX) return nullptr;
    Node* c = static_cast<Node*>(mem_realloc(n1->children, static_cast<size_t>(bytes)));
    if (!c) return nullptr;  // the caller keeps `text`
    n1->children = c;
  }
  Node* n = &n1->children[nch];
  n->type = type;
  n->lineno = lineno;
  n->nchildren = 0;
  n->text = text;
  n->children = nullptr;
  n1->nchildren = static_cast<int32_t>(nch + 1);
  return n;
}

void node_free(Node* n) {
  if (!n) return;
  free_children(n);
  mem_free(n);
}

}  // namespace quelm
