// The serialised object format: writer, reader and the `marshal` module.
//
// Writer: one type byte and a payload per value, integers little-endian.
// The memory target is a mem_* buffer that grows geometrically and becomes
// a string at the end.  The first hard error (memory, depth, range, I/O)
// stops output; an unsupported object is written as '?', marks the error
// flag and writing goes on.
//
// Reader: nothing in the data is trusted.  Every missing byte is an
// EOFError; counts are checked against the remaining bytes (memory input)
// or the result grows with the bytes actually read (stream input), so a
// small damaged input never makes a large allocation.  Values the writer
// never produces that would make broken objects (negative string sizes,
// digits of 15 bits or more, unnormalised longs, a null object where a
// value is needed) raise ValueError "bad marshal data ..."; a negative item
// count is a bad internal call, as for any container made with a negative
// size.  An unknown type byte ('?' included) reads as None, a dictionary
// key followed by the null object is dropped and a float text is taken as
// far as it is a number.  Code objects are checked by verify_code_shallow
// before they are returned (the inner ones were checked when they were
// read).
#include "runtime/marshal.h"

#include <cerrno>
#include <cstring>

#include "compiler/code.h"
#include "compiler/verify.h"
#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/sliceobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Writing.

namespace {

constexpr int64_t WRITER_FIRST_SIZE = 50;
constexpr int64_t WRITER_MIN_GROWTH = 1024;

inline bool writer_stopped(const SerialWriter* w) { return w->error > SER_ERR_UNMARSHALLABLE; }

void fail_writer(SerialWriter* w, int error) {
  if (!writer_stopped(w)) w->error = error;
}

bool grow_writer(SerialWriter* w, int64_t need) {
  int64_t cap = w->cap;
  int64_t want = cap + (cap > WRITER_MIN_GROWTH ? cap : WRITER_MIN_GROWTH);
  if (want < need) want = need;
  if (want > MAX_STRING_SIZE) want = MAX_STRING_SIZE;
  if (want < need) {
    fail_writer(w, SER_ERR_NOMEM);
    return false;
  }
  char* p = static_cast<char*>(mem_realloc(w->buf, size_t(want)));
  if (!p) {
    fail_writer(w, SER_ERR_NOMEM);
    return false;
  }
  w->buf = p;
  w->cap = want;
  return true;
}

void write_bytes(const void* p, int64_t n, SerialWriter* w) {
  if (writer_stopped(w) || n <= 0) return;
  if (w->fp) {
    if (std::fwrite(p, 1, size_t(n), w->fp) != size_t(n)) {
      if (!writer_stopped(w)) w->io_errno = errno;
      fail_writer(w, SER_ERR_IO);
    }
    return;
  }
  if (w->pos + n > w->cap && !grow_writer(w, w->pos + n)) return;
  std::memcpy(w->buf + w->pos, p, size_t(n));
  w->pos += n;
}

inline void write_byte(int c, SerialWriter* w) {
  if (!w->fp && !writer_stopped(w) && w->pos < w->cap) {
    w->buf[w->pos++] = char(c);
    return;
  }
  unsigned char b = static_cast<unsigned char>(c);
  write_bytes(&b, 1, w);
}

// Float text as the format requires: "%.12g" plus ".0" for digits only.
void write_float_text(double v, SerialWriter* w) {
  char buf[64];
  float_to_text(buf, sizeof buf, v);
  size_t n = std::strlen(buf);
  write_byte(int(n), w);
  write_bytes(buf, int64_t(n), w);
}

bool fits_short(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

}  // namespace

void write_short(int x, SerialWriter* w) {
  write_byte(x & 0xff, w);
  write_byte((x >> 8) & 0xff, w);
}

void write_long(int32_t x, SerialWriter* w) {
  uint32_t u = uint32_t(x);
  unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  write_bytes(b, 4, w);
}

void write_object(Object* v, SerialWriter* w) {
  if (writer_stopped(w)) return;
  if (w->depth >= MARSHAL_MAX_DEPTH) {
    fail_writer(w, SER_ERR_DEPTH);
    return;
  }
  ++w->depth;
  if (v == nullptr) {
    write_byte(SER_NULL, w);
  } else if (v == None) {
    write_byte(SER_NONE, w);
  } else if (v == Ellipsis) {
    write_byte(SER_ELLIPSIS, w);
  } else if (is_int(v)) {
    write_byte(SER_INT, w);
    write_long(int_value(v), w);
  } else if (is_long(v)) {
    int32_t n = long_size(v);
    int64_t count = n < 0 ? -int64_t(n) : n;
    write_byte(SER_LONG, w);
    write_long(n, w);
    const digit* d = long_digits(v);
    for (int64_t i = 0; i < count && !writer_stopped(w); i++) write_short(d[i], w);
  } else if (is_float(v)) {
    write_byte(SER_FLOAT, w);
    write_float_text(float_value(v), w);
  } else if (is_complex(v)) {
    write_byte(SER_COMPLEX, w);
    write_float_text(complex_real(v), w);
    write_float_text(complex_imag(v), w);
  } else if (is_string(v)) {
    write_byte(SER_STRING, w);
    write_long(str_size(v), w);
    write_bytes(str_chars(v), str_size(v), w);
  } else if (is_tuple(v)) {
    int n = tuple_len(v);
    write_byte(SER_TUPLE, w);
    write_long(n, w);
    for (int i = 0; i < n && !writer_stopped(w); i++) write_object(tuple_item(v, i), w);
  } else if (is_list(v)) {
    int n = list_len(v);
    write_byte(SER_LIST, w);
    write_long(n, w);
    for (int i = 0; i < n && !writer_stopped(w); i++) write_object(list_item(v, i), w);
  } else if (is_dict(v)) {
    write_byte(SER_DICT, w);
    int pos = 0;
    Object *key, *value;
    while (!writer_stopped(w) && dict_next(v, &pos, &key, &value)) {
      write_object(key, w);
      write_object(value, w);
    }
    write_byte(SER_NULL, w);
  } else if (is_code(v)) {
    auto* co = static_cast<CodeObject*>(v);
    if (!fits_short(co->co_argcount) || !fits_short(co->co_nlocals) ||
        !fits_short(co->co_flags)) {
      fail_writer(w, SER_ERR_RANGE);
    } else {
      write_byte(SER_CODE, w);
      write_short(co->co_argcount, w);
      write_short(co->co_nlocals, w);
      write_short(co->co_flags, w);
      write_object(co->co_code, w);
      write_object(co->co_consts, w);
      write_object(co->co_names, w);
      write_object(co->co_varnames, w);
      write_object(co->co_filename, w);
      write_object(co->co_name, w);
    }
  } else {
    write_byte(SER_UNKNOWN, w);
    if (w->error == SER_OK) w->error = SER_ERR_UNMARSHALLABLE;
  }
  --w->depth;
}

int raise_writer_error(const SerialWriter& w) {
  switch (w.error) {
    case SER_OK:
      return 0;
    case SER_ERR_UNMARSHALLABLE:
      error_set_text(ValueError, "unmarshallable object");
      break;
    case SER_ERR_NOMEM:
      error_no_memory();
      break;
    case SER_ERR_DEPTH:
      error_set_text(ValueError, "object too deeply nested to marshal");
      break;
    case SER_ERR_RANGE:
      error_set_text(ValueError, "code object field does not fit in 16 bits");
      break;
    default:
      if (w.io_errno) {
        errno = w.io_errno;
        error_from_errno(IOError);
      } else {
        error_set_text(IOError, "write error");
      }
      break;
  }
  return -1;
}

void stream_write_long(int32_t x, FILE* fp) {
  SerialWriter w;
  w.fp = fp;
  write_long(x, &w);
}

int stream_write_object(Object* v, FILE* fp) {
  SerialWriter w;
  w.fp = fp;
  write_object(v, &w);
  if (w.error == SER_OK && std::ferror(fp)) {
    w.error = SER_ERR_IO;
    w.io_errno = errno;
  }
  return raise_writer_error(w);
}

Ref<> serialize_to_string(Object* v) {
  SerialWriter w;
  w.buf = static_cast<char*>(mem_alloc(WRITER_FIRST_SIZE));
  if (!w.buf) return error_no_memory();
  w.cap = WRITER_FIRST_SIZE;
  write_object(v, &w);
  Ref<> result;
  if (w.error == SER_OK) result = make_string(w.buf, w.pos);
  else raise_writer_error(w);
  mem_free(w.buf);
  return result;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

struct SerialReader {
  FILE* fp = nullptr;
  const unsigned char* ptr = nullptr;
  const unsigned char* end = nullptr;
  int depth = 0;
};

// Stream reads grow their buffers in steps of at most this many bytes, so
// memory follows the bytes that really arrive.
constexpr int64_t STREAM_CHUNK = 1 << 16;

std::nullptr_t eof_error() {
  error_set_text(EOFError, "EOF read where object expected");
  return nullptr;
}

std::nullptr_t bad_data(const char* what) {
  return error_format(ValueError, "bad marshal data (%s)", what);
}

// A stream that ended: EOFError, or IOError when the stream failed.
std::nullptr_t stream_end_error(FILE* fp) {
  if (fp && std::ferror(fp) && errno != 0) return error_from_errno(IOError);
  return eof_error();
}

// The next byte, or -1 at the end.
inline int read_byte(SerialReader* r) {
  if (r->fp) return std::getc(r->fp);
  return r->ptr < r->end ? *r->ptr++ : -1;
}

// Exactly n bytes into dst; false with EOFError at the end.
bool read_exact(SerialReader* r, void* dst, size_t n) {
  if (r->fp) {
    if (std::fread(dst, 1, n, r->fp) != n) {
      stream_end_error(r->fp);
      return false;
    }
    return true;
  }
  if (size_t(r->end - r->ptr) < n) {
    r->ptr = r->end;
    eof_error();
    return false;
  }
  std::memcpy(dst, r->ptr, n);
  r->ptr += n;
  return true;
}

bool read_short(SerialReader* r, int* out) {
  unsigned char b[2];
  if (!read_exact(r, b, 2)) return false;
  *out = int16_t(uint16_t(b[0] | (b[1] << 8)));
  return true;
}

bool read_long(SerialReader* r, int32_t* out) {
  unsigned char b[4];
  if (!read_exact(r, b, 4)) return false;
  *out = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                 uint32_t(b[3]) << 24);
  return true;
}

// Bytes still available in memory input; streams have no known limit.
inline int64_t memory_remaining(const SerialReader* r) {
  return r->fp ? INT64_MAX : int64_t(r->end - r->ptr);
}

// A block of n bytes: borrowed from memory input, or read from the stream
// into a buffer that grows with the bytes that arrive.
struct Block {
  const unsigned char* data = nullptr;
  unsigned char* owned = nullptr;
  ~Block() { mem_free(owned); }
};

bool read_block(SerialReader* r, int64_t n, Block* out) {
  if (!r->fp) {
    if (memory_remaining(r) < n) {
      r->ptr = r->end;
      eof_error();
      return false;
    }
    out->data = r->ptr;
    r->ptr += n;
    return true;
  }
  int64_t have = 0, cap = 0;
  unsigned char* buf = nullptr;
  while (have < n) {
    int64_t step = n - have < STREAM_CHUNK ? n - have : STREAM_CHUNK;
    if (have + step > cap) {
      int64_t want = cap * 2 > have + step ? cap * 2 : have + step;
      if (want > n) want = n;
      auto* p = static_cast<unsigned char*>(mem_realloc(buf, size_t(want)));
      if (!p) {
        mem_free(buf);
        error_no_memory();
        return false;
      }
      buf = p;
      cap = want;
    }
    size_t got = std::fread(buf + have, 1, size_t(step), r->fp);
    have += int64_t(got);
    if (got != size_t(step)) {
      mem_free(buf);
      stream_end_error(r->fp);
      return false;
    }
  }
  out->owned = buf;
  out->data = buf;
  return true;
}

Ref<> read_object(SerialReader* r);

// A value that must be present: a null object is bad data.
Ref<> read_value(SerialReader* r) {
  Ref<> v = read_object(r);
  if (!v && !error_current()) bad_data("null object where a value is expected");
  return v;
}

bool read_float_value(SerialReader* r, double* out) {
  int k = read_byte(r);
  if (k < 0) {
    stream_end_error(r->fp);
    return false;
  }
  char buf[260];
  if (!read_exact(r, buf, size_t(k))) return false;
  buf[k] = '\0';
  // The standard conversion: the longest number at the start of the text,
  // 0.0 when there is none.
  const char* end = buf;
  *out = text_to_double(buf, &end);
  return true;
}

Ref<> read_long_object(SerialReader* r) {
  int32_t n;
  if (!read_long(r, &n)) return nullptr;
  if (n == INT32_MIN) return bad_data("long digit count");
  int64_t count = n < 0 ? -int64_t(n) : n;
  if (count > memory_remaining(r) / 2) {
    r->ptr = r->end;
    return eof_error();
  }
  Block b;
  if (!read_block(r, count * 2, &b)) return nullptr;
  for (int64_t i = 0; i < count; i++) {
    unsigned d = b.data[2 * i] | (b.data[2 * i + 1] << 8);
    if (d >= LONG_BASE) return bad_data("long digit out of range");
    if (i == count - 1 && d == 0) return bad_data("unnormalised long");
  }
  Ref<LongObject> z = make_long(count);
  if (!z) return nullptr;
  for (int64_t i = 0; i < count; i++)
    z->digits[i] = digit(b.data[2 * i] | (b.data[2 * i + 1] << 8));
  z->size = n;
  return z;
}

Ref<> read_string_object(SerialReader* r) {
  int32_t n;
  if (!read_long(r, &n)) return nullptr;
  if (n < 0) return bad_data("negative string size");
  if (n > memory_remaining(r)) {
    r->ptr = r->end;
    return eof_error();
  }
  Block b;
  if (!read_block(r, n, &b)) return nullptr;
  return make_string(reinterpret_cast<const char*>(b.data), n);
}

// Tuples and lists.  Memory input: the count is checked against the bytes
// left (every item takes at least one) and the container made at once.
// Stream input: the items collect in a growing array first.
Ref<> read_sequence(SerialReader* r, bool tuple) {
  int32_t n;
  if (!read_long(r, &n)) return nullptr;
  if (n < 0) {
    // As creating a container with a negative size does.
    error_bad_internal_call();
    return nullptr;
  }
  if (!r->fp) {
    if (n > memory_remaining(r)) {
      r->ptr = r->end;
      return eof_error();
    }
    Ref<> seq = tuple ? make_tuple(n) : make_list(n);
    if (!seq) return nullptr;
    for (int32_t i = 0; i < n; i++) {
      Ref<> item = read_value(r);
      if (!item) return nullptr;
      if (tuple) tuple_item(seq, i) = item.release();
      else list_item(seq, i) = item.release();
    }
    return seq;
  }
  Object** items = nullptr;
  int64_t have = 0, cap = 0;
  auto release_items = [&] {
    for (int64_t i = 0; i < have; i++) decref(items[i]);
    mem_free(items);
  };
  while (have < n) {
    if (have == cap) {
      int64_t want = cap ? cap * 2 : 16;
      if (want > n) want = n;
      auto* p = static_cast<Object**>(mem_realloc(items, size_t(want) * sizeof(Object*)));
      if (!p) {
        release_items();
        return error_no_memory();
      }
      items = p;
      cap = want;
    }
    Ref<> item = read_value(r);
    if (!item) {
      release_items();
      return nullptr;
    }
    items[have++] = item.release();
  }
  Ref<> seq = tuple ? make_tuple(n) : make_list(n);
  if (!seq) {
    release_items();
    return nullptr;
  }
  for (int64_t i = 0; i < n; i++) {
    if (tuple) tuple_item(seq, int(i)) = items[i];
    else list_item(seq, int(i)) = items[i];
  }
  mem_free(items);
  return seq;
}

Ref<> read_dict(SerialReader* r) {
  Ref<> d = make_dict();
  if (!d) return nullptr;
  for (;;) {
    Ref<> key = read_object(r);
    if (!key) {
      if (error_current()) return nullptr;
      return d;  // '0' ends the dictionary
    }
    // A key followed by the null object is dropped.
    Ref<> value = read_object(r);
    if (!value) {
      if (error_current()) return nullptr;
      continue;
    }
    if (dict_set(d, key, value) != 0) return nullptr;
  }
}

Ref<> read_code(SerialReader* r) {
  int argcount, nlocals, flags;
  if (!read_short(r, &argcount) || !read_short(r, &nlocals) || !read_short(r, &flags))
    return nullptr;
  if (argcount < 0 || nlocals < 0) return bad_data("negative count in code object");
  Ref<> code = read_value(r);
  if (!code) return nullptr;
  Ref<> consts = read_value(r);
  if (!consts) return nullptr;
  Ref<> names = read_value(r);
  if (!names) return nullptr;
  Ref<> varnames = read_value(r);
  if (!varnames) return nullptr;
  Ref<> filename = read_value(r);
  if (!filename) return nullptr;
  Ref<> name = read_value(r);
  if (!name) return nullptr;
  Ref<> co = new_code_object(argcount, nlocals, flags, code, consts, names, varnames, filename,
                             name);
  if (!co) return nullptr;
  if (verify_code_shallow(co) != 0) return nullptr;
  return co;
}

// One value; null without an exception for the null object '0'.
Ref<> read_object(SerialReader* r) {
  int type = read_byte(r);
  if (type < 0) return stream_end_error(r->fp);
  if (r->depth >= MARSHAL_MAX_DEPTH) return bad_data("nested too deeply");
  RecursionGuard guard;
  if (guard.failed()) return nullptr;
  struct DepthScope {
    int& d;
    explicit DepthScope(int& x) : d(x) { ++d; }
    ~DepthScope() { --d; }
  } scope(r->depth);
  switch (type) {
    case SER_NULL:
      return nullptr;
    case SER_NONE:
      return new_none();
    case SER_ELLIPSIS:
      return newref(Ellipsis);
    case SER_INT: {
      int32_t v;
      if (!read_long(r, &v)) return nullptr;
      return make_int(v);
    }
    case SER_LONG:
      return read_long_object(r);
    case SER_FLOAT: {
      double d;
      if (!read_float_value(r, &d)) return nullptr;
      return make_float(d);
    }
    case SER_COMPLEX: {
      double re, im;
      if (!read_float_value(r, &re) || !read_float_value(r, &im)) return nullptr;
      return make_complex(re, im);
    }
    case SER_STRING:
      return read_string_object(r);
    case SER_TUPLE:
      return read_sequence(r, true);
    case SER_LIST:
      return read_sequence(r, false);
    case SER_DICT:
      return read_dict(r);
    case SER_CODE:
      return read_code(r);
    default:
      // Any other type byte, '?' included, reads as None.
      return new_none();
  }
}

Ref<> read_top(SerialReader* r) {
  Ref<> v = read_value(r);
  if (!v && !error_current()) bad_data("no object");
  return v;
}

}  // namespace

