// Frames, the frame free list, the value stack and the block stack, and the
// copying between fast slots and a locals dictionary.
//
// Released frames are kept on a singly linked free list (through f_back)
// with their fast-slot, value-stack and block-stack buffers, so the next
// frame reuses them; the list never shrinks.
#include "eval/frame.h"

#include <cstddef>
#include <cstring>

#include "compiler/code.h"
#include "core/error.h"
#include "core/member.h"
#include "core/memory.h"
#include "eval/frame_take.h"
#include "eval/namehint.h"
#include "objects/dictobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/builtins.h"
#include "runtime/run.h"

namespace quelm {

namespace frame_pool {
// While a frame is on this list its f_back is only the link to the next free frame and carries no
// reference; in a live frame the same field owns a reference to the caller.
FrameObject* free_frames = nullptr;
int free_frame_count = 0;
Object* builtins_name = nullptr;  // "__builtins__" (interned), made on first use
// One hint serves all globals dictionaries, so it can be out of date for the next one looked at;
// make_frame then does a full lookup, which is handed the hint's address.
uint32_t builtins_hint = 0;       // slot of "__builtins__" in the globals last seen
}  // namespace frame_pool

using frame_pool::builtins_hint;
using frame_pool::builtins_name;
using frame_pool::free_frame_count;
using frame_pool::free_frames;

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define FRAME_OFF(field) int(offsetof(FrameObject, field))
// The entry with a null name ends the table, since the lookups are passed no length.
const MemberEntry frame_members[] = {
    {"f_back", MEMBER_OBJECT, FRAME_OFF(f_back), MEMBER_READONLY},
    {"f_code", MEMBER_OBJECT, FRAME_OFF(f_code), MEMBER_READONLY},
    {"f_builtins", MEMBER_OBJECT, FRAME_OFF(f_builtins), MEMBER_READONLY},
    {"f_globals", MEMBER_OBJECT, FRAME_OFF(f_globals), MEMBER_READONLY},
    {"f_locals", MEMBER_OBJECT, FRAME_OFF(f_locals), MEMBER_READONLY},
    {"f_owner", MEMBER_OBJECT, FRAME_OFF(f_owner), MEMBER_READONLY},
    {"f_lasti", MEMBER_INT, FRAME_OFF(f_lasti), MEMBER_READONLY},
    {"f_lineno", MEMBER_INT, FRAME_OFF(f_lineno), MEMBER_READONLY},
    {"f_restricted", MEMBER_INT, FRAME_OFF(f_restricted), MEMBER_READONLY},
    {"f_trace", MEMBER_OBJECT, FRAME_OFF(f_trace), 0},
    {nullptr, 0, 0, 0},
};
#undef FRAME_OFF
#pragma GCC diagnostic pop

// f_locals is brought up to date from the fast slots before it is read, because running code
// changes the slots and not the dictionary. This can also create the dictionary when the frame has
// none yet.
Ref<> frame_getattr(Object* o, const char* name) {
  auto* f = static_cast<FrameObject*>(o);
  if (std::strcmp(name, "f_locals") == 0) sync_locals_from_slots(f);
  return member_get(f, frame_members, name);
}

// f_trace is the one table entry without MEMBER_READONLY.
int frame_setattr(Object* o, const char* name, Object* value) {
  return member_set(o, frame_members, name, value);
}

// Each slot is nulled before its old value is released, so a destructor that reaches this frame
// finds null there and not a dying object. nfast drops to 0 last, which marks the slots as unused
// while the buffer stays.
void clear_fast_slots(FrameObject* f) {
  for (int i = 0; i < f->nfast; i++) {
    Object* v = f->fast_slots[i];
    f->fast_slots[i] = nullptr;
    xdecref(v);
  }
  f->nfast = 0;
}

void frame_destroy(Object* o) { quelm::frame_release(static_cast<FrameObject*>(o)); }

// How many fast slots have a name in co_varnames: the slots that are copied
// to and from the locals dictionary.
int synced_local_count(FrameObject* f, CodeObject* co) {
  // The smallest of the three counts wins, so neither the slots nor the names are indexed past
  // their end. With 3 locals, 5 slots and 3 names the result is 3. Callers must first check that
  // co_varnames is a tuple.
  int n = co->co_nlocals;
  if (n > f->nfast) n = f->nfast;
  if (n > tuple_len(co->co_varnames)) n = tuple_len(co->co_varnames);
  return n;
}

}  // namespace

