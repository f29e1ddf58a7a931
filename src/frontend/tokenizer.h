// The tokenizer: turns source text into tokens for the parser.  It reads
// from a text in memory, from a stream line by line, or interactively from
// a stream with prompts written to standard error.  Token text is handed
// out as the exact source characters (quotes and escapes included).
//
// Invariants: the tokenizer owns one growing buffer `data[0 .. cap)`;
// `start <= cur <= inp <= cap` are offsets into it (start < 0 when no token
// is in progress).  `data[0 .. inp)` is the current line, or the lines of a
// token that spans several: a new line replaces the buffer contents unless
// a token is in progress.  Once `done` leaves PARSE_OK it keeps its
// value and no more characters are delivered.
#pragma once

#include <cstddef>
#include <cstdio>

#include "frontend/parse_error.h"
#include "frontend/tokens.h"

namespace quelm {

/// Maximum number of open indentation levels (including column 0).
constexpr int MAXINDENT = 100;

struct Tokenizer {
  char* data;               // owned buffer, NUL-terminated at inp
  size_t cap;               // allocated size of data
  size_t cur;               // next character to deliver
  size_t inp;               // end of the data read
  ptrdiff_t start;          // start of the token being scanned, or -1
  int done;                 // PARSE_OK while input remains
  FILE* stream;             // null in text mode
  const char* src;          // text mode: the rest of the caller's text
  size_t src_len;           // text mode: bytes left in src
  int tabsize;              // column stops for a tab, initially 8
  int indent;               // top of the indentation stack
  int indstack[MAXINDENT];  // column of each open level; indstack[0] = 0
  int atbol;                // next character begins a line
  int pendin;               // pending INDENT (> 0) or DEDENT (< 0) tokens
  const char* prompt;       // interactive mode when non-null
  const char* nextprompt;   // prompt for the lines after the first
  int lineno;               // lines read so far
  int level;                // depth of open brackets; negative on surplus closers
};

/// Text mode over `len` bytes of `text` (copied line by line; the caller
/// keeps ownership).  "\r\n" reads as "\n".  Null when out of memory.
Tokenizer* tok_open_text(const char* text, size_t len);
/// Stream mode; interactive when `prompt` is non-null.  Null when out of
/// memory.  The caller keeps ownership of the stream.
Tokenizer* tok_open_stream(FILE* fp, const char* prompt, const char* nextprompt);
/// Frees the buffer and the state.
void tok_close(Tokenizer* tok);
/// Scans the next token and returns its number.  `*p_start .. *p_end` is
/// its text inside the buffer, valid until the next call; both are null for
/// INDENT, DEDENT, ENDMARKER and ERRORTOKEN.  After ERRORTOKEN `done` holds
/// the reason.
int tok_scan(Tokenizer* tok, const char** p_start, const char** p_end);
/// The next character (0..255), or -1 at end of input or on error (then
/// `done` says which).  A NUL byte in the input is an error
/// (PARSE_BAD_TOKEN).
int tok_read_char(Tokenizer* tok);
/// Pushes back `c` (ignored for -1).
void tok_backup(Tokenizer* tok, int c);

/// Operator tables: the token of a one-character operator (OP for any other
/// character) and of a two-character operator (OP when the pair is none).
int token_for_char(int c);
int token_for_pair(int c1, int c2);

/// Writes `prompt` (when non-null) to standard error after flushing
/// standard output, then reads one line from standard input.  Returns a
/// new mem_alloc'd NUL-terminated buffer holding the line with its '\n',
/// the empty string at end of input, or null when interrupted or out of
/// memory.  `*len` (when given) receives the line's length, which tells a
/// line holding NUL bytes from end of input.
char* prompt_read_line(const char* prompt, size_t* len = nullptr);

/// Like prompt_read_line on any stream.  `*status` (when given) receives
/// PARSE_OK, PARSE_EOF, PARSE_INTERRUPTED or PARSE_NO_MEMORY.
char* stream_read_line(FILE* fp, const char* prompt, size_t* len, int* status);

}  // namespace quelm
