// Reading QR codes drawn in half-block characters back, for tests: into the
// module matrix (with its quiet zone), and through a real decoder (zbarimg)
// into the text they carry.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

namespace ferrylink::testing {

// The module rows (true = dark) of consecutive half-block lines: each line
// gives two rows. Characters other than the four half-block ones make it
// fail (nullopt), as do lines of different widths.
inline std::optional<std::vector<std::vector<bool>>> HalfBlocksToModules(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  std::size_t width = 0;
  for (const std::string& line : lines) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      std::string_view rest(line.data() + i, line.size() - i);
      bool u, l;
      if (rest.starts_with("\u2588")) {
        u = false, l = false, i += 3;
      } else if (rest.starts_with("\u2580")) {
        u = false, l = true, i += 3;
      } else if (rest.starts_with("\u2584")) {
        u = true, l = false, i += 3;
      } else if (rest.starts_with(" ")) {
        u = true, l = true, i += 1;
      } else {
        return std::nullopt;
      }
      upper.push_back(u);
      lower.push_back(l);
    }
    if (rows.empty()) width = upper.size();
    if (upper.size() != width) return std::nullopt;
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
  }
  return rows;
}

// True for a line made only of the four half-block characters.
inline bool IsHalfBlockLine(std::string_view line) {
  if (line.empty()) return false;
  return HalfBlocksToModules({std::string(line)}).has_value();
}

// Every run of consecutive half-block lines in `text`, in order.
inline std::vector<std::vector<std::string>> HalfBlockDrawings(std::string_view text) {
  std::vector<std::vector<std::string>> drawings;
  bool inside = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (IsHalfBlockLine(line)) {
      if (!inside) drawings.emplace_back();
      drawings.back().emplace_back(line);
      inside = true;
    } else {
      inside = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return drawings;
}

// Decodes a half-block drawing with zbarimg: the modules are written as a
// PBM image, four pixels a module, and the decoder's raw output is returned
// (nullopt when it finds no code or cannot run).
inline std::optional<std::string> DecodeHalfBlocks(const std::vector<std::string>& lines) {
  std::optional<std::vector<std::vector<bool>>> rows = HalfBlocksToModules(lines);
  if (!rows || rows->empty()) return std::nullopt;
  constexpr int kScale = 4;
  TempDir dir;
  std::string path = dir.File("code.pbm");
  {
    std::ofstream pbm(path);
    const std::size_t w = (*rows)[0].size(), h = rows->size();
    pbm << "P1\n" << w * kScale << " " << h * kScale << "\n";
    for (const std::vector<bool>& row : *rows) {
      std::string line;
      for (bool dark : row) line += std::string(kScale, dark ? '1' : '0');  // PBM: 1 is black
      for (int i = 0; i < kScale; ++i) pbm << line << "\n";
    }
  }
  std::string cmd = "zbarimg --quiet --raw " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ferrylink::testing
