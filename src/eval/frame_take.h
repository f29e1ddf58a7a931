// The quick frame set-up shared by make_frame_quick and the instruction
// loop's inline call: takes the head of the frame free list and fills its
// object fields for code with fast locals and a new namespace (no locals
// dictionary).  Inline so the loop's call path pays no extra call.
//
// The caller has checked that the free list is not empty and that the
// frame's buffers are large enough; the fast slots are left to the caller.
#pragma once

#include "compiler/code.h"
#include "eval/frame.h"

namespace quelm {

[[gnu::always_inline]] inline FrameObject* frame_take_pooled(FrameObject* back, CodeObject* co,
                                                             Object* globals, Object* builtins,
                                                             Object* owner) {
  FrameObject* f = frame_pool::free_frames;
  frame_pool::free_frames = static_cast<FrameObject*>(f->f_back);
  frame_pool::free_frame_count--;
  f->refcount = 1;
  xincref(back);
  f->f_back = back;
  incref(co);
  f->f_code = co;
  incref(builtins);
  f->f_builtins = builtins;
  incref(globals);
  f->f_globals = globals;
  f->f_locals = nullptr;
  xincref(owner);
  f->f_owner = owner;
  f->f_trace = nullptr;
  f->blocks_in_use = 0;
  f->f_lasti = 0;
  f->f_lineno = -1;
  return f;
}

}  // namespace quelm
