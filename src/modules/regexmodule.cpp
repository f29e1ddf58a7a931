// The built-in module "regex": regex objects over the engine in
// modules/regexpr.
//
// A regex object owns its compiled pattern buffer, the engine's registers
// and a 256-byte first-character map; it holds references to the
// translation string (whose bytes the buffer reads), the subject of the
// last successful match or search (null after a failed one), the group
// name dictionary made by symcomp, and the given and the compiled pattern
// strings.  The registers are meaningful only while `last` is set.
//
// The module-level match and search keep a one-entry cache: the last
// pattern object they were given (by identity) and its compiled object.

#include "modules/regexmodule.h"

#include <cstring>
#include <new>

#include "core/error.h"
#include "core/modsupport.h"
#include "modules/regexpr/regexpr.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

Object* RegexError = nullptr;  // the string "regex.error", kept for the whole run

struct RegexObject : Object {
  PatternBuffer buffer;
  RegexRegisters regs;
  unsigned char fastmap[256];
  Object* translate;   // 256-byte string or null
  Object* last;        // subject of the last successful match/search, or null
  Object* groupindex;  // dictionary name -> group number, or null
  Object* givenpat;
  Object* realpat;
};

extern TypeObject RegexType;

inline RegexObject* as_regex(Object* o) { return static_cast<RegexObject*>(o); }

std::nullptr_t regex_error(const char* message) {
  error_set_text(RegexError, message);
  return nullptr;
}

void regex_destroy(Object* o) {
  RegexObject* r = as_regex(o);
  regexpr_free(&r->buffer);
  xdecref(r->translate);
  xdecref(r->last);
  xdecref(r->groupindex);
  xdecref(r->givenpat);
  xdecref(r->realpat);
  free_object(o);
}

void clear_last(RegexObject* r) {
  Object* old = r->last;
  r->last = nullptr;
  xdecref(old);
}

/// "match" method: string, or (string, position).
Ref<> reg_match(Object* self, Object* args) {
  RegexObject* r = as_regex(self);
  Object* s;
  int pos = 0;
  if (!getargs(args, "S", &s)) {
    error_clear();
    if (!getargs(args, "(Si)", &s, &pos)) return nullptr;
  }
  int n = str_size(s);
  if (pos < 0 || pos > n) return regex_error("match offset out of range");
  clear_last(r);
  int result = regexpr_match(&r->buffer, str_chars(s), n, "", 0, pos, &r->regs, n);
  if (result == REGEXPR_STACK_OVERFLOW) return regex_error("match failure");
  if (result >= 0) r->last = newref(s).release();
  return make_int(result);
}

/// "search" method: string, or (string, position).
Ref<> reg_search(Object* self, Object* args) {
  RegexObject* r = as_regex(self);
  Object* s;
  int pos = 0;
  if (!getargs(args, "S", &s)) {
    error_clear();
    if (!getargs(args, "(Si)", &s, &pos)) return nullptr;
  }
  int n = str_size(s);
  if (pos < 0 || pos > n) return regex_error("search offset out of range");
  clear_last(r);
  int result = regexpr_search(&r->buffer, str_chars(s), n, "", 0, pos, n - pos, &r->regs, n);
  if (result == REGEXPR_STACK_OVERFLOW) return regex_error("match failure");
  if (result >= 0) r->last = newref(s).release();
  return make_int(result);
}

/// The text of one group, given by number or by name.
Ref<> group_one(RegexObject* r, Object* arg) {
  int i;
  if (!getargs(arg, "i", &i)) {
    error_clear();
    Object* name;
    if (!getargs(arg, "S", &name)) return nullptr;
    Object* v = r->groupindex ? dict_get(r->groupindex, name) : nullptr;
    if (!v || !is_int(v)) {
      error_clear();
      return regex_error("group() group name doesn't exist");
    }
    i = int_value(v);
  }
  if (i < 0 || i >= REGEXPR_REGISTERS) return regex_error("group() index out of range");
  if (!r->last) return regex_error("group() only valid after successful match/search");
  int a = r->regs.start[i], b = r->regs.end[i];
  if (a < 0 || b < 0) return new_none();
  int n = str_size(r->last);
  if (a > n) a = n;
  if (b > n) b = n;
  if (b < a) b = a;
  return make_string(str_chars(r->last) + a, b - a);
}

