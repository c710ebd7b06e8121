/*
 * Checks the reader that turns a stream of JSON lines into envelopes. Input comes from a string or
 * from a reader that hands it out in small pieces, and results are flattened to one line of text
 * for comparison. The tests rest on two kinds of error: one with a code concerns a single line and
 * reading continues after it, while one without a code, such as end of input, a failed read or an
 * overlong line, is final and is returned again by later calls.
 */
#include "internal/protocol/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ferrylink::protocol {
namespace {

// One line per result: the envelope as read and the error's text.
std::string Show(const ReadResult& r) {
  // Without an error the message is empty, so a good line ends in "err=".
  return "v=" + std::to_string(r.env.V) + " type=" + r.env.Type + " id=" + r.env.ID + " payload=" + r.env.Payload +
         " err=" + r.err.message();
}

// Hands out its data in pieces of at most `chunk` bytes, then fails with
// `fail` if set, else reports the end.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string data, std::size_t chunk, base::Error fail = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    // The smallest of buffer space, piece size and remaining data decides, so the copy overruns
    // neither the buffer nor the data.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    // The failure is reported only once the data is used up, so the bytes before it are still
    // delivered. If no failure is set, the 0 returned below stands for the end of input.
    if (n == 0 && fail_) return base::Fail(fail_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  base::Error fail_;
  std::size_t pos_ = 0;
};

// Collects results up to and including the first error without a code; coded errors are recorded
// and reading goes on. The extra calls then show whether the final error is repeated.
std::vector<std::string> ReadAll(base::Reader& in, int extra_calls = 1) {
  Reader r = NewReader(in);
  std::vector<std::string> out;
  for (;;) {
    ReadResult res = r.Next();
    out.push_back(Show(res));
    if (res.err && !base::FindCoded(res.err)) break;
  }
  for (int i = 0; i < extra_calls; ++i) out.push_back(Show(r.Next()));
  return out;
}

// A line that does not fit the envelope leaves all fields empty, even those that could have been
// read, such as the type in a line whose id is a number.
const std::string kInvalid = "v=0 type= id= payload= err=bad_request: invalid JSON envelope";

// A line is first checked as JSON that fits the envelope, then for a type, then for its version,
// so version 2 without a type reports the missing type. Null acts differently by member: a later
// null leaves an earlier id in place, but resets the payload to {}. The number 1e400 is refused as
// a version yet accepted in an unknown member, whose value only has to be valid JSON.
TEST(ReaderTest, EnvelopeLines) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"v":1,"type":"status","id":"a1"})", "v=1 type=status id=a1 payload={} err="},
      {R"({"v":1,"type":"status"})", "v=1 type=status id= payload={} err="},
      {R"(  {"v":1,"type":"status","id":null,"payload":null}  )", "v=1 type=status id= payload={} err="},
      // Not an object that fits the envelope.
      {"not json", kInvalid},
      {R"([{"v":1,"type":"status"}])", kInvalid},
      {R"("status")", kInvalid},
      {"1", kInvalid},
      {R"({"v":1,"type":"status","id":7})", kInvalid},
      {R"({"v":"1","type":"status"})", kInvalid},
      {R"({"v":1.0,"type":"status"})", kInvalid},
      {R"({"v":1e0,"type":"status"})", kInvalid},
      {R"({"v":true,"type":"status"})", kInvalid},
      {R"({"v":9223372036854775808,"type":"status"})", kInvalid},
      {R"({"v":1,"type":["status"]})", kInvalid},
      {R"({"v":1,"type":"status"} x)", kInvalid},
      {R"({"v":1,"type":"status"}{})", kInvalid},
      {R"({"v":1,"type":"status","x":tru})", kInvalid},
      {"{\"v\":1,\"type\":\"status\",\"id\":\"a\tb\"}", kInvalid},
      {"\xEF\xBB\xBF{\"v\":1,\"type\":\"status\"}", kInvalid},
      {R"({"v":1e400,"type":"status"})", kInvalid},
      // Type before version: neither gives "missing type".
      {R"({"type":"status","id":"x"})",
       "v=0 type=status id=x payload= err=unsupported_version: unsupported protocol version 0, want 1"},
      {R"({"v":-1,"type":"status","id":"x"})",
       "v=-1 type=status id=x payload= err=unsupported_version: unsupported protocol version -1, want 1"},
      {R"({"v":1,"id":"x"})", "v=1 type= id=x payload= err=bad_request: missing type"},
      {R"({"v":2,"id":"x"})", "v=2 type= id=x payload= err=bad_request: missing type"},
      {R"({"v":1,"type":"","id":"x"})", "v=1 type= id=x payload= err=bad_request: missing type"},
      {R"({"v":1,"type":null,"id":"x"})", "v=1 type= id=x payload= err=bad_request: missing type"},
      {"null", "v=0 type= id= payload= err=bad_request: missing type"},
      // Names: exact, else any letter case; unknown members ignored.
      {R"({"V":1,"TYPE":"status","Id":"q","PayLoad":[]})", "v=1 type=status id=q payload=[] err="},
      {R"({"v":1,"type":"status","extra":{"deep":[1,{"x":null}]},"n":1e400})", "v=1 type=status id= payload={} err="},
      // The last of repeated members wins, whatever its case.
      {R"({"v":1,"type":"a","Type":"b","type":"c"})", "v=1 type=c id= payload={} err="},
      {R"({"v":1,"type":"a","TYPE":"b"})", "v=1 type=b id= payload={} err="},
      {R"({"v":2,"v":1,"type":"a","id":"x","id":null})", "v=1 type=a id=x payload={} err="},
      {R"({"v":1,"type":"a","payload":{"a":1},"PAYLOAD":[2]})", "v=1 type=a id= payload=[2] err="},
      {R"({"v":1,"type":"a","payload":{"a":1},"payload":null})", "v=1 type=a id= payload={} err="},
      // The payload keeps its own text, whatever JSON value it is.
      {R"({"v":1,"type":"a","payload": {"limit": 5 , "x":[1]} ,"id":"z"})",
       R"(v=1 type=a id=z payload={"limit": 5 , "x":[1]} err=)"},
      {R"({"v":1,"type":"a","payload":-1.5e3})", "v=1 type=a id= payload=-1.5e3 err="},
      {R"({"v":1,"type":"a","payload":42})", "v=1 type=a id= payload=42 err="},
      {R"({"v":1,"type":"a","payload":"s\"}"})", R"(v=1 type=a id= payload="s\"}" err=)"},
      {R"({"v":1,"type":"a","payload":[1,{}],"v":1})", "v=1 type=a id= payload=[1,{}] err="},
      {R"({"v":1,"type":"a","payload":true})", "v=1 type=a id= payload=true err="},
      // Strings: escapes decoded; invalid UTF-8 and lone surrogates read as U+FFFD.
      {R"({"v":1,"type":"st\u0061tus","id":"\ud83d\ude00"})", "v=1 type=status id=\xF0\x9F\x98\x80 payload={} err="},
      {R"({"v":1,"type":"status","id":"a)" + std::string("\xFF") + R"(b"})",
       "v=1 type=status id=a\xEF\xBF\xBD" + std::string("b payload={} err=")},
      {R"({"v":1,"type":"status","id":"\ud800x\udc00\ud800\ud83d\ude00"})",
       "v=1 type=status id=\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80 payload={} err="},
  };
  for (const Case& c : cases) {
    base::StringReader in(c.line + "\n");
    Reader r = NewReader(in);
    EXPECT_EQ(Show(r.Next()), c.want) << c.line;
  }
}

