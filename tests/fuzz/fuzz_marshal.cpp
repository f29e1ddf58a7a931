// Fuzz target: reading the serialised object format from arbitrary bytes
// (marshal.loads).  A value that loads is written back out, shown with repr
// and hashed and compared with itself, so that whatever the reader builds
// is a sound object.
#include "core/object.h"
#include "fuzz_support.h"
#include "runtime/marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  fuzz::setup_once();
  Ref<> v = rds_object(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
  if (!v) {
    if (!error_current()) fatal_error("loads failed without an exception");
  } else {
    Ref<> again = serialize_to_string(v);
    error_clear();
    Ref<> r = to_repr(v);
    error_clear();
    (void)compare_objects(v, v);
    error_clear();
    (void)hash_of(v);
  }
  fuzz::finish();
  return 0;
}
