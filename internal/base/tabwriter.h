// A tab-aligned table writer in the manner of Go's text/tabwriter: text
// written to it is split into cells at tab characters and into lines at line
// feeds; Flush pads the cells so that each column lines up, and writes the
// result in one call.
//
// A cell is the text up to a tab; the text after a line's last tab is not a
// cell of any column and is written as it comes, without fill. A column
// block is a run of consecutive lines that all have a cell in that column;
// within a block every cell is left-aligned and filled to the width of the
// block's widest cell plus the padding (at least minWidth). Widths count
// characters (code points; each byte that is not valid UTF-8 counts as one),
// not bytes. A line without any tab ends every block.
//
// Only fill characters other than the tab are offered, so Go's tab width
// (used only when filling with tabs) has no counterpart here.
//
// Not thread-safe; one table per writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ferrylink::base {

class TabWriter final : public Writer {
 public:
  struct Options {
    std::size_t minWidth = 0;  // the least width of a cell, fill included
    std::size_t padding = 0;   // added to the widest cell of each column
    char padChar = ' ';        // the fill; must not be '\t'
  };

  // `out` must outlive the writer.
  TabWriter(Writer& out, Options opts) : out_(out), opts_(opts) {}

  // Buffers `data`; nothing reaches `out` before Flush. Never fails.
  Result<std::size_t> Write(std::string_view data) override;

  // Formats everything buffered (a last line without a line feed included)
  // and writes it to `out` in one call; returns that write's error. The
  // buffer is empty afterwards.
  Error Flush();

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;  // in characters
  };
  struct Line {
    std::vector<Cell> cells;  // the last one is the text after the last tab
    bool ended = false;       // closed by a line feed
  };

  // Lays out lines [line0, line1) with the column widths fixed so far.
  void format(std::string& out, std::vector<std::size_t>& widths, std::size_t line0, std::size_t line1) const;
  void writeLines(std::string& out, const std::vector<std::size_t>& widths, std::size_t line0, std::size_t line1) const;

  void endCell();

  Writer& out_;
  const Options opts_;
  std::string pending_;      // the unfinished cell
  std::vector<Line> lines_;  // the last one may be unfinished
};

}  // namespace ferrylink::base
