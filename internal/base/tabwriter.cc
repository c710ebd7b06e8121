#include "internal/base/tabwriter.h"

#include <algorithm>

#include "internal/base/utf8.h"

namespace ferrylink::base {

namespace {

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

}  // namespace

void TabWriter::endCell() {
  if (lines_.empty() || lines_.back().ended) lines_.emplace_back();
  std::size_t width = charCount(pending_);
  lines_.back().cells.push_back(Cell{std::move(pending_), width});
  pending_.clear();
}

Result<std::size_t> TabWriter::Write(std::string_view data) {
  for (char c : data) {
    if (c == '\t' || c == '\n') {
      endCell();
      if (c == '\n') lines_.back().ended = true;
    } else {
      pending_.push_back(c);
    }
  }
  return data.size();
}

// Go's tabwriter lays out one column at a time: for each column it finds the
// blocks of consecutive lines that have a cell there, fixes each block's
// width, and lays out the next column within that block.
void TabWriter::format(std::string& out, std::vector<std::size_t>& widths, std::size_t line0, std::size_t line1) const {
  const std::size_t column = widths.size();
  for (std::size_t i = line0; i < line1; ++i) {
    // Only a cell that a tab ends belongs to a column.
    if (column + 1 >= lines_[i].cells.size()) continue;
    writeLines(out, widths, line0, i);
    line0 = i;
    std::size_t width = opts_.minWidth;
    for (; i < line1 && column + 1 < lines_[i].cells.size(); ++i) {
      width = std::max(width, lines_[i].cells[column].width + opts_.padding);
    }
    widths.push_back(width);
    format(out, widths, line0, i);
    widths.pop_back();
    line0 = i;
  }
  writeLines(out, widths, line0, line1);
}

void TabWriter::writeLines(std::string& out, const std::vector<std::size_t>& widths, std::size_t line0,
                           std::size_t line1) const {
  for (std::size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& cells = lines_[i].cells;
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j].text;
      if (j < widths.size() && j + 1 < cells.size()) out.append(widths[j] - cells[j].width, opts_.padChar);
    }
    if (lines_[i].ended) out.push_back('\n');
  }
}

Error TabWriter::Flush() {
  if (!pending_.empty()) endCell();
  std::string text;
  std::vector<std::size_t> widths;
  format(text, widths, 0, lines_.size());
  lines_.clear();
  if (text.empty()) return Error();
  Result<std::size_t> n = out_.Write(text);
  return n ? Error() : n.error();
}

}  // namespace ferrylink::base