// The value stack is not walked here, so references still held on it must be released beforehand.
// The frame's memory and its three buffers are kept for reuse, not freed.
void frame_release(FrameObject* f) {
  // Detach every field before releasing any, so a destructor that runs
  // user code never sees a half-cleared frame.
  Object* back = f->f_back;
  Object* code = f->f_code;
  Object* builtins = f->f_builtins;
  Object* globals = f->f_globals;
  Object* locals = f->f_locals;
  Object* owner = f->f_owner;
  Object* trace = f->f_trace;
  f->f_back = nullptr;
  f->f_code = nullptr;
  f->f_builtins = f->f_globals = f->f_locals = f->f_owner = f->f_trace = nullptr;
  clear_fast_slots(f);
  f->blocks_in_use = 0;
  // Onto the free list first: releasing the fields may free other frames.
  f->f_back = free_frames;
  free_frames = f;
  free_frame_count++;
  xdecref(back);
  xdecref(code);
  xdecref(builtins);
  xdecref(globals);
  xdecref(locals);
  xdecref(owner);
  xdecref(trace);
}

TypeObject FrameType{{
    .name = "frame",
    .basic_size = sizeof(FrameObject),
    .destroy = frame_destroy,
    .get_attr = frame_getattr,
    .set_attr = frame_setattr,
}};

int frame_free_list_size() { return free_frame_count; }

// Arguments need a slot even when co_nlocals is smaller. For example, co_nlocals 1 with
// co_argcount 2 and CODE_EXTRA_ARGS gives need 3, so the result is 3. The sum is done in 64 bits
// and capped at the int32_t maximum.
int32_t frame_fast_count(const CodeObject* co) {
  int64_t n = co->co_nlocals;
  int64_t need = int64_t(co->co_argcount) + ((co->co_flags & CODE_EXTRA_ARGS) ? 1 : 0) +
                 ((co->co_flags & CODE_EXTRA_KEYWORDS) ? 1 : 0);
  if (need > n) n = need;
  if (n > 0x7fffffff) n = 0x7fffffff;
  return int32_t(n);
}

