// File objects and the file-like operations at the native level: what
// script tests reach only indirectly (null files, non-file objects, long
// lines, the size rules of file_getline, failure injection).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/memory.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"

namespace quelm {
namespace {

// Fixture that starts a test with no error pending and fails it if one is still pending at the
// end. A test that provokes an error therefore has to consume it with expect_error or error_clear.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override {
    EXPECT_EQ(error_current(), nullptr);
    error_clear();
  }
  /// A file object reading `text` from a temporary file.
  Ref<> reader(const std::string& text) {
    // The rewind is needed between writing and reading on one stream; without it reads would start
    // at the end of the text.
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return new_file_object(fp, "<tmp>", "r", fclose);
  }
  // Matches the exception by identity, then takes the error so that TearDown finds none. A null
  // `text` checks the type alone.
  void expect_error(Object* exc, const char* text) {
    ASSERT_EQ(error_current(), exc);
    Ref<> t, v, tb;
    error_take(&t, &v, &tb);
    if (text) {
      ASSERT_TRUE(v && is_string(v));
      EXPECT_STREQ(str_chars(v), text);
    }
  }
};

TEST_F(FileTest, AccessorsOnOtherObjects) {
  Ref<> i = make_int(3);
  EXPECT_EQ(file_stream(i), nullptr);
  EXPECT_EQ(file_name(i), nullptr);
  EXPECT_EQ(file_stream(nullptr), nullptr);
  EXPECT_EQ(softspace_swap(nullptr, 1), 0);
  writestring("ignored", nullptr);
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(FileTest, NullFileErrors) {
  Ref<> s = make_string_from_text("x");
  EXPECT_EQ(writeobject(s, nullptr, 0), -1);
  expect_error(TypeError, "writeobject with NULL file");
  EXPECT_FALSE(readline_from(nullptr, 0));
  expect_error(SystemError, "bad argument to internal function");
}

TEST_F(FileTest, SoftspaceSwapOnFile) {
  Ref<> f = reader("");
  EXPECT_EQ(softspace_swap(f, 1), 0);
  EXPECT_EQ(softspace_swap(f, 0), 1);
  EXPECT_EQ(softspace_swap(f, 0), 0);
}

TEST_F(FileTest, GetlineSizeRules) {
  Ref<> f = reader("abcdef\nxyz");
  Ref<> a = file_getline(f, 3);
  EXPECT_EQ(str_view(a), "abc");
  // A negative size strips the newline: the rest of the first line, "def\n", comes back as "def".
  Ref<> b = file_getline(f, -1);
  EXPECT_EQ(str_view(b), "def");
  Ref<> c = file_getline(f, 0);
  EXPECT_EQ(str_view(c), "xyz");
  // At end of file size 0 gives an empty string, while a negative size raises EOFError.
  Ref<> d = file_getline(f, 0);
  EXPECT_EQ(str_view(d), "");
  EXPECT_FALSE(file_getline(f, -1));
  expect_error(EOFError, "EOF when reading a line");
}

TEST_F(FileTest, LongLinesGrow) {
  std::string line(5000, 'q');
  Ref<> f = reader(line + "\nrest");
  Ref<> a = file_getline(f, 0);
  ASSERT_TRUE(a);
  // 5000 characters plus the newline, which size 0 keeps.
  EXPECT_EQ(str_size(a), 5001);
  Ref<> b = readline_from(f, -1);
  EXPECT_EQ(str_view(b), "rest");
}

TEST_F(FileTest, ClosedFile) {
  Ref<> f = reader("data");
  Ref<> close = get_attribute(f, "close");
  ASSERT_TRUE(close);
  auto* fo = static_cast<FileObject*>(f.get());
  // The stream is closed by hand, so the field must be cleared too; a null stream is what marks
  // the file as closed.
  fclose(fo->stream);
  fo->stream = nullptr;  // as close() leaves it
  EXPECT_FALSE(readline_from(f, 0));
  expect_error(ValueError, "I/O operation on closed file");
  Ref<> s = make_string_from_text("x");
  EXPECT_EQ(writeobject(s, f, PRINT_RAW), -1);
  expect_error(ValueError, "I/O operation on closed file");
  writestring("nothing", f);
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(FileTest, BadModes) {
  // A mode must begin with one of r, w or a, followed by modifiers only: "rw" has two base
  // letters, "br" and "+r" start with a modifier.
  const char* modes[] = {"", "x", "rw", "r+x", "br", "+r", "wa"};
  for (const char* m : modes) {
    EXPECT_FALSE(open_file_object("/tmp/quelm_file_unit_mode", m)) << m;
    expect_error(IOError, nullptr);
  }
  // Order matters: "w" comes first and creates the file that "r+b" and "rt" need to find.
  const char* good[] = {"w", "w+", "wb", "r+b", "rt", "a", "ab+"};
  for (const char* m : good) {
    Ref<> f = open_file_object("/tmp/quelm_file_unit_mode", m);
    EXPECT_TRUE(f) << m;
    error_clear();
  }
  remove("/tmp/quelm_file_unit_mode");
}

TEST_F(FileTest, DirectoryIsRefused) {
  // On Linux fopen itself accepts a directory for reading, so the refusal has to come from
  // open_file_object.
  EXPECT_FALSE(open_file_object("/tmp", "r"));
  expect_error(IOError, nullptr);
}

TEST_F(FileTest, AllocationFailureIsMemoryError) {
  // Moves the failure point along. Creation may succeed when the failure falls beyond its last
  // allocation, so an error is expected only for a null result.
  for (int n = 1; n <= 4; ++n) {
    mem_fail_after(n);
    Ref<> f = new_file_object(stdin, "a fairly long name for a file object", "r", nullptr);
    mem_fail_after(0);
    if (!f) expect_error(MemoryError, nullptr);
  }
}

}  // namespace
}  // namespace quelm
