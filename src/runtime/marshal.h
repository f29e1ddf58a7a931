// The serialised object format: values built from None, Ellipsis, ints,
// longs, floats, complex numbers, strings, tuples, lists, dictionaries and
// code objects, turned into bytes and back.  It is the body of compiled
// files (.qmc), the form of the frozen modules and the format of the
// `marshal` module.
//
// Every value is one type byte and a payload; multi-byte integers are
// little-endian (a short is 2 bytes, a long 4 bytes, signed).  Floats travel
// as "%.12g" text.  Readers never trust the data: counts are checked against
// the bytes that remain (memory) or grow with the bytes actually read
// (streams) before anything large is allocated, nesting is limited to
// MARSHAL_MAX_DEPTH, and every code object read is checked by verify_code
// before it is handed out.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/object.h"


namespace quelm {

// Type bytes.
constexpr char SER_NULL = '0';
constexpr char SER_NONE = 'N';
constexpr char SER_ELLIPSIS = '.';
constexpr char SER_INT = 'i';
constexpr char SER_LONG = 'l';
constexpr char SER_FLOAT = 'f';
constexpr char SER_COMPLEX = 'x';
constexpr char SER_STRING = 's';
constexpr char SER_TUPLE = '(';
constexpr char SER_LIST = '[';
constexpr char SER_DICT = '{';
constexpr char SER_CODE = 'c';
constexpr char SER_UNKNOWN = '?';

/// Deepest nesting of containers accepted by the writer and the reader;
/// deeper data raises ValueError.
constexpr int MARSHAL_MAX_DEPTH = 2000;

/// Writer error flags (SerialWriter::error).
enum : int {
  SER_OK = 0,
  SER_ERR_UNMARSHALLABLE = 1,  ///< an unsupported object was written as '?'
  SER_ERR_NOMEM = 2,           ///< the memory target could not grow
  SER_ERR_DEPTH = 3,           ///< nesting deeper than MARSHAL_MAX_DEPTH
  SER_ERR_RANGE = 4,           ///< a value does not fit its 16-bit field
  SER_ERR_IO = 5,              ///< the stream reported a write error
};

/// Writer state: a stream, or a growing memory buffer.  The first error
/// other than SER_ERR_UNMARSHALLABLE stops further output; an unmarshallable
/// object only marks the flag and writing goes on.
struct SerialWriter {
  FILE* fp = nullptr;
  int error = SER_OK;
  int depth = 0;
  int io_errno = 0;  ///< errno of the failed stream write
  // Memory target (fp null): buf[0..pos) written, cap bytes allocated.
  char* buf = nullptr;
  int64_t pos = 0;
  int64_t cap = 0;
};

/// Writes one value.  Errors go to w->error.
void write_object(Object* v, SerialWriter* w);
/// The 2-byte and 4-byte integer writers.
void write_short(int x, SerialWriter* w);
void write_long(int32_t x, SerialWriter* w);
/// Raises the exception matching w->error (ValueError "unmarshallable
/// object", MemoryError, ValueError for depth and range, IOError).  Returns
/// -1, or 0 when the flag is clear.
int raise_writer_error(const SerialWriter& w);

/// Writes a 4-byte little-endian integer to a stream.
void stream_write_long(int32_t x, FILE* fp);
/// Writes one value to a stream; 0, or -1 with the matching exception set.
/// With an unmarshallable object the bytes up to and including the '?' and
/// the rest of the value are in the stream.
int stream_write_object(Object* v, FILE* fp);
/// The serialised value as a new string, or null with an exception set.
Ref<> serialize_to_string(Object* v);

/// Reads a 4-byte little-endian integer; bytes missing at the end read as
/// all bits set (so a cut-off word is never a valid magic or time).
int32_t stream_read_long(FILE* fp);
/// Reads one value from a stream.  Null with an exception set on failure;
/// never null without one.  Calling it while an error is pending is a fatal
/// error.
Ref<> rd_object(FILE* fp);
/// The same as rd_object, except that the null object ('0') gives null
/// without an exception (compiled files report it as a non-code object).
Ref<> rd_object_nullable(FILE* fp);
/// Reads one value from `len` bytes; trailing bytes are ignored.  Called
/// while an error is pending it writes a complaint to stderr and returns
/// null.
Ref<> rds_object(const char* bytes, int64_t len);

/// Creates the `marshal` module (dump, load, dumps, loads).
void init_marshal();

}  // namespace quelm
