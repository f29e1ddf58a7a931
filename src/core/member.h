// Attribute member tables: a native type lists the fields of its structure
// that programs may read (and perhaps write) as attributes, and its
// get_attr/set_attr delegate to member_get/member_set after handling any
// special names.  A table is an array of MemberEntry ended by a null name.
#pragma once

#include <cstddef>

#include "core/object.h"

namespace quelm {

/// Kinds of native field a member describes.
enum MemberType : int {
  MEMBER_SHORT = 0,           // int16_t, read as int
  MEMBER_INT = 1,             // int32_t
  MEMBER_LONG = 2,            // int32_t (the 32-bit "long")
  MEMBER_FLOAT = 3,           // float, read as float
  MEMBER_DOUBLE = 4,          // double
  MEMBER_STRING = 5,          // const char*, None when null; always read-only
  MEMBER_OBJECT = 6,          // Object* (owned), None when null; del stores null
  MEMBER_CHAR = 7,            // char, read as 1-character string
  MEMBER_BYTE = 8,            // signed char
  MEMBER_UBYTE = 9,           // unsigned char
  MEMBER_USHORT = 10,         // uint16_t
  MEMBER_UINT = 11,           // uint32_t, read back as a signed int
  MEMBER_ULONG = 12,          // uint32_t, read as a long integer
  MEMBER_STRING_INPLACE = 13  // char array inside the structure; read-only
};

/// Value of MemberEntry::readonly that refuses stores.
constexpr int MEMBER_READONLY = 1;

struct MemberEntry {
  const char* name;  // null ends the table
  int type;          // a MemberType
  int offset;        // byte offset of the field in the native structure
  int readonly;      // non-zero: stores raise TypeError "readonly attribute"
};

/// Reads member `name` of the structure at `base` ("__members__" gives the
/// sorted name list).  AttributeError with the name when it is not listed.
Ref<> member_get(const void* base, const MemberEntry* table, const char* name);
/// Stores (or, with value null, deletes) member `name`; 0 or -1.
int member_set(void* base, const MemberEntry* table, const char* name, Object* value);
/// The sorted list of the table's names, or null.
Ref<> member_names(const MemberEntry* table);

}  // namespace quelm
