// Generic attribute access through member tables: reads a native field at a
// byte offset and converts it to an object, or converts an object and
// stores it.  Fields are copied with memcpy so no alignment or aliasing
// assumptions are made about the structure.
#include "core/member.h"

#include <cstring>

#include "core/error.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"

namespace quelm {

namespace {

// Scans linearly up to the entry with a null name, so every table needs that terminator. A null
// table acts as an empty one, and if a name appears twice the first entry wins.
const MemberEntry* find_member(const MemberEntry* table, const char* name) {
  for (const MemberEntry* m = table; m && m->name; ++m)
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

// T alone decides how many bytes are copied, so it must match the native field's width. The memcpy
// also requires a trivially copyable T.
template <class T>
T read_field(const void* base, int offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

// Callers spell out T so that the argument is converted to the field's width before the copy; a
// deduced type could write too many bytes.
template <class T>
void write_field(void* base, int offset, T v) {
  std::memcpy(static_cast<char*>(base) + offset, &v, sizeof v);
}

Ref<> bad_member_type() {
  error_set_text(SystemError, "bad memberlist type");
  return nullptr;
}

}  // namespace

// Counts the entries first so the list can be made at full size, then fills it by index. A null
// table gives n = 0 and an empty list, and the fill loop never touches the table.
Ref<> member_names(const MemberEntry* table) {
  int n = 0;
  for (const MemberEntry* m = table; m && m->name; ++m) ++n;
  Ref<> list = make_list(n);
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) {
    Ref<> s = make_string_from_text(table[i].name);
    if (!s) return nullptr;
    list_set(list, i, std::move(s));
  }
  // Table order follows whoever wrote the table, so sorting is what makes the result independent
  // of it.
  if (list_sort(list) != 0) return nullptr;
  return list;
}

Ref<> member_get(const void* base, const MemberEntry* table, const char* name) {
  // Tested before the table search, so an entry with this name could never be read. member_set has
  // no such case and looks the name up like any other.
  if (std::strcmp(name, "__members__") == 0) return member_names(table);
  const MemberEntry* m = find_member(table, name);
  if (!m) {
    error_set_text(AttributeError, name);
    return nullptr;
  }
  int off = m->offset;
  switch (m->type) {
    case MEMBER_SHORT:
      return make_int(read_field<int16_t>(base, off));
    case MEMBER_INT:
    case MEMBER_LONG:
      return make_int(read_field<int32_t>(base, off));
    case MEMBER_FLOAT:
      return make_float(read_field<float>(base, off));
    case MEMBER_DOUBLE:
      return make_float(read_field<double>(base, off));
    case MEMBER_STRING: {
      auto p = read_field<const char*>(base, off);
      // A null pointer in the field reads as None instead of raising an error.
      if (!p) return new_none();
      return make_string_from_text(p);
    }
    case MEMBER_OBJECT: {
      auto p = read_field<Object*>(base, off);
      if (!p) return new_none();
      return newref(p);
    }
    case MEMBER_CHAR: {
      char c = read_field<char>(base, off);
      // The length is passed explicitly, so a zero byte still gives a one-character string.
      return make_string(&c, 1);
    }
    case MEMBER_BYTE:
      return make_int(read_field<signed char>(base, off));
    case MEMBER_UBYTE:
      return make_int(read_field<unsigned char>(base, off));
    case MEMBER_USHORT:
      return make_int(read_field<uint16_t>(base, off));
    case MEMBER_UINT:
      // The cast keeps the 32 bits but reads them as signed: a field holding 4294967295 comes back
      // as -1. MEMBER_ULONG returns the unsigned value instead.
      return make_int(static_cast<int32_t>(read_field<uint32_t>(base, off)));
    case MEMBER_ULONG:
      return long_from_unsigned(read_field<uint32_t>(base, off));
    case MEMBER_STRING_INPLACE:
      return make_string_from_text(static_cast<const char*>(base) + off);
    default:
      return bad_member_type();
  }
}

int member_set(void* base, const MemberEntry* table, const char* name, Object* value) {
  const MemberEntry* m = find_member(table, name);
  if (!m) {
    error_set_text(AttributeError, name);
    return -1;
  }
  if (m->readonly || m->type == MEMBER_STRING) {
    error_set_text(TypeError, "readonly attribute");
    return -1;
  }
  // A null value means deletion, which only an object field can represent, by holding null. Past
  // this check the other cases can rely on a non-null value.
  if (!value && m->type != MEMBER_OBJECT) {
    error_set_text(TypeError, "can't delete numeric/char attribute");
    return -1;
  }
  int off = m->offset;
  switch (m->type) {
    case MEMBER_SHORT:
    case MEMBER_USHORT:
    case MEMBER_INT:
    case MEMBER_LONG:
    case MEMBER_UINT:
    case MEMBER_BYTE:
    case MEMBER_UBYTE: {
      // error_bad_argument returns 0, so subtracting 1 gives the -1 this function fails with.
      if (!is_int(value)) return error_bad_argument() - 1;
      int32_t v = int_value(value);
      // Signed and unsigned kinds share a store because only the low bits are kept, with no range
      // check: 70000 put in a 16-bit field becomes 4464, and -1 in a byte field reads back as -1
      // or 255 depending on the kind.
      switch (m->type) {
        case MEMBER_SHORT:
        case MEMBER_USHORT:
          write_field<uint16_t>(base, off, static_cast<uint16_t>(v));
          break;
        case MEMBER_BYTE:
        case MEMBER_UBYTE:
          write_field<unsigned char>(base, off, static_cast<unsigned char>(v));
          break;
        default:
          write_field<int32_t>(base, off, v);
      }
      return 0;
    }
    case MEMBER_FLOAT:
    case MEMBER_DOUBLE: {
      double v;
      if (is_int(value))
        v = int_value(value);
      else if (is_float(value))
        v = float_value(value);
      else
        return error_bad_argument() - 1;
      if (m->type == MEMBER_FLOAT)
        write_field<float>(base, off, static_cast<float>(v));
      else
        write_field<double>(base, off, v);
      return 0;
    }
    case MEMBER_OBJECT: {
      Object* old = read_field<Object*>(base, off);
      // The new reference is taken before the old one is dropped, so storing the object already
      // held can't free it. With a null value this stores null, which member_get then reports as
      // None.
      xincref(value);
      write_field<Object*>(base, off, value);
      xdecref(old);  // last: releasing may run a destructor
      return 0;
    }
    case MEMBER_CHAR:
      if (!is_string(value) || str_size(value) != 1) return error_bad_argument() - 1;
      write_field<char>(base, off, str_chars(value)[0]);
      return 0;
    case MEMBER_ULONG:
      if (is_int(value))
        write_field<uint32_t>(base, off, static_cast<uint32_t>(int_value(value)));
      else if (is_long(value))
        write_field<uint32_t>(base, off, long_to_uint32_wrap(value));
      else
        return error_bad_argument() - 1;
      return 0;
    default:
      error_set_text(SystemError, "bad memberlist type");
      return -1;
  }
}

}  // namespace quelm
