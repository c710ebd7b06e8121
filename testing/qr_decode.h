// Reading QR codes drawn in half-block characters or as SVG back, for
// tests: into the module matrix (with its quiet zone), and through a real
// decoder (zbarimg) into the text they carry.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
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

// A small rasteriser for SVG documents made of filled rectangles: the
// pixel grid is the viewBox ("0 0 W H", whole user units), light at first;
// then, in document order, each <rect> (x, y, width, height; absent x and y
// are 0) and each subpath of a <path> "d" (absolute M, relative h and v, z;
// the rectangle its corners span) is painted dark when its fill is "#000"
// or "black", light otherwise. Anything else it does not read makes it fail
// (nullopt), as does a shape outside the grid.
inline std::optional<std::vector<std::vector<bool>>> RasteriseSVG(const std::string& svg) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re"))) return std::nullopt;
  const int w = std::stoi(m[1]), h = std::stoi(m[2]);
  std::vector<std::vector<bool>> px(static_cast<std::size_t>(h), std::vector<bool>(static_cast<std::size_t>(w)));
  auto paint = [&](int x0, int y0, int x1, int y1, bool dark) {
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    if (x0 < 0 || y0 < 0 || x1 > w || y1 > h) return false;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) px[y][x] = dark;
    }
    return true;
  };
  auto attr = [](const std::string& element, const std::string& name) -> std::optional<std::string> {
    std::smatch a;
    if (!std::regex_search(element, a, std::regex("\\s" + name + "=\"([^\"]*)\""))) return std::nullopt;
    return a[1].str();
  };
  static const std::regex element(R"re(<(rect|path)\b[^>]*>)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
    const std::string e = (*it)[0].str();
    std::string fill = attr(e, "fill").value_or("#000");
    bool dark = fill == "#000" || fill == "black";
    if ((*it)[1] == "rect") {
      auto num = [&](const std::string& name, const char* absent) { return std::stoi(attr(e, name).value_or(absent)); };
      if (!paint(num("x", "0"), num("y", "0"), num("x", "0") + num("width", "x"), num("y", "0") + num("height", "x"),
                 dark)) {
        return std::nullopt;
      }
      continue;
    }
    std::optional<std::string> d = attr(e, "d");
    if (!d) return std::nullopt;
    std::istringstream in(*d);
    int x = 0, y = 0, minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (char op; in >> op;) {
      int a = 0, b = 0;
      if (op == 'M') {
        if (!(in >> a >> b)) return std::nullopt;
        x = minX = maxX = a;
        y = minY = maxY = b;
      } else if (op == 'h' || op == 'v') {
        if (!(in >> a)) return std::nullopt;
        (op == 'h' ? x : y) += a;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
      } else if (op == 'z') {
        if (!paint(minX, minY, maxX, maxY, dark)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
  }
  return px;
}

// Decodes a module matrix (true = dark, quiet zone included) with zbarimg:
// the modules are written as a PBM image, four pixels a module, and the
// decoder's raw output is returned (nullopt when it finds no code or cannot
// run).
inline std::optional<std::string> DecodeModules(const std::optional<std::vector<std::vector<bool>>>& rows) {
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

// Decodes a half-block drawing with zbarimg (see DecodeModules).
inline std::optional<std::string> DecodeHalfBlocks(const std::vector<std::string>& lines) {
  return DecodeModules(HalfBlocksToModules(lines));
}

// Decodes an SVG drawing of filled rectangles with zbarimg (see
// RasteriseSVG and DecodeModules).
inline std::optional<std::string> DecodeSVG(const std::string& svg) { return DecodeModules(RasteriseSVG(svg)); }

}  // namespace ferrylink::testing