// Neither broken JSON nor a wrong version stops the reader: the third call still returns the good
// line. The end of input carries no code, and that is how a caller tells it from an error to
// answer.
TEST(ReaderTest, PerLineErrorsAreCodedAndReadingGoesOn) {
  base::StringReader in("x\n{\"v\":3,\"type\":\"t\"}\n{\"v\":1,\"type\":\"status\"}\n");
  Reader r = NewReader(in);
  ReadResult bad = r.Next();
  EXPECT_EQ(base::FindCoded(bad.err).code(), "bad_request");
  ReadResult version = r.Next();
  EXPECT_EQ(base::FindCoded(version.err).code(), "unsupported_version");
  EXPECT_EQ(Show(r.Next()), "v=1 type=status id= payload={} err=");
  ReadResult end = r.Next();
  EXPECT_TRUE(base::Is(end.err, base::EndOfInput()));
  EXPECT_FALSE(base::FindCoded(end.err));
}

TEST(ReaderTest, NestingLimit) {
  // Builds an envelope whose unknown member "x" holds the given number of arrays inside one
  // another.
  auto nested = [](int arrays) {
    return R"({"v":1,"type":"a","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}\n";
  };
  base::StringReader ok(nested(9999));  // 10,000 levels with the envelope
  EXPECT_EQ(Show(NewReader(ok).Next()), "v=1 type=a id= payload={} err=");
  base::StringReader deep(nested(10000));
  // With the envelope this makes 10,001 levels. The limit also covers members the envelope
  // ignores, so the whole line is invalid.
  EXPECT_EQ(Show(NewReader(deep).Next()), kInvalid);
}

