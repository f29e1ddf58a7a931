// The tokenizer.  Lines are read whole into one owned, growing buffer, with
// explicit lengths so that NUL bytes are seen (and refused) rather than
// silently ending a line.  When a token spans lines (a string, a
// continuation) the new line is appended after the old data, so the
// token's text stays contiguous; otherwise each new line replaces the
// buffer contents.  Positions are offsets into the buffer and survive its
// growth.  Growth doubles the buffer, so a long line costs linear time.
#include "frontend/tokenizer.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/memory.h"
#include "eval/periodic.h"
#include "runtime/run.h"

namespace quelm {

namespace {

constexpr size_t STREAM_BUFSIZ = 4096;     // first stream buffer (usable bytes)
constexpr size_t PROMPT_BUFSIZ = 100;      // first interactive line buffer
constexpr int COLUMN_LIMIT = INT_MAX / 2;  // indentation columns saturate here

// ASCII-only classes; bytes of 128 and above belong to none.
inline bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_xdigit(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ident_start(int c) { return is_letter(c) || c == '_'; }
inline bool is_ident_char(int c) { return is_letter(c) || is_digit(c) || c == '_'; }
inline bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Makes room for `need` bytes (plus the terminating NUL) in *data.
bool reserve(char** data, size_t* cap, size_t need) {
  if (need + 1 <= *cap) return true;
  size_t ncap = *cap ? *cap : 64;
  while (ncap < need + 1) {
    if (ncap > SIZE_MAX / 2) return false;
    ncap *= 2;
  }
  char* p = static_cast<char*>(mem_realloc(*data, ncap));
  if (!p) return false;
  *data = p;
  *cap = ncap;
  return true;
}

// Appends one line (up to and including '\n', or up to end of file) from
// `fp` at data[*inp].  Returns PARSE_OK when something was read, PARSE_EOF
// when nothing was, PARSE_INTERRUPTED when a keyboard interrupt came before
// any character, PARSE_NO_MEMORY when the buffer cannot grow.  An
// interrupted read after some characters keeps what was read.
int read_line_append(FILE* fp, char** data, size_t* cap, size_t* inp) {
  size_t n = *inp;
  size_t first = n;
  int status = PARSE_OK;
  for (;;) {
    if (n + 1 >= *cap && !reserve(data, cap, n + 1)) {
      status = PARSE_NO_MEMORY;
      break;
    }
    errno = 0;
    int c = getc_unlocked(fp);  // single-threaded: no per-character locking
    if (c == EOF) {
      if (ferror(fp)) {
        bool interrupted = interrupt_occurred();
        if (errno == EINTR && !interrupted) {
          // A signal that was not the keyboard interrupt: run the queued
          // callbacks now (the termination signal queues the shutdown, which
          // must not wait for the next line), then retry.  A failing
          // callback is reported like an interactive error.
          clearerr(fp);
          if (drain_pending_calls() < 0) print_error();
          continue;
        }
        clearerr(fp);
        if (interrupted && n == first) status = PARSE_INTERRUPTED;
      }
      break;
    }
    (*data)[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  *inp = n;
  if (*data) (*data)[n] = '\0';
  if (status == PARSE_OK && n == first) status = PARSE_EOF;
  return status;
}

// Replaces a final "\r\n" of the line data[from .. *inp) by "\n".
void fold_crlf(char* data, size_t from, size_t* inp) {
  if (*inp - from >= 2 && data[*inp - 2] == '\r' && data[*inp - 1] == '\n') {
    data[*inp - 2] = '\n';
    --*inp;
    data[*inp] = '\0';
  }
}

// Writes a prompt (none when null) to standard error, after what standard
// output holds, so that it shows before the program waits for input.
void write_prompt(const char* prompt) {
  std::fflush(stdout);
  if (prompt) std::fputs(prompt, stderr);
  std::fflush(stderr);
}

void count_line(Tokenizer* tok) {
  if (tok->lineno < INT_MAX) ++tok->lineno;
}

// Reads the next line into the buffer.  Returns false with `done` set when
// no more input can be had.
bool next_line(Tokenizer* tok) {
  // The new line is read after the old data.  When no token is in progress
  // it then replaces the old data; at end of input the old line stays, so
  // that an error report can still show it.
  size_t from = tok->inp;
  if (!tok->stream) {
    // Text mode: the next line ends after the next '\n' or at the end.
    if (tok->src_len == 0) {
      tok->done = PARSE_EOF;
      return false;
    }
    const char* nl = static_cast<const char*>(std::memchr(tok->src, '\n', tok->src_len));
    size_t n = nl ? static_cast<size_t>(nl - tok->src) + 1 : tok->src_len;
    if (!reserve(&tok->data, &tok->cap, from + n)) {
      tok->done = PARSE_NO_MEMORY;
      return false;
    }
    std::memcpy(tok->data + from, tok->src, n);
    tok->src += n;
    tok->src_len -= n;
    tok->inp = from + n;
    tok->data[tok->inp] = '\0';
  } else {
    if (tok->prompt) {
      write_prompt(tok->prompt);
      if (tok->nextprompt) tok->prompt = tok->nextprompt;
    }
    int st = read_line_append(tok->stream, &tok->data, &tok->cap, &tok->inp);
    if (st != PARSE_OK) {
      tok->inp = from;
      if (tok->data) tok->data[from] = '\0';
      tok->done = st;
      return false;
    }
    if (!tok->prompt && tok->data[tok->inp - 1] != '\n') {
      // A last line without a line end is given one.
      if (!reserve(&tok->data, &tok->cap, tok->inp + 1)) {
        tok->done = PARSE_NO_MEMORY;
        return false;
      }
      tok->data[tok->inp++] = '\n';
      tok->data[tok->inp] = '\0';
    }
  }
  fold_crlf(tok->data, from, &tok->inp);
  count_line(tok);
  if (tok->start < 0) {
    size_t n = tok->inp - from;
    if (from > 0) std::memmove(tok->data, tok->data + from, n + 1);
    tok->cur = 0;
    tok->inp = n;
  } else {
    tok->cur = from;
  }
  return true;
}

// Records a malformed token.  A status already final for another reason
// (interrupt, memory, NUL byte) is kept; end of input becomes a bad token.
int bad_token(Tokenizer* tok) {
  if (tok->done == PARSE_OK || tok->done == PARSE_EOF) {
    tok->done = PARSE_BAD_TOKEN;
    tok->cur = tok->inp;
  }
  return ERRORTOKEN;
}

// An indentation error: the message goes to standard error and the
// tokenizer stops at the end of the line.
int indent_error(Tokenizer* tok, const char* message) {
  std::fputs(message, stderr);
  tok->done = PARSE_BAD_TOKEN;
  tok->cur = tok->inp;
  return ERRORTOKEN;
}

// Matches " vi:set tabsize=%d:" against the comment text data[p .. e)
// (a blank matches any amount of white space, including none).  Returns
// the number, or -1 when the text does not match.
int scan_tabsize_comment(const char* p, const char* e) {
  auto skip_ws = [&] {
    while (p < e && is_space(static_cast<unsigned char>(*p))) ++p;
  };
  auto literal = [&](const char* lit) {
    size_t n = std::strlen(lit);
    if (static_cast<size_t>(e - p) < n || std::memcmp(p, lit, n) != 0) return false;
    p += n;
    return true;
  };
  skip_ws();
  if (!literal("vi:set")) return -1;
  skip_ws();
  if (!literal("tabsize=")) return -1;
  skip_ws();
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
  if (p >= e || !is_digit(static_cast<unsigned char>(*p))) return -1;
  long long v = 0;
  while (p < e && is_digit(static_cast<unsigned char>(*p))) {
    if (v < 1000000) v = v * 10 + (*p - '0');
    ++p;
  }
  if (neg) return -1;  // never a valid tab size
  return static_cast<int>(v);
}

// A tokenizer with an empty buffer of `first` usable bytes; null when
// memory runs out.
Tokenizer* tok_new(size_t first) {
  Tokenizer* tok = static_cast<Tokenizer*>(mem_alloc(sizeof(Tokenizer)));
  if (!tok) return nullptr;
  tok->data = nullptr;
  tok->cap = 0;
  if (!reserve(&tok->data, &tok->cap, first)) {
    mem_free(tok);
    return nullptr;
  }
  tok->data[0] = '\0';
  tok->cur = tok->inp = 0;
  tok->start = -1;
  tok->done = PARSE_OK;
  tok->stream = nullptr;
  tok->src = nullptr;
  tok->src_len = 0;
  tok->tabsize = 8;
  tok->indent = 0;
  tok->indstack[0] = 0;
  tok->atbol = 1;
  tok->pendin = 0;
  tok->prompt = nullptr;
  tok->nextprompt = nullptr;
  tok->lineno = 0;
  tok->level = 0;
  return tok;
}

}  // namespace

Tokenizer* tok_open_text(const char* text, size_t len) {
  Tokenizer* tok = tok_new(len < STREAM_BUFSIZ ? len : STREAM_BUFSIZ);
  if (!tok) return nullptr;
  tok->src = text ? text : "";
  tok->src_len = text ? len : 0;
  return tok;
}

Tokenizer* tok_open_stream(FILE* fp, const char* prompt, const char* nextprompt) {
  Tokenizer* tok = tok_new(prompt ? PROMPT_BUFSIZ : STREAM_BUFSIZ);
  if (!tok) return nullptr;
  tok->stream = fp;
  tok->prompt = prompt;
  tok->nextprompt = nextprompt;
  return tok;
}

void tok_close(Tokenizer* tok) {
  if (!tok) return;
  mem_free(tok->data);
  mem_free(tok);
}

int tok_read_char(Tokenizer* tok) {
  for (;;) {
    // Once the status is final nothing more is delivered, even characters
    // left in the buffer after an error.
    if (tok->done != PARSE_OK) return -1;
    if (tok->cur < tok->inp) {
      int c = static_cast<unsigned char>(tok->data[tok->cur++]);
      if (c == 0) {
        --tok->cur;                   // the error position is the NUL itself
        tok->done = PARSE_BAD_TOKEN;  // NUL bytes are not source text
        return -1;
      }
      return c;
    }
    if (!next_line(tok)) {
      if (tok->prompt) std::fputs("\n", stderr);
      tok->cur = tok->inp;
      return -1;
    }
  }
}

void tok_backup(Tokenizer* tok, int c) {
  if (c == -1) return;
  if (tok->cur == 0) fatal_error("tok_backup: begin of buffer");
  --tok->cur;
  if (static_cast<unsigned char>(tok->data[tok->cur]) != c)
    tok->data[tok->cur] = static_cast<char>(c);
}

int token_for_char(int c) {
  switch (c) {
    case '(':
      return LPAR;
    case ')':
      return RPAR;
    case '[':
      return LSQB;
    case ']':
      return RSQB;
    case ':':
      return COLON;
    case ',':
      return COMMA;
    case ';':
      return SEMI;
    case '+':
      return PLUS;
    case '-':
      return MINUS;
    case '*':
      return STAR;
    case '/':
      return SLASH;
    case '|':
      return VBAR;
    case '&':
      return AMPER;
    case '<':
      return LESS;
    case '>':
      return GREATER;
    case '=':
      return EQUAL;
    case '.':
      return DOT;
    case '%':
      return PERCENT;
    case '`':
      return BACKQUOTE;
    case '{':
      return LBRACE;
    case '}':
      return RBRACE;
    case '~':
      return TILDE;
    case '^':
      return CIRCUMFLEX;
    default:
      return OP;
  }
}

int token_for_pair(int c1, int c2) {
  switch (c1) {
    case '=':
      if (c2 == '=') return EQEQUAL;
      break;
    case '!':
      if (c2 == '=') return NOTEQUAL;
      break;
    case '<':
      if (c2 == '>') return NOTEQUAL;
      if (c2 == '=') return LESSEQUAL;
      if (c2 == '<') return LEFTSHIFT;
      break;
    case '>':
      if (c2 == '=') return GREATEREQUAL;
      if (c2 == '>') return RIGHTSHIFT;
      break;
    case '*':
      if (c2 == '*') return DOUBLESTAR;
      break;
  }
  return OP;
}

int tok_scan(Tokenizer* tok, const char** p_start, const char** p_end) {
  *p_start = *p_end = nullptr;
  tok->start = -1;
  int blankline = 0;
  int c;

nextline:
  tok->start = -1;
  blankline = 0;

  // Line start: measure the indentation and open or close levels.
  if (tok->atbol) {
    tok->atbol = 0;
    int col = 0;
    for (;;) {
      c = tok_read_char(tok);
      if (c == ' ') {
        ++col;
      } else if (c == '\t') {
        col = (col / tok->tabsize + 1) * tok->tabsize;
      } else if (c == '\f') {
        col = 0;
      } else {
        break;
      }
      if (col > COLUMN_LIMIT) col = COLUMN_LIMIT;
    }
    tok_backup(tok, c);
    if (c == '#' || c == '\n') {
      // An empty line typed at the prompt ends a compound statement.
      blankline = !(col == 0 && c == '\n' && tok->prompt != nullptr);
    }
    if (!blankline && tok->level == 0) {
      if (col == tok->indstack[tok->indent]) {
        // same level
      } else if (col > tok->indstack[tok->indent]) {
        if (tok->indent + 1 >= MAXINDENT) return indent_error(tok, "excessive indent\n");
        ++tok->pendin;
        tok->indstack[++tok->indent] = col;
      } else {
        while (tok->indent > 0 && col < tok->indstack[tok->indent]) {
          --tok->indent;
          --tok->pendin;
        }
        if (col != tok->indstack[tok->indent]) return indent_error(tok, "inconsistent dedent\n");
      }
    }
  }

  tok->start = static_cast<ptrdiff_t>(tok->cur);
  // One pending INDENT or DEDENT per call.
  if (tok->pendin != 0) {
    if (tok->pendin < 0) {
      ++tok->pendin;
      return DEDENT;
    }
    --tok->pendin;
    return INDENT;
  }

again:
  tok->start = -1;
  do {
    c = tok_read_char(tok);
  } while (c == ' ' || c == '\t' || c == '\f');
  tok->start = static_cast<ptrdiff_t>(c == -1 ? tok->cur : tok->cur - 1);

  auto token = [&](int type) {
    *p_start = tok->data + tok->start;
    *p_end = tok->data + tok->cur;
    return type;
  };

  // Comment: skip to the line end; it may set the tab size.
  if (c == '#') {
    int ts = scan_tabsize_comment(tok->data + tok->cur, tok->data + tok->inp);
    if (ts >= 1 && ts <= 40) tok->tabsize = ts;
    do {
      c = tok_read_char(tok);
    } while (c != '\n' && c != -1);
  }

  if (c == -1) {
    if (tok->done != PARSE_EOF) return ERRORTOKEN;
    // The end of input also ends the last line: a further call closes the
    // open indentation levels, so that a last line without a line end
    // parses like one with it.
    tok->atbol = 1;
    return ENDMARKER;
  }

  if (is_ident_start(c)) {
    do {
      c = tok_read_char(tok);
    } while (is_ident_char(c));
    tok_backup(tok, c);
    return token(NAME);
  }

  if (c == '\n') {
    tok->atbol = 1;
    if (blankline || tok->level > 0) goto nextline;
    *p_start = tok->data + tok->start;
    *p_end = tok->data + tok->cur - 1;  // the comment, or empty
    return NEWLINE;
  }

  if (c == '.') {
    c = tok_read_char(tok);
    if (is_digit(c)) goto fraction_digits;
    tok_backup(tok, c);
    return token(DOT);
  }

  if (is_digit(c)) {
    if (c == '0') {
      c = tok_read_char(tok);
      if (c == '.') goto fraction;
      if (c == 'j' || c == 'J') {
        c = tok_read_char(tok);
        goto number_end;
      }
      if (c == 'x' || c == 'X') {
        do {
          c = tok_read_char(tok);
        } while (is_xdigit(c));
      } else {
        while (c >= '0' && c <= '7') c = tok_read_char(tok);
      }
      if (c == 'l' || c == 'L') c = tok_read_char(tok);
      goto number_end;
    }
    do {
      c = tok_read_char(tok);
    } while (is_digit(c));
    if (c == 'l' || c == 'L') {
      c = tok_read_char(tok);
      goto number_end;
    }
    if (c == '.') goto fraction;
    goto exponent;

  fraction:
    c = tok_read_char(tok);
  fraction_digits:
    while (is_digit(c)) c = tok_read_char(tok);
  exponent:
    if (c == 'e' || c == 'E') {
      c = tok_read_char(tok);
      if (c == '+' || c == '-') c = tok_read_char(tok);
      while (is_digit(c)) c = tok_read_char(tok);
    }
    if (c == 'j' || c == 'J') c = tok_read_char(tok);
  number_end:
    tok_backup(tok, c);
    return token(NUMBER);
  }

  if (c == '\'' || c == '"') {
    const int quote = c;
    bool triple = false;
    int quotes = 0;  // consecutive closing quotes seen
    for (;;) {
      c = tok_read_char(tok);
      if (c == '\n') {
        if (!triple) {
          tok->done = PARSE_BAD_TOKEN;
          tok_backup(tok, c);
          return ERRORTOKEN;
        }
        quotes = 0;
      } else if (c == -1) {
        return bad_token(tok);
      } else if (c == quote) {
        ++quotes;
        if (tok->cur - static_cast<size_t>(tok->start) == 2) {
          // Second character of the token: '' or the start of '''.
          c = tok_read_char(tok);
          if (c == quote) {
            triple = true;
            quotes = 0;
            continue;
          }
          tok_backup(tok, c);
          break;  // the empty string
        }
        if (!triple || quotes == 3) break;
      } else if (c == '\\') {
        quotes = 0;
        c = tok_read_char(tok);
        if (c == -1) return bad_token(tok);
      } else {
        quotes = 0;
      }
    }
    return token(STRING);
  }

  if (c == '\\') {
    c = tok_read_char(tok);
    if (c != '\n') return bad_token(tok);
    goto again;  // continuation line: no line-start processing, no NEWLINE
  }

  {
    int c2 = tok_read_char(tok);
    int pair = token_for_pair(c, c2);
    if (pair != OP) return token(pair);
    tok_backup(tok, c2);
  }
  switch (c) {
    case '(':
    case '[':
    case '{':
      ++tok->level;
      break;
    case ')':
    case ']':
    case '}':
      --tok->level;
      break;
  }
  return token(token_for_char(c));
}

char* stream_read_line(FILE* fp, const char* prompt, size_t* len, int* status) {
  size_t cap = PROMPT_BUFSIZ;
  char* data = static_cast<char*>(mem_alloc(cap));
  if (len) *len = 0;
  if (!data) {
    if (status) *status = PARSE_NO_MEMORY;
    return nullptr;
  }
  data[0] = '\0';
  write_prompt(prompt);
  size_t n = 0;
  int st = read_line_append(fp, &data, &cap, &n);
  if (st == PARSE_INTERRUPTED || st == PARSE_NO_MEMORY) {
    // The terminal echoed the interrupt without a line end: end the
    // prompt's line so that the report starts on a line of its own.
    if (st == PARSE_INTERRUPTED && prompt) std::fputs("\n", stderr);
    mem_free(data);
    if (status) *status = st;
    return nullptr;
  }
  // Shrink to the data.
  char* shrunk = static_cast<char*>(mem_realloc(data, n + 1));
  if (shrunk) data = shrunk;
  if (len) *len = n;
  if (status) *status = st;
  return data;
}

char* prompt_read_line(const char* prompt, size_t* len) {
  return stream_read_line(stdin, prompt, len, nullptr);
}

}  // namespace quelm
