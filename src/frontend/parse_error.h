// Parse status codes and the error detail that a failed parse leaves.
// The tokenizer keeps one of the codes as its state; the parser engine
// returns them; the run-time turns a detail into a SyntaxError.
#pragma once

namespace quelm {

constexpr int PARSE_OK = 10;            // no error
constexpr int PARSE_EOF = 11;           // end of input reached
constexpr int PARSE_INTERRUPTED = 12;   // keyboard interrupt while reading a line
constexpr int PARSE_BAD_TOKEN = 13;     // malformed token, bad indentation, NUL byte
constexpr int PARSE_SYNTAX_ERROR = 14;  // token does not fit the grammar
constexpr int PARSE_NO_MEMORY = 15;     // allocation failed (or parser stack overflow)
constexpr int PARSE_DONE = 16;          // start symbol complete

/// Filled by the parse entry points.  On success `error` is PARSE_DONE
/// and the other fields are as set at the start (lineno = offset = 0,
/// text null).  On failure `text`, when not null, is an owned copy of the
/// tokenizer's current line buffer (allocated with mem_alloc; release it
/// with mem_free).
struct ParseErrorDetail {
  int error;             // one of the PARSE_* codes
  const char* filename;  // borrowed: the name given to the parser, or null for text input
  int lineno;            // line number reached by the tokenizer
  int offset;            // byte offset of the read position within the current line buffer
  char* text;            // owned, may be null
};

}  // namespace quelm