int32_t stream_read_long(FILE* fp) {
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) {
    int c = std::getc(fp);
    u |= uint32_t(c < 0 ? 0xff : c) << (8 * i);
  }
  return int32_t(u);
}

Ref<> rd_object(FILE* fp) {
  if (error_current()) fatal_error("XXX rd_object called with exception set");
  SerialReader r;
  r.fp = fp;
  errno = 0;
  return read_top(&r);
}

Ref<> rd_object_nullable(FILE* fp) {
  if (error_current()) fatal_error("XXX rd_object called with exception set");
  SerialReader r;
  r.fp = fp;
  errno = 0;
  return read_object(&r);
}

Ref<> rds_object(const char* bytes, int64_t len) {
  if (error_current()) {
    std::fprintf(stderr, "XXX rds_object called with exception set\n");
    return nullptr;
  }
  if (len < 0 || (len > 0 && !bytes)) {
    error_bad_internal_call();
    return nullptr;
  }
  SerialReader r;
  r.ptr = reinterpret_cast<const unsigned char*>(bytes);
  r.end = r.ptr + len;
  return read_top(&r);
}

// ---------------------------------------------------------------------------
// The marshal module.

namespace {

Ref<> marshal_dump(Object*, Object* args) {
  Object *v, *f;
  if (!getargs(args, "(OO)", &v, &f)) return nullptr;
  if (!is_file(f)) {
    error_set_text(TypeError, "marshal.dump() 2nd arg must be file");
    return nullptr;
  }
  FILE* fp = file_stream(f);
  if (!fp) {
    error_set_text(ValueError, "bad/closed file object");
    return nullptr;
  }
  if (stream_write_object(v, fp) != 0) return nullptr;
  return new_none();
}

Ref<> marshal_load(Object*, Object* args) {
  Object* f;
  if (!getargs(args, "O", &f)) return nullptr;
  if (!is_file(f)) {
    error_set_text(TypeError, "marshal.load() arg must be file");
    return nullptr;
  }
  FILE* fp = file_stream(f);
  if (!fp) {
    error_set_text(ValueError, "bad/closed file object");
    return nullptr;
  }
  error_clear();
  Ref<> v = rd_object(fp);
  if (error_current()) return nullptr;
  return v;
}

Ref<> marshal_dumps(Object*, Object* args) {
  Object* v;
  if (!getargs(args, "O", &v)) return nullptr;
  return serialize_to_string(v);
}

Ref<> marshal_loads(Object*, Object* args) {
  const char* s;
  int n;
  if (!getargs(args, "s#", &s, &n)) return nullptr;
  error_clear();
  Ref<> v = rds_object(s, n);
  if (error_current()) return nullptr;
  return v;
}

const MethodEntry marshal_methods[] = {
    {"dump", marshal_dump, 0, nullptr},
    {"load", marshal_load, 0, nullptr},
    {"dumps", marshal_dumps, 0, nullptr},
    {"loads", marshal_loads, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_marshal() { init_module("marshal", marshal_methods, nullptr, nullptr, API_VERSION); }

}  // namespace quelm
