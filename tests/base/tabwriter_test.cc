/*
 * Feeds tab-separated text to a TabWriter in one or more writes and compares what Flush sends to a
 * BufferWriter, byte for byte. Format takes each table case through one cycle of writing, flushing
 * and reading, while the second test keeps one writer across several flushes and then makes the
 * output fail. Layout has to wait for Flush because a column's width can depend on lines that come
 * later.
 */
#include "internal/base/tabwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrylink::base {
namespace {

// The writes stay separate calls so that a case can split a cell between them: "lo" and "ng\tx"
// must still form the cell "long".
std::string Format(const std::vector<std::string>& writes, TabWriter::Options opts) {
  BufferWriter out;
  TabWriter tw(out, opts);
  for (const std::string& w : writes) EXPECT_EQ(tw.Write(w), w.size());
  EXPECT_EQ(out.str(), "") << "nothing may reach the output before Flush";
  EXPECT_EQ(tw.Flush(), Error());
  return out.str();
}

// A column is as wide as its longest cell plus the padding. In the first case "Alice" has 5
// characters and the padding is 2, so the column takes 7 and "NAME" gets 3 spaces. In the fill
// case "abcdef" plus 1 gives 7, already above the minimum of 5, so "a" is followed by six dots.
TEST(TabWriterTest, AlignsColumnsLikeGo) {
  const TabWriter::Options table{.minWidth = 0, .padding = 2, .padChar = ' '};
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    TabWriter::Options opts;
    std::string want;
  } cases[] = {
      {"last column unpadded",
       {"NAME\tUNREAD\tCHAT ID\n", "Alice\t2\t1@s\n", "Bo\t10\t22@s\n"},
       table,
       "NAME   UNREAD  CHAT ID\n"
       "Alice  2       1@s\n"
       "Bo     10      22@s\n"},
      {"widths count characters, not bytes",
       {"\xc3\xa9t\xc3\xa9\tx\n", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7\tx\n", "\xf0\x9f\x98\x80\tx\n",
        "ab\tx\n"},
       table,
       "\xc3\xa9t\xc3\xa9   x\n"
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7  x\n"
       "\xf0\x9f\x98\x80     x\n"
       "ab    x\n"},
      {"a byte that is not UTF-8 counts as one", {"\xff\xfe\tx\n", "abc\tx\n"}, table, "\xff\xfe   x\nabc  x\n"},
      {"empty cells take the column's width", {"a\t\tz\n", "\tbb\tz\n"}, table, "a      z\n   bb  z\n"},
      {"cells split across writes", {"lo", "ng\tx", "\nb\t", "y\n"}, table, "long  x\nb     y\n"},
      {"a line with fewer cells ends the column's block",
       {"a\tb\tc\n", "aaaa\tb\n", "x\ty\tz\n"},
       table,
       "a     b  c\n"
       "aaaa  b\n"
       "x     y  z\n"},
      {"a line without tabs ends every block",
       {"a\tx\n", "a long line\n", "bbbb\ty\n"},
       table,
       "a  x\n"
       "a long line\n"
       "bbbb  y\n"},
      {"an unfinished last line is written without a line feed", {"a\tb\n", "ccc\td"}, table, "a    b\nccc  d"},
      {"a trailing tab ends a cell that is still the line's last", {"a\t"}, table, "a"},
      {"minimum width and another fill",
       {"a\tb\n", "abcdef\tb\n"},
       {.minWidth = 5, .padding = 1, .padChar = '.'},
       "a......b\nabcdef.b\n"},
      {"empty lines pass through", {"a\tb\n", "\n", "c\td\n"}, table, "a  b\n\nc  d\n"},
      {"nothing written", {}, table, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.writes, c.opts), c.want) << c.name;
}

TEST(TabWriterTest, FlushEmptiesTheBufferAndReportsTheWriteError) {
  BufferWriter out;
  TabWriter tw(out, {.padding = 2});
  (void)tw.Write("a\tb\n");
  EXPECT_EQ(tw.Flush(), Error());
  (void)tw.Write("long\tc\n");
  EXPECT_EQ(tw.Flush(), Error());
  // Each flush lays out only what came after the one before.
  EXPECT_EQ(out.str(), "a  b\nlong  c\n");

  // Set after the earlier output has been compared, so the failure affects the third flush alone.
  out.FailWith(Error::New("write: broken pipe"));
  (void)tw.Write("x\ty\n");
  EXPECT_EQ(tw.Flush().message(), "write: broken pipe");
}

}  // namespace
}  // namespace ferrylink::base