/// "group" method: one group, or a tuple of groups for several arguments.
Ref<> reg_group(Object* self, Object* args) {
  RegexObject* r = as_regex(self);
  if (args && is_tuple(args)) {
    int n = tuple_len(args);
    Ref<> result = make_tuple(n);
    if (!result) return nullptr;
    for (int k = 0; k < n; ++k) {
      Ref<> item = group_one(r, tuple_item(args, k));
      if (!item) return nullptr;
      tuple_set(result, k, std::move(item));
    }
    return result;
  }
  return group_one(r, args);
}

const MethodEntry regex_methods[] = {
    {"match", reg_match, 0, nullptr},
    {"search", reg_search, 0, nullptr},
    {"group", reg_group, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> make_pair(int a, int b) {
  Ref<> x = make_int(a);
  if (!x) return nullptr;
  Ref<> y = make_int(b);
  if (!y) return nullptr;
  return pack_tuple({x.get(), y.get()});
}

Ref<> regs_tuple(RegexObject* r) {
  Ref<> unset = make_pair(-1, -1);
  if (!unset) return nullptr;
  Ref<> t = make_tuple(REGEXPR_REGISTERS);
  if (!t) return nullptr;
  for (int i = 0; i < REGEXPR_REGISTERS; ++i) {
    int a = r->regs.start[i], b = r->regs.end[i];
    Ref<> pair = (a == -1 && b == -1) ? unset : make_pair(a, b);
    if (!pair) return nullptr;
    tuple_set(t, i, std::move(pair));
  }
  return t;
}

Ref<> field_or_none(Object* o) { return o ? newref(o) : new_none(); }

Ref<> regex_getattr(Object* self, const char* name) {
  RegexObject* r = as_regex(self);
  if (strcmp(name, "regs") == 0) return r->last ? regs_tuple(r) : new_none();
  if (strcmp(name, "last") == 0) return field_or_none(r->last);
  if (strcmp(name, "translate") == 0) return field_or_none(r->translate);
  if (strcmp(name, "groupindex") == 0) return field_or_none(r->groupindex);
  if (strcmp(name, "realpat") == 0) return field_or_none(r->realpat);
  if (strcmp(name, "givenpat") == 0) return field_or_none(r->givenpat);
  if (strcmp(name, "__members__") == 0) {
    static const char* const names[] = {"last",       "regs",    "translate",
                                        "groupindex", "realpat", "givenpat"};
    Ref<> list = make_list(6);
    if (!list) return nullptr;
    for (int i = 0; i < 6; ++i) {
      Ref<> s = make_string_from_text(names[i]);
      if (!s) return nullptr;
      list_set(list, i, std::move(s));
    }
    return list;
  }
  return find_method(regex_methods, self, name);
}

TypeObject RegexType{{
    .name = "regex",
    .basic_size = sizeof(RegexObject),
    .destroy = regex_destroy,
    .get_attr = regex_getattr,
}};

/// Compiles `pattern` into a new regex object with the syntax in force.
Ref<> new_regex(Object* pattern, Object* translate, Object* givenpat, Object* groupindex) {
  if (translate && str_size(translate) != 256)
    return regex_error("translation table must be 256 bytes");
  RegexObject* r = alloc<RegexObject>(&RegexType);
  if (!r) return nullptr;
  new (&r->buffer) PatternBuffer();
  memset(&r->regs, 0xff, sizeof r->regs);
  memset(r->fastmap, 0, sizeof r->fastmap);
  r->buffer.fastmap = r->fastmap;
  r->buffer.translate =
      translate ? reinterpret_cast<const unsigned char*>(str_chars(translate)) : nullptr;
  r->translate = translate;
  xincref(translate);
  r->last = nullptr;
  r->groupindex = groupindex;
  xincref(groupindex);
  r->givenpat = givenpat;
  incref(givenpat);
  r->realpat = pattern;
  incref(pattern);
  Ref<> obj = steal(r);
  const char* err = regexpr_compile(str_chars(pattern), str_size(pattern), &r->buffer);
  if (err) return regex_error(err);
  return obj;
}

bool parse_pattern_args(Object* args, Object** pattern, Object** translate) {
  *translate = nullptr;
  if (getargs(args, "S", pattern)) return true;
  error_clear();
  return getargs(args, "(SS)", pattern, translate) != 0;
}

Ref<> regex_compile(Object*, Object* args) {
  Object* pattern;
  Object* translate;
  if (!parse_pattern_args(args, &pattern, &translate)) return nullptr;
  return new_regex(pattern, translate, pattern, nullptr);
}

inline bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// Copies `pattern` with the group names "<name>" after group openers left
/// out, recording each name with its group number in `gdict`.
Ref<> symcomp_pattern(Object* pattern, Object* gdict) {
  int n = str_size(pattern);
  if (n == 0) return newref(pattern);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(str_chars(pattern));
  Ref<> out = make_string(nullptr, n);  // the result is never longer
  if (!out) return nullptr;
  char* o = str_chars(out);
  int64_t k = 0;
  int count = 0;
  bool plain = (regexpr_syntax() & SYNTAX_PLAIN_PARENS) != 0;
  int64_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    bool after_backslash = k > 0 && o[k - 1] == '\\';
    o[k++] = static_cast<char>(c);
    ++i;
    if (c == '[' && !after_backslash) {
      while (i < n) {
        unsigned char d = p[i++];
        o[k++] = static_cast<char>(d);
        if (d == ']') break;
      }
      continue;
    }
    if (c != '(' || after_backslash != !plain) continue;
    ++count;
    if (i >= n || p[i] != '<' || (i + 1 < n && p[i + 1] == '>')) continue;
    int64_t j = i + 1;
    while (j < n && is_name_byte(p[j])) ++j;
    if (j >= n) {
      i = n;  // the pattern ends inside the name: dropped
    } else if (p[j] == '>') {
      Ref<> key = make_string(reinterpret_cast<const char*>(p + i + 1), j - i - 1);
      if (!key) return nullptr;
      Ref<> value = make_int(count);
      if (!value) return nullptr;
      if (dict_set(gdict, key, value) != 0) return nullptr;
      i = j + 1;
    }
    // Any other byte: not a name; the "<" is copied as ordinary text.
  }
  if (string_resize(&out, k) != 0) return nullptr;
  return out;
}

Ref<> regex_symcomp(Object*, Object* args) {
  Object* pattern;
  Object* translate;
  if (!parse_pattern_args(args, &pattern, &translate)) return nullptr;
  Ref<> gdict = make_dict();
  if (!gdict) return nullptr;
  Ref<> npattern = symcomp_pattern(pattern, gdict);
  if (!npattern) return nullptr;
  return new_regex(npattern, translate, pattern, gdict);
}

Object* cache_pattern = nullptr;  // owned
Object* cache_prog = nullptr;     // owned

bool update_cache(Object* pattern) {
  if (pattern == cache_pattern && cache_prog) return true;
  Object* old_pattern = cache_pattern;
  Object* old_prog = cache_prog;
  cache_pattern = cache_prog = nullptr;
  xdecref(old_pattern);
  xdecref(old_prog);
  Ref<> prog = new_regex(pattern, nullptr, pattern, nullptr);
  if (!prog) return false;
  cache_prog = prog.release();
  cache_pattern = newref(pattern).release();
  return true;
}

Ref<> regex_match(Object*, Object* args) {
  Object* pattern;
  Object* string;
  if (!getargs(args, "(SS)", &pattern, &string)) return nullptr;
  if (!update_cache(pattern)) return nullptr;
  Ref<> prog = newref(cache_prog);
  return reg_match(prog, string);
}

Ref<> regex_search(Object*, Object* args) {
  Object* pattern;
  Object* string;
  if (!getargs(args, "(SS)", &pattern, &string)) return nullptr;
  if (!update_cache(pattern)) return nullptr;
  Ref<> prog = newref(cache_prog);
  return reg_search(prog, string);
}

Ref<> regex_set_syntax(Object*, Object* args) {
  int syntax;
  if (!getargs(args, "i", &syntax)) return nullptr;
  return make_int(regexpr_set_syntax(syntax));
}

const MethodEntry regex_module_methods[] = {
    {"compile", regex_compile, 0, nullptr},       {"symcomp", regex_symcomp, 0, nullptr},
    {"match", regex_match, 0, nullptr},           {"search", regex_search, 0, nullptr},
    {"set_syntax", regex_set_syntax, 0, nullptr}, {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_regex() {
  Object* m = init_module("regex", regex_module_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!RegexError) {
    Ref<> e = make_string_from_text("regex.error");
    if (!e) fatal_error("can't define regex.error");
    RegexError = e.release();
  }
  if (dict_set_text(d, "error", RegexError) != 0) fatal_error("can't define regex.error");
  char fold[256];
  for (int c = 0; c < 256; ++c)
    fold[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  Ref<> casefold = make_string(fold, 256);
  if (!casefold || dict_set_text(d, "casefold", casefold) != 0)
    fatal_error("can't define regex.casefold");
}

}  // namespace quelm
