// TextBuf: a growing byte buffer for building representations of
// containers.  Memory comes from mem_*; a failed growth marks the buffer as
// failed and `finish` then reports MemoryError.  Used by the container
// units only (tuples, lists, dictionaries, ranges, slices).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/memory.h"
#include "core/object.h"
#include "objects/stringobject.h"

namespace quelm {

class TextBuf {
 public:
  TextBuf() = default;
  TextBuf(const TextBuf&) = delete;
  TextBuf& operator=(const TextBuf&) = delete;
  ~TextBuf() { mem_free(data_); }

  void add(const char* p, size_t n) {
    if (failed_) return;
    if (n > cap_ - len_) {
      size_t want = len_ + n;
      if (want < len_ || want > (size_t(1) << 31)) {
        failed_ = true;
        return;
      }
      size_t cap = cap_ ? cap_ : 64;
      while (cap < want) cap *= 2;
      char* d = static_cast<char*>(mem_realloc(data_, cap));
      if (!d) {
        failed_ = true;
        return;
      }
      data_ = d;
      cap_ = cap;
    }
    if (n) std::memcpy(data_ + len_, p, n);
    len_ += n;
  }
  void add(std::string_view s) { add(s.data(), s.size()); }
  /// Appends the characters of a string object.
  void add_string(Object* s) { add(str_chars(s), size_t(str_size(s))); }
  /// Appends repr(o); false (error set) when the repr fails or is not a
  /// string.  May run user code.
  bool add_repr(Object* o) {
    Ref<> r = to_repr(o);
    if (!r) return false;
    if (!is_string(r)) {
      error_set_text(TypeError, "repr not string");
      return false;
    }
    add_string(r);
    return true;
  }
  /// The built string, or null with MemoryError.
  Ref<> finish() {
    if (failed_) return error_no_memory();
    return make_string(data_, int64_t(len_));
  }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool failed_ = false;
};

}  // namespace quelm
