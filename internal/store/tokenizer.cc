// The search index's tokenizer, "ferrylink": FTS5's unicode61 (case folded,
// diacritics removed, combining marks kept inside words) with one change:
// a word in a script written without spaces between words (Han, Hiragana,
// Katakana, Thai, Lao, Khmer, Myanmar) is split into its single characters.
// unicode61 would keep a whole sentence of such text as one token, which no
// query but the whole sentence finds; as single characters, a query such as
// "東京" is the phrase 東 京, which matches wherever the two stand side by
// side. Single characters rather than bigrams keep one-character queries
// findable and the index small (one entry per character).
//
// Registered with sqlite3_auto_extension, so every connection the process
// opens afterwards has it, whichever pool made it, with the search's
// auxiliary function ferrylink_prefix.
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/internal.h"

namespace ferrylink::store {

namespace {

constexpr char kName[] = "ferrylink";

// The options the wrapped unicode61 instance gets.
constexpr const char* kUnicodeArgs[] = {"remove_diacritics", "2", "categories", "L* N* Co M*"};

// Whether code point `c` belongs to a script written without spaces.
bool splitsAlone(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||  // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||  // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||  // Khmer
         (c >= 0x3040 && c <= 0x30FF) ||  // Hiragana, Katakana
         (c >= 0x31F0 && c <= 0x31FF) ||  // Katakana phonetic extensions
         (c >= 0x3400 && c <= 0x4DBF) ||  // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||  // CJK compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||  // half-width Katakana
         (c >= 0x20000 && c <= 0x3FFFF);  // CJK extensions B and later
}

// Decodes the code point at s[i] and returns its length in bytes (1 for a
// byte that begins no valid sequence, which then stands for itself).
int decode(std::string_view s, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    c = b;
    return 1;
  }
  c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      c = b;
      return 1;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  return n;
}

struct Tokenizer {
  fts5_tokenizer inner{};
  Fts5Tokenizer* innerInstance = nullptr;
};

// What a tokenize call passes through the wrapped tokenizer's callback.
struct Pass {
  void* ctx;
  int (*emit)(void*, int, const char*, int, int, int);
  const char* text;  // the whole text being tokenized
};

// Splits one unicode61 token `token` (folded), which covers original bytes
// [start, end), and emits the pieces: each character of a spaceless script
// alone, the runs between them as they are. A piece's original bytes are
// found by looking for the same character in the original (folding leaves
// these scripts unchanged); a run between two of them spans the bytes
// between theirs.
int splitToken(Pass& p, int flags, std::string_view token, int start, int end) {
  std::string_view orig(p.text + start, static_cast<std::size_t>(end - start));
  std::size_t runBegin = 0;      // start of the pending run in `token`
  std::size_t origPos = 0;       // where the original is read on from
  std::size_t origRunBegin = 0;  // start of the pending run in `orig`
  auto flushRun = [&](std::size_t runEnd, std::size_t origRunEnd) -> int {
    if (runEnd == runBegin) return SQLITE_OK;
    return p.emit(p.ctx, flags, token.data() + runBegin, static_cast<int>(runEnd - runBegin),
                  start + static_cast<int>(origRunBegin), start + static_cast<int>(origRunEnd));
  };
  for (std::size_t i = 0; i < token.size();) {
    char32_t c = 0;
    int n = decode(token, i, c);
    if (!splitsAlone(c)) {
      i += n;
      continue;
    }
    std::string_view ch = token.substr(i, n);
    std::size_t at = orig.find(ch, origPos);
    std::size_t chBegin = at == std::string_view::npos ? origPos : at;
    std::size_t chEnd = at == std::string_view::npos ? orig.size() : at + ch.size();
    if (int rc = flushRun(i, chBegin); rc != SQLITE_OK) return rc;
    if (int rc = p.emit(p.ctx, flags, ch.data(), n, start + static_cast<int>(chBegin), start + static_cast<int>(chEnd));
        rc != SQLITE_OK) {
      return rc;
    }
    i += n;
    runBegin = i;
    origPos = chEnd;
    origRunBegin = chEnd;
  }
  return flushRun(token.size(), orig.size());
}

int onToken(void* arg, int flags, const char* token, int n, int start, int end) {
  auto& p = *static_cast<Pass*>(arg);
  std::string_view t(token, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    i += decode(t, i, c);
    if (splitsAlone(c)) return splitToken(p, flags, t, start, end);
  }
  return p.emit(p.ctx, flags, token, n, start, end);
}

int create(void* api, const char** /*args*/, int /*n*/, Fts5Tokenizer** out) {
  auto* fts = static_cast<fts5_api*>(api);
  void* userData = nullptr;
  auto t = new Tokenizer;
  int rc = fts->xFindTokenizer(fts, "unicode61", &userData, &t->inner);
  if (rc == SQLITE_OK) {
    rc = t->inner.xCreate(userData, const_cast<const char**>(kUnicodeArgs), static_cast<int>(std::size(kUnicodeArgs)),
                          &t->innerInstance);
  }
  if (rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tok) {
  auto* t = reinterpret_cast<Tokenizer*>(tok);
  if (t->innerInstance != nullptr) t->inner.xDelete(t->innerInstance);
  delete t;
}

int tokenize(Fts5Tokenizer* tok, void* ctx, int flags, const char* text, int n,
             int (*emit)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<Tokenizer*>(tok);
  Pass p{ctx, emit, text};
  return t->inner.xTokenize(t->innerInstance, &p, flags, text, n, onToken);
}

// The FTS5 API of connection `db`, or null when SQLite has no FTS5.
fts5_api* ftsOf(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// The tokens of `text` as the table's tokenizer makes them.
std::vector<std::string> tokensOf(const Fts5ExtensionApi* api, Fts5Context* fts, const char* text, int n, int& rc) {
  std::vector<std::string> out;
  rc = api->xTokenize(fts, text, n, &out, [](void* arg, int, const char* token, int len, int, int) {
    static_cast<std::vector<std::string>*>(arg)->emplace_back(token, static_cast<std::size_t>(len));
    return SQLITE_OK;
  });
  return out;
}

// ferrylink_prefix(messages_fts, phrase): whether the current row's text
// holds the tokens of `phrase` side by side, the last one as the start of
// a token: what FTS5 matches for the phrase followed by "*". The search
// asks the index for a shorter prefix, which its prefix index answers
// without merging every term under it, and keeps the rows this accepts.
void prefixFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                    sqlite3_value** vals) {
  if (nVal != 1) {
    sqlite3_result_error(ctx, "ferrylink_prefix takes one phrase", -1);
    return;
  }
  int rc = SQLITE_OK;
  const auto* phraseText = reinterpret_cast<const char*>(sqlite3_value_text(vals[0]));
  std::vector<std::string> phrase = tokensOf(api, fts, phraseText, sqlite3_value_bytes(vals[0]), rc);
  const char* text = nullptr;
  int n = 0;
  if (rc == SQLITE_OK) rc = api->xColumnText(fts, 0, &text, &n);
  std::vector<std::string> tokens;
  if (rc == SQLITE_OK) tokens = tokensOf(api, fts, text, n, rc);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  bool found = false;
  for (std::size_t i = 0; !found && !phrase.empty() && i + phrase.size() <= tokens.size(); ++i) {
    found = true;
    for (std::size_t k = 0; found && k < phrase.size(); ++k) {
      found = k + 1 == phrase.size() ? tokens[i + k].starts_with(phrase[k]) : tokens[i + k] == phrase[k];
    }
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

int registerOn(sqlite3* db, const char** /*err*/, const sqlite3_api_routines* /*api*/) {
  fts5_api* fts = ftsOf(db);
  if (fts == nullptr) return SQLITE_OK;  // the schema's CREATE VIRTUAL TABLE then reports it
  fts5_tokenizer t{create, destroy, tokenize};
  int rc = fts->xCreateTokenizer(fts, kName, fts, &t, nullptr);
  if (rc == SQLITE_OK) rc = fts->xCreateFunction(fts, "ferrylink_prefix", nullptr, prefixFunction, nullptr);
  return rc;
}

}  // namespace

std::string_view ShortenLastToken(std::string_view word, std::size_t chars) {
  // Trailing ASCII punctuation makes no token.
  std::size_t end = word.size();
  auto separator = [](unsigned char c) {
    return c < 0x80 && !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
  };
  while (end > 0 && separator(static_cast<unsigned char>(word[end - 1]))) --end;
  // The code points of the last run of token characters, from its end.
  std::size_t start = end, count = 0;
  while (start > 0) {
    std::size_t at = start - 1;
    while (at > 0 && (static_cast<unsigned char>(word[at]) & 0xC0) == 0x80) --at;
    if (separator(static_cast<unsigned char>(word[at]))) break;
    char32_t c = 0;
    decode(word, at, c);
    // A character of a spaceless script is a token of its own.
    if (splitsAlone(c)) {
      if (count == 0) return word;
      break;
    }
    start = at;
    ++count;
  }
  if (count <= chars) return word;
  std::size_t cut = start;
  for (std::size_t k = 0; k < chars; ++k) {
    char32_t c = 0;
    cut += static_cast<std::size_t>(decode(word, cut, c));
  }
  return word.substr(0, cut);
}

void RegisterSearchTokenizer() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerOn)); });
}

}  // namespace ferrylink::store