Ref<FrameObject> make_frame(FrameObject* back, Object* code, Object* globals, Object* locals,
                            Object* owner, int stack_size, int block_count) {
  // The name is made once and its reference kept. If that fails the pointer stays null, so the
  // next call tries again.
  if (!builtins_name) {
    Ref<> s = make_interned("__builtins__");
    if (!s) return nullptr;
    builtins_name = s.release();
  }
  if ((back && !is_frame(back)) || !code || !is_code(code) || !globals || !is_dict(globals) ||
      (locals && !is_dict(locals)) || stack_size < 0 || block_count < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* co = static_cast<CodeObject*>(code);
  // Try the remembered slot first, and search in full only on a miss. The result may be a module,
  // in which case its dictionary is used.
  Object* builtins = dict_hint_get(globals, builtins_name, builtins_hint);
  if (!builtins) builtins = dict_hint_lookup(globals, builtins_name, &builtins_hint);
  if (builtins && is_module(builtins)) builtins = module_dict(builtins);
  if (!builtins || !is_dict(builtins)) {
    // An error already set by the lookup is kept; the TypeError is only for when none is pending.
    if (!error_current()) error_set_text(TypeError, "bad __builtins__ dictionary");
    return nullptr;
  }
  int64_t nfast = frame_fast_count(co);
  // Keeps the buffer's size in bytes within 31 bits; with 8-byte pointers the limit is 268435455
  // slots.
  if (nfast > 0x7fffffff / int64_t(sizeof(Object*))) {
    error_no_memory();
    return nullptr;
  }

  FrameObject* f;
  if (free_frames) {
    f = free_frames;
    free_frames = static_cast<FrameObject*>(f->f_back);
    free_frame_count--;
    f->refcount = 1;
    f->nfast = 0;  // the slots of its last use are stale until set below
  } else {
    f = alloc<FrameObject>(&FrameType);
    if (!f) return nullptr;
    f->fast_slots = nullptr;
    f->value_stack = nullptr;
    f->block_stack = nullptr;
    f->stack_capacity = 0;
    f->block_capacity = 0;
    f->fast_capacity = 0;
    f->nfast = 0;
  }
  // Every object field is valid (null) before anything can fail, so the
  // frame can be released on any error path.
  f->f_back = nullptr;
  f->f_code = nullptr;
  f->f_builtins = f->f_globals = f->f_locals = f->f_owner = f->f_trace = nullptr;
  f->blocks_in_use = 0;
  f->f_lasti = 0;
  f->f_lineno = -1;
  // From here on, an early return drops this reference, and frame_release puts the half-built
  // frame on the free list. nfast is still 0, so no stale slot is touched.
  Ref<FrameObject> frame = Ref<FrameObject>::steal(f);

  xincref(back);
  f->f_back = back;
  incref(code);
  f->f_code = co;
  incref(builtins);
  f->f_builtins = builtins;
  incref(globals);
  f->f_globals = globals;
  // A new namespace ignores the `locals` argument. Code with fast locals gets no dictionary now;
  // sync_locals_from_slots makes one on demand. Other code shares `locals`, or `globals` when that
  // is null.
  if (co->co_flags & CODE_NEW_NAMESPACE) {
    if (!(co->co_flags & CODE_FAST_LOCALS)) {
      Ref<> d = make_dict();
      if (!d) return nullptr;
      f->f_locals = d.release();
    }
  } else {
    Object* l = locals ? locals : globals;
    incref(l);
    f->f_locals = l;
  }
  xincref(owner);
  f->f_owner = owner;

  // Buffers only grow. When the realloc fails, the old buffer and its capacity still match, so the
  // frame can be pooled as it is.
  if (nfast > f->fast_capacity) {
    auto* p = static_cast<Object**>(mem_realloc(f->fast_slots, size_t(nfast) * sizeof(Object*)));
    if (!p) {
      error_no_memory();
      return nullptr;
    }
    f->fast_slots = p;
    f->fast_capacity = int32_t(nfast);
  }
  // The slots must be null before nfast covers them, or a release would drop stale pointers.
  for (int64_t i = 0; i < nfast; i++) f->fast_slots[i] = nullptr;
  f->nfast = int32_t(nfast);

  // The old contents are not needed, so the buffer is replaced and not resized. The extra entry
  // keeps the request above zero bytes when stack_size is 0. A failure sets the capacity to 0 and
  // is reported further down.
  if (!f->value_stack || f->stack_capacity < stack_size) {
    mem_free(f->value_stack);
    f->value_stack = static_cast<Object**>(mem_alloc(size_t(stack_size + 1) * sizeof(Object*)));
    f->stack_capacity = f->value_stack ? stack_size : 0;
  }
  if (!f->block_stack || f->block_capacity < block_count) {
    mem_free(f->block_stack);
    f->block_stack =
        static_cast<BlockEntry*>(mem_alloc(size_t(block_count + 1) * sizeof(BlockEntry)));
    f->block_capacity = f->block_stack ? block_count : 0;
  }
  Object* real = builtin_dict();
  // Restriction is decided by identity: a different dictionary with equal contents still makes the
  // frame restricted.
  f->f_restricted = (builtins != real) ? 1 : 0;
  if (!f->value_stack || !f->block_stack) {
    error_no_memory();
    return nullptr;
  }
  return frame;
}

// Uses the hint alone, with no full search, so null may only mean that the hint missed. No
// reference is added to the result.
Object* frame_builtins_quick(Object* globals) {
  if (!builtins_name) return nullptr;
  Object* b = dict_hint_get(globals, builtins_name, builtins_hint);
  if (b && is_module(b)) b = module_dict(b);
  if (!b || !is_dict(b)) return nullptr;
  return b;
}

// Takes a pooled frame only if all its buffers are already large enough, so nothing is allocated
// here. Null means no frame was taken and no error was set here, and the caller can turn to
// make_frame.
FrameObject* make_frame_quick(FrameObject* back, CodeObject* co, Object* globals,
                              Object* builtins, Object* owner, int32_t nfast, Object** args,
                              int32_t na, int stack_size, int block_count) {
  FrameObject* f = free_frames;
  if (!f || na > nfast || f->fast_capacity < nfast || f->stack_capacity < stack_size ||
      f->block_capacity < block_count || !f->value_stack || !f->block_stack)
    return nullptr;
  frame_take_pooled(back, co, globals, builtins, owner);
  Object** slots = f->fast_slots;
  // The frame takes its own references, so the caller keeps those in `args`. With na 2 and nfast
  // 5, slots 0 and 1 are filled and 2 to 4 become null.
  for (int32_t i = 0; i < na; i++) {
    incref(args[i]);
    slots[i] = args[i];
  }
  for (int32_t i = na; i < nfast; i++) slots[i] = nullptr;
  f->nfast = nfast;
  f->f_restricted = (builtins != builtin_dict()) ? 1 : 0;
  return f;
}

Object** grow_value_stack(FrameObject* f, int depth, int needed) {
  // Depth 4 with 3 more needed gives capacity 17 and a buffer of 18 entries.
  int64_t cap = int64_t(depth) + needed + 10;
  if (cap + 1 > 0x7fffffff / int64_t(sizeof(Object*))) {
    mem_free(f->value_stack);
    f->value_stack = nullptr;
    f->stack_capacity = 0;
    error_no_memory();
    return nullptr;
  }
  auto* p = static_cast<Object**>(mem_realloc(f->value_stack, size_t(cap + 1) * sizeof(Object*)));
  if (!p) {
    // The entries below depth are the caller's to release; only the buffer
    // is dropped here.
    error_no_memory();
    return nullptr;
  }
  f->value_stack = p;
  f->stack_capacity = int32_t(cap);
  // The buffer may have moved, so the caller must go on from this new top pointer and drop older
  // pointers into the stack.
  return p + depth;
}

void frame_push_block(FrameObject* f, int kind, int handler, int level) {
  // The capacity may come from an earlier, larger use of the frame, so this check guards the
  // buffer and not the code's own block count.
  if (f->blocks_in_use >= f->block_capacity) fatal_error("XXX block stack overflow");
  BlockEntry* b = &f->block_stack[f->blocks_in_use++];
  b->kind = kind;
  b->handler = handler;
  b->level = level;
}

// Returned by value, because the next push overwrites the entry.
BlockEntry frame_pop_block(FrameObject* f) {
  if (f->blocks_in_use <= 0) fatal_error("XXX block stack underflow");
  return f->block_stack[--f->blocks_in_use];
}

void sync_locals_from_slots(FrameObject* f) {
  if (!f) return;
  if (!f->f_locals) {
    Ref<> d = make_dict();
    if (!d) {
      error_clear();
      return;
    }
    f->f_locals = d.release();
  }
  CodeObject* co = f->f_code;
  if (!f->fast_slots || co->co_nlocals == 0) return;
  if (!is_dict(f->f_locals) || !is_tuple(co->co_varnames)) return;
  Ref<> et, ev, etb;
  // A pending exception is set aside, so that errors from the dictionary calls can be cleared
  // without losing it.
  error_take(&et, &ev, &etb);
  int n = synced_local_count(f, co);
  for (int j = n - 1; j >= 0; j--) {
    Object* key = tuple_item(co->co_varnames, j);
    Object* value = f->fast_slots[j];
    // An empty slot means the variable is unbound, so its name is removed from the dictionary too.
    // Looking first avoids deleting a missing key.
    if (!value) {
      if (dict_get(f->f_locals, key) && dict_del(f->f_locals, key) != 0) error_clear();
      error_clear();
    } else if (dict_set(f->f_locals, key, value) != 0) {
      error_clear();
    }
  }
  error_put_back(std::move(et), std::move(ev), std::move(etb));
}

// The reverse copy. For a name missing from the dictionary, a nonzero `clear` empties the slot,
// while zero leaves its value alone.
void sync_slots_from_locals(FrameObject* f, int clear) {
  if (!f || !f->f_locals || !f->fast_slots) return;
  CodeObject* co = f->f_code;
  if (co->co_nlocals == 0) return;
  if (!is_dict(f->f_locals) || !is_tuple(co->co_varnames)) return;
  Ref<> et, ev, etb;
  error_take(&et, &ev, &etb);
  int n = synced_local_count(f, co);
  for (int j = n - 1; j >= 0; j--) {
    Object* key = tuple_item(co->co_varnames, j);
    Object* value = dict_get(f->f_locals, key);
    if (!value) {
      error_clear();
      if (!clear) continue;
    }
    // The slot needs its own reference. The old value is released only after the new one is
    // stored, since its destructor may run code that looks at this frame.
    xincref(value);
    Object* old = f->fast_slots[j];
    f->fast_slots[j] = value;
    xdecref(old);
  }
  error_put_back(std::move(et), std::move(ev), std::move(etb));
}

}  // namespace quelm
