// Frames: the activation record of one execution of a code object, and the
// block stack that records the loops and try statements being run.
//
// A frame owns a reference to each of its object fields (`f_back` included,
// so a frame kept by a traceback keeps its callers alive).  The fast-local
// slots and the value stack live in buffers owned by the frame; they are kept
// when the frame is released onto the free list and reused by the next frame,
// so a call in the steady state allocates nothing.  The instruction loop
// leaves the value stack empty when a frame finishes, so a released frame
// holds no stack references.  Fast slots hold an object or null (unbound).
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

struct CodeObject;

/// Block kinds: the opcode number of the instruction that pushed the block.
constexpr int32_t BLOCK_LOOP_KIND = 120;
constexpr int32_t BLOCK_EXCEPT_KIND = 121;
constexpr int32_t BLOCK_FINALLY_KIND = 122;

/// One block-stack entry.
struct BlockEntry {
  int32_t kind;     // BLOCK_LOOP (120), BLOCK_EXCEPT (121) or BLOCK_FINALLY (122)
  int32_t handler;  // code offset to continue at when the block catches an unwind
  int32_t level;    // value-stack depth when the block was pushed
};

struct FrameObject : Object {
  FrameObject* f_back;   // the caller (frame current at creation), or null
  CodeObject* f_code;    // the code being executed
  Object* f_builtins;    // dictionary used for built-in name lookup
  Object* f_globals;     // dictionary
  Object* f_locals;      // dictionary, or null for fast-locals code until needed
  Object* f_owner;       // class through which a method was reached, or null
  Object** fast_slots;   // co_nlocals entries (object or null); null when none
  Object** value_stack;  // evaluation stack buffer (stack_capacity + 1 entries)
  BlockEntry* block_stack;
  int32_t stack_capacity;  // 0 whenever value_stack is null
  int32_t block_capacity;  // 0 whenever block_stack is null
  int32_t blocks_in_use;
  int32_t f_lasti;       // offset of the instruction being executed
  int32_t f_lineno;      // current source line; -1 until the first LINE_NUMBER
  int32_t f_restricted;  // 1 when running with a foreign __builtins__
  Object* f_trace;       // local trace function, or null

  // Not visible to programs.
  int32_t nfast;          // number of fast slots in use (co_nlocals)
  int32_t fast_capacity;  // entries available in fast_slots
  // While this frame waits for a callee run by the same instruction loop:
  // the value-stack depth of the callable (its arguments went to the
  // callee).
  int32_t call_base;
};

extern TypeObject FrameType;

inline bool is_frame(Object* o) { return o->type == &FrameType; }

/// A new frame, or null.  `back` may be null, `locals` and `owner` too.
/// Takes a frame from the free list when one is there.
Ref<FrameObject> make_frame(FrameObject* back, Object* code, Object* globals, Object* locals,
                            Object* owner, int stack_size, int block_count);

/// The built-ins dictionary a frame with these globals gets, when the
/// remembered slot of "__builtins__" still holds it; else null (no error):
/// make_frame then does the full lookup.
Object* frame_builtins_quick(Object* globals);

/// Frame set-up for the common call that cannot fail: takes a frame from the
/// free list whose buffers are already large enough and fills it as
/// make_frame would for code with CODE_FAST_LOCALS and CODE_NEW_NAMESPACE
/// (no locals dictionary, `nfast` slots of which the first `na` receive new
/// references to `args`, the rest empty).  Null, with nothing changed and
/// no error, when no such frame is waiting.
FrameObject* make_frame_quick(FrameObject* back, CodeObject* co, Object* globals,
                              Object* builtins, Object* owner, int32_t nfast, Object** args,
                              int32_t na, int stack_size, int block_count);

/// The free list and the remembered "__builtins__" slot, for the loop's
/// inline frame set-up (see make_frame_quick for what it must do).
namespace frame_pool {
extern FrameObject* free_frames;  // linked through f_back
extern int free_frame_count;
extern Object* builtins_name;  // "__builtins__", null until the first make_frame
extern uint32_t builtins_hint;
}  // namespace frame_pool

/// The frame type's destroy: clears a frame whose count has reached zero and
/// puts it on the free list.  The instruction loop calls it directly for
/// the frames it leaves.
void frame_release(FrameObject* f);

/// Grows the value stack to hold depth + needed + 10 entries; returns the
/// address of entry `depth`, or null with MemoryError (the buffer is gone).
Object** grow_value_stack(FrameObject* f, int depth, int needed);

/// Pushes a block; a full block stack is a fatal error.
void frame_push_block(FrameObject* f, int kind, int handler, int level);
/// Pops the innermost block; an empty block stack is a fatal error.
BlockEntry frame_pop_block(FrameObject* f);

/// Makes f_locals reflect the fast slots (creating it when null).
/// Preserves the pending exception.
void sync_locals_from_slots(FrameObject* f);
/// Copies the locals dictionary back into the fast slots; with `clear`, a
/// name missing from the dictionary unbinds its slot.
void sync_slots_from_locals(FrameObject* f, int clear);

/// Number of fast slots a frame of `co` gets: co_nlocals, but never fewer
/// than argument binding writes (a hand-made code object may understate it).
int32_t frame_fast_count(const CodeObject* co);

/// Number of frames waiting on the free list (for tests).
int frame_free_list_size();

}  // namespace quelm
