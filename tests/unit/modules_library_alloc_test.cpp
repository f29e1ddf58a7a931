// Allocation-failure sweeps over the struct, array, binascii, md5, rotor,
// soundex, new and operator modules: each scenario is run with the Nth
// allocation refused for every N until it succeeds untouched.  A refused
// allocation must surface as a failure with an error set (never a crash,
// never a success with an error pending), and the rerun without failures
// must give the expected result.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "modules/arraymodule.h"
#include "modules/binasciimodule.h"
#include "modules/md5module.h"
#include "modules/newmodule.h"
#include "modules/operatormodule.h"
#include "modules/rotormodule.h"
#include "modules/soundexmodule.h"
#include "modules/structmodule.h"
#include "runtime/import.h"
#include "modules_test_support.h"

namespace quelm {
namespace {

// Runs small scenarios against eight built-in modules while the allocator refuses one chosen
// allocation per run. The fixture registers the modules and records their addresses once; each
// test then hands a lambda to sweep, which repeats it with a later refusal point each time and
// returns the text of the first result obtained without a refusal. Inside a scenario, call and
// call_method invoke the C++ functions directly, and each step returns an empty Ref as soon as
// something fails, so the error set by the failing step is still pending when sweep looks at it.
void find_modules();

class LibraryAllocTest : public moduletest::ModuleTableSuite {
 protected:
  static void SetUpTestSuite() {
    open_module_table();
    // A fatal failure inside open_module_table returns only from that function, so it has to be
    // checked here before the modules are registered.
    if (HasFatalFailure()) return;
    init_struct();
    init_array();
    init_binascii();
    init_md5();
    init_rotor();
    init_soundex();
    init_new();
    init_operator();
    find_modules();
  }
  // Switches refusal off and drops a pending error, so that a test that stopped early does not
  // disturb the next one.
  void TearDown() override {
    mem_fail_after(0);
    error_clear();
  }
};

// The size is passed along, so embedded NUL bytes are kept. The result can be null during a sweep,
// and callers have to check for that.
Ref<> S(const std::string& s) { return make_string(s.data(), static_cast<int64_t>(s.size())); }

/// Calls a built-in object with args delivered as its convention expects.
Ref<> call_builtin(Object* f, Object* args) {
  // Nothing is unpacked or checked on the way: args must already have the form the function takes.
  // The scenarios pass a tuple, a bare object or null accordingly. A null or non-built-in f
  // returns null without setting an error here.
  if (!f || !is_builtin(f)) return nullptr;
  return builtin_function(f)(builtin_self(f), args);
}

/// The modules under test, looked up once before any allocation is refused
/// (a lookup must not allocate during a sweep).
const char* const module_names[] = {"struct", "array", "binascii", "md5",
                                    "rotor", "soundex", "new", "operator"};
// Parallel to module_names, with the same index for the same module. The count 8 is repeated in
// the loops of find_modules and call, so a new module has to be added in all of these places.
Object* modules[8];

void find_modules() {
  for (int i = 0; i < 8; ++i) {
    Ref<> m = get_or_create_module(module_names[i]);
    modules[i] = m.get();  // the module table keeps it alive
  }
}

/// Calls module.name(args).
Ref<> call(const char* module, const char* name, Object* args) {
  Object* m = nullptr;
  for (int i = 0; i < 8; ++i)
    if (std::string(module_names[i]) == module) m = modules[i];
  // No error is set for an unknown module name, so sweep would report a failure without an error.
  if (!m) return nullptr;
  // Fetched by iteration: a text-key lookup may allocate its key.
  Object* f = nullptr;
  Object *k, *v;
  int pos = 0;
  // k, v and therefore f are plain pointers into the module's dictionary, usable as long as the
  // dictionary keeps the entry.
  while (dict_next(module_dict(m), &pos, &k, &v))
    if (is_string(k) && str_view(k) == name) f = v;
  if (!f) {
    error_set_text(SystemError, "missing function");
    return nullptr;
  }
  return call_builtin(f, args);
}

/// Calls obj.name(args).
Ref<> call_method(Object* obj, const char* name, Object* args) {
  // This lookup happens inside the sweep, so a refused allocation may also hit it. The Ref holds
  // the function object until the call has returned.
  Ref<> f = get_attribute(obj, name);
  if (!f) return nullptr;
  return call_builtin(f, args);
}

/// Runs `scenario` with the Nth allocation refused for N = 1, 2, ... until
/// a run completes without hitting the refusal; returns that result's text.
std::string sweep(const std::function<Ref<>()>& scenario) {
  // For a scenario with 10 allocations, n = 1 to 10 would each refuse one and n = 11 would
  // complete. A run that succeeds despite a refusal is accepted, but the sweep goes on to the next
  // n.
  for (int n = 1; n < 5000; ++n) {
    int64_t before = mem_failures();
    mem_fail_after(n);
    Ref<> r = scenario();
    // Refusal ends before the checks, because fetching the error text or the repr below may
    // allocate as well.
    mem_fail_after(0);
    bool refused = mem_failures() != before;
    if (!r) {
      EXPECT_NE(error_current(), nullptr) << "failure without an error at N=" << n;
      // A failure with no refusal is a fault in the scenario itself and would come back for each
      // n, so the sweep reports the error's text and stops.
      if (!refused) {
        Ref<> type, value, tb;
        error_take(&type, &value, &tb);
        Ref<> text = value ? to_str(value) : nullptr;
        ADD_FAILURE() << "failed without a refused allocation: "
                      << (text ? std::string(str_view(text)) : "?");
        return "";
      }
      error_clear();
      continue;
    }
    EXPECT_EQ(error_current(), nullptr) << "success with an error pending at N=" << n;
    // Keeps an error left by this run from being taken for one raised by the next.
    error_clear();
    if (!refused) {
      // The first untouched run at n means about n - 1 allocations were made. A very small n
      // suggests that the counter does not see the modules' allocations.
      EXPECT_GT(n, 3) << "the scenario hardly allocates: is injection working?";
      Ref<> text = to_repr(r);
      return text ? std::string(str_view(text)) : "<repr failed>";
    }
  }
  ADD_FAILURE() << "scenario never completed";
  return "";
}

TEST_F(LibraryAllocTest, Struct) {
  EXPECT_EQ(sweep([] {
              // The temporaries are released at the end of this statement, so the tuple must hold
              // references of its own. Only the tuple is checked, so the scenario relies on
              // pack_tuple to fail when one of its items is null.
              Ref<> args = pack_tuple({S("hid").get(), make_int(1).get(), make_int(70000).get(),
                                       make_float(1.5).get()});
              // Written as Ref<>() and not nullptr because a lambda without a declared return type
              // needs the same type in each return.
              if (!args) return Ref<>();
              Ref<> packed = call("struct", "pack", args);
              if (!packed) return Ref<>();
              Ref<> uargs = pack_tuple({S("hid").get(), packed.get()});
              if (!uargs) return Ref<>();
              return call("struct", "unpack", uargs);
            }),
            "(1, 70000, 1.5)");
}

// The expected 248 follows from the sizes: 30 items repeated 3 times are 90, plus 30 is 120, the
// slice from 5 to 100 has 95, replacing 2 items by 30 gives 123, one insert gives 124, and
// appending the array's own bytes doubles that.
TEST_F(LibraryAllocTest, Array) {
  EXPECT_EQ(sweep([] {
              Ref<> list = make_list(0);
              if (!list) return Ref<>();
              for (int i = 0; i < 30; ++i) {
                Ref<> v = make_int(i * 1000);
                if (!v || list_append(list, v) != 0) return Ref<>();
              }
              Ref<> args = pack_tuple({S("i").get(), list.get()});
              if (!args) return Ref<>();
              Ref<> a = call("array", "array", args);
              if (!a) return Ref<>();
              // The sequence slots are called directly, so repeat, concatenation and slicing are
              // reached without the interpreter.
              Ref<> big = a->type->sequence->seq_repeat(a, 3);
              if (!big) return Ref<>();
              Ref<> both = a->type->sequence->seq_concat(big, a);
              if (!both) return Ref<>();
              Ref<> piece = both->type->sequence->seq_slice(both, 5, 100);
              if (!piece) return Ref<>();
              if (piece->type->sequence->seq_set_slice(piece, 0, 2, a) != 0) return Ref<>();
              Ref<> ins = pack_tuple({make_int(3).get(), make_int(-1).get()});
              if (!ins) return Ref<>();
              Ref<> r = call_method(piece, "insert", ins);
              if (!r) return Ref<>();
              Ref<> s = call_method(piece, "tostring", nullptr);
              if (!s) return Ref<>();
              // fromstring gets the string itself, while insert above gets a tuple.
              r = call_method(piece, "fromstring", s);
              if (!r) return Ref<>();
              // The text is not compared; the call is there so that refusals also reach the
              // array's repr.
              Ref<> text = to_repr(piece);
              if (!text) return Ref<>();
              Ref<> l = call_method(piece, "tolist", nullptr);
              if (!l) return Ref<>();
              return make_int(list_len(l));
            }),
            "248");
}

TEST_F(LibraryAllocTest, Binascii) {
  EXPECT_EQ(sweep([] {
              // The five 0x90 bytes and the six z's give the run-length coder both cases to
              // handle: 0x90 is the BinHex repeat marker and needs escaping, and a run of equal
              // bytes can be shortened. In the expected repr, 0x90 appears as octal 220.
              Ref<> data = S("hello, world \x90\x90\x90\x90\x90 zzzzzz");
              if (!data) return Ref<>();
              Ref<> a1 = pack_tuple({data.get()});
              if (!a1) return Ref<>();
              Ref<> uu = call("binascii", "b2a_uu", a1);
              if (!uu) return Ref<>();
              Ref<> t = pack_tuple({uu.get()});
              // The decoded value is only tested for success, here and for base64 and hqx; the
              // run-length round trip is the one that gets compared.
              if (!t || !call("binascii", "a2b_uu", t)) return Ref<>();
              Ref<> b64 = call("binascii", "b2a_base64", a1);
              if (!b64) return Ref<>();
              t = pack_tuple({b64.get()});
              if (!t || !call("binascii", "a2b_base64", t)) return Ref<>();
              Ref<> rle = call("binascii", "rlecode_hqx", a1);
              if (!rle) return Ref<>();
              t = pack_tuple({rle.get()});
              if (!t) return Ref<>();
              Ref<> back = call("binascii", "rledecode_hqx", t);
              if (!back) return Ref<>();
              // t still holds the run-length coded string, so this encodes the compressed form and
              // not the original data.
              Ref<> hqx = call("binascii", "b2a_hqx", t);
              if (!hqx) return Ref<>();
              // A colon ends BinHex data, and it is added here by hand before the text is decoded.
              Ref<> colon = S(":");
              if (!colon) return Ref<>();
              // string_append replaces hqx in place and leaves it null on failure, hence the
              // second check of the same variable.
              string_append(&hqx, colon);
              if (!hqx) return Ref<>();
              t = pack_tuple({hqx.get()});
              if (!t || !call("binascii", "a2b_hqx", t)) return Ref<>();
              return back;
            }),
            "'hello, world \\220\\220\\220\\220\\220 zzzzzz'");
}

// The result combines three modules: the digest's length of 16 bytes, the text after encrypting
// and decrypting with one rotor, and the soundex code. The digest's bytes are not compared.
TEST_F(LibraryAllocTest, DigestCipherSoundex) {
  EXPECT_EQ(sweep([] {
              Ref<> abc = S("abc");
              if (!abc) return Ref<>();
              Ref<> a = pack_tuple({abc.get()});
              if (!a) return Ref<>();
              Ref<> m = call("md5", "new", a);
              if (!m) return Ref<>();
              Ref<> m2 = call_method(m, "copy", nullptr);
              // update takes the bare string, although md5.new above takes a tuple. The copy is
              // what gets updated; the digest is then read from the original.
              if (!m2 || !call_method(m2, "update", abc)) return Ref<>();
              Ref<> d = call_method(m, "digest", nullptr);
              if (!d) return Ref<>();
              Ref<> r = call("rotor", "newrotor", abc);
              if (!r) return Ref<>();
              Ref<> e = call_method(r, "encrypt", abc);
              if (!e) return Ref<>();
              Ref<> back = call_method(r, "decrypt", e);
              if (!back) return Ref<>();
              Ref<> n = S("Tymczak");
              if (!n) return Ref<>();
              Ref<> sa = pack_tuple({n.get()});
              if (!sa) return Ref<>();
              Ref<> code = call("soundex", "get_soundex", sa);
              if (!code) return Ref<>();
              return pack_tuple({make_int(str_size(d)).get(), back.get(), code.get()});
            }),
            "(16, 'abc', 'T52000')");
}

TEST_F(LibraryAllocTest, NewAndOperator) {
  EXPECT_EQ(sweep([] {
              Ref<> name = S("made");
              if (!name) return Ref<>();
              Ref<> a = pack_tuple({name.get()});
              if (!a) return Ref<>();
              Ref<> mod = call("new", "module", a);
              if (!mod) return Ref<>();
              // Both objects are created before either is checked, so one test covers a refusal in
              // either call.
              Ref<> bases = make_tuple(0);
              Ref<> dict = make_dict();
              if (!bases || !dict) return Ref<>();
              Ref<> ca = pack_tuple({name.get(), bases.get(), dict.get()});
              if (!ca) return Ref<>();
              Ref<> cls = call("new", "classobj", ca);
              if (!cls) return Ref<>();
              // The same dictionary serves the class and the instance.
              Ref<> ia = pack_tuple({cls.get(), dict.get()});
              if (!ia) return Ref<>();
              Ref<> inst = call("new", "instance", ia);
              if (!inst) return Ref<>();
              // The explicit length is needed because the string contains NUL bytes.
              Ref<> code = S(std::string("d\0\0S", 4));
              Ref<> consts = pack_tuple({None});
              Ref<> empty = make_tuple(0);
              if (!code || !consts || !empty) return Ref<>();
              Ref<> args = make_tuple(9);
              if (!args) return Ref<>();
              // release() gives up ownership, so from here until the loop below has run, these
              // nine references are held only by the plain array.
              Object* items[9] = {make_int(0).release(), make_int(0).release(),
                                  make_int(0).release(), newref(code).release(),
                                  newref(consts).release(), newref(empty).release(),
                                  newref(empty).release(), newref(name).release(),
                                  newref(name).release()};
              bool ok = true;
              // All nine items are stored even after a null one is found. The tuple takes over
              // each reference and drops it when destroyed; leaving the loop early would leak the
              // rest.
              for (int i = 0; i < 9; ++i) {
                if (!items[i]) ok = false;
                tuple_item(args, i) = items[i];
              }
              if (!ok) return Ref<>();
              Ref<> co = call("new", "code", args);
              if (!co) return Ref<>();
              Ref<> l1 = make_list(0);
              Ref<> l2 = make_list(0);
              if (!l1 || !l2 || list_append(l1, name) != 0 || list_append(l2, name) != 0)
                return Ref<>();
              Ref<> oa = pack_tuple({l1.get(), l2.get()});
              if (!oa) return Ref<>();
              // The two one-item lists join into the list of two names that the sweep compares;
              // the module, instance and code object above only had to be created.
              return call("operator", "concat", oa);
            }),
            "['made', 'made']");
}

}  // namespace
}  // namespace quelm