// A whole input stream: blank lines, CR LF endings, errors between good
// lines, a last line without line feed; read in one piece and in small ones.
TEST(ReaderTest, Stream) {
  const std::string input =
      "\n \t\r\n\r\n"
      "{\"v\":1,\"type\":\"status\",\"id\":\"1\"}\r\n"
      "garbage\n"
      "   \n"
      "{\"v\":1,\"type\":\"list_chats\",\"id\":\"2\",\"payload\":{\"limit\":3}}\n"
      "{\"v\":1,\"type\":\"logout\",\"id\":\"3\"}";
  // Blank lines, including those with only spaces, a tab or a CR, yield no result at all, and the
  // last line counts without its line feed. The second EOF comes from the extra call in ReadAll.
  const std::vector<std::string> want = {
      "v=1 type=status id=1 payload={} err=",
      kInvalid,
      R"(v=1 type=list_chats id=2 payload={"limit":3} err=)",
      "v=1 type=logout id=3 payload={} err=",
      "v=0 type= id= payload= err=EOF",
      "v=0 type= id= payload= err=EOF",
  };
  // Pieces of one byte separate CR from LF and split every token; pieces of seven put the breaks
  // at shifting places. The results must not depend on where a read ends.
  for (std::size_t chunk : {input.size(), std::size_t{1}, std::size_t{7}}) {
    ChunkReader in(input, chunk);
    EXPECT_EQ(ReadAll(in), want) << "chunk " << chunk;
  }
}

TEST(ReaderTest, ReadFailureEndsReading) {
  // The input breaks off inside the second line. That fragment is dropped in favour of the read
  // error, not reported as invalid JSON, and the same error comes back on the next call.
  ChunkReader in("{\"v\":1,\"type\":\"status\"}\n{\"v\":1,", 5, base::Error::New("read: boom"));
  EXPECT_EQ(ReadAll(in),
            (std::vector<std::string>{"v=1 type=status id= payload={} err=", "v=0 type= id= payload= err=read: boom",
                                      "v=0 type= id= payload= err=read: boom"}));
}

// A status line padded through its id to `size` bytes before the line end.
std::string LineOfSize(std::size_t size) {
  // The head and tail take 31 bytes. A smaller size would wrap the unsigned subtraction below and
  // ask for an enormous string.
  const std::string head = R"({"v":1,"type":"status","id":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// What comes before the line feed, a CR included, must be shorter than kMaxLine. So max - 1 bytes
// with LF pass and max - 2 with CR LF pass, but max - 1 with CR LF already fail. Without a line
// feed the same bound holds: max - 1 bytes pass, max bytes do not.
TEST(ReaderTest, LineLimit) {
  const std::size_t max = Reader::kMaxLine;
  const std::string first = "{\"v\":1,\"type\":\"first\"}\n";
  struct Case {
    std::string input;
    std::vector<std::string> want_types;  // envelopes read before the end
    bool too_long;
  } cases[] = {
      {first + LineOfSize(max - 1) + "\n" + first, {"first", "status", "first"}, false},
      {first + LineOfSize(max - 2) + "\r\n" + first, {"first", "status", "first"}, false},
      {first + LineOfSize(max - 1), {"first", "status"}, false},
      {first + LineOfSize(max) + "\n" + first, {"first"}, true},
      {first + LineOfSize(max - 1) + "\r\n" + first, {"first"}, true},
      {first + LineOfSize(max), {"first"}, true},
  };
  for (const Case& c : cases) {
    ChunkReader in(c.input, 100000);
    Reader r = NewReader(in);
    std::vector<std::string> types;
    ReadResult res;
    while (!(res = r.Next()).err) types.push_back(res.env.Type);
    // In the overlong cases the good line after the long one is missing from the list, since the
    // reader does not skip ahead to it.
    EXPECT_EQ(types, c.want_types);
    const base::Error& want_err = c.too_long ? ErrLineTooLong() : base::EndOfInput();
    EXPECT_TRUE(base::Is(res.err, want_err)) << res.err.message();
    // A second call must give the same error rather than resume within the rest of the long line.
    EXPECT_TRUE(base::Is(r.Next().err, want_err)) << "the end is final";
  }
}

}  // namespace
}  // namespace ferrylink::protocol
