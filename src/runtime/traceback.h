// Traceback objects: one entry per frame an exception passed through, the
// chain starting at the outermost frame with `tb_next` leading inward.  The
// chain being built lives in the error indicator (traceback_fetch /
// traceback_store of core/error.h).  The printer writes the report used by
// print_error.
#pragma once

#include "core/object.h"

namespace quelm {

struct TracebackObject : Object {
  TracebackObject* tb_next;  // next entry inward, or null
  Object* tb_frame;          // the frame (owned)
  int tb_lasti;              // frame's last instruction offset at the time
  int tb_lineno;             // frame's line at the time
};

extern TypeObject TracebackType;

inline bool is_traceback(Object* o) { return o->type == &TracebackType; }

/// A new entry; `next` must be a traceback or null and `frame` a frame,
/// else SystemError (bad internal call).
Ref<> traceback_new(Object* next, Object* frame, int lasti, int lineno);
/// Pushes an entry for `frame` (its f_lasti and f_lineno) in front of the
/// current traceback.  0 or -1.
int traceback_add_frame(Object* frame);
/// Writes the report of `tb` to `file` (any object with a write method).
/// 0, or -1 for a non-traceback.  May run user code (file.write).
int traceback_print(Object* tb, Object* file);

}  // namespace quelm
