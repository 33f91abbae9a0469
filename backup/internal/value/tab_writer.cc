#include "backup/internal/value/tab_writer.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace backup::value::detail {

namespace {

constexpr std::size_t kMinWidth = 4;
constexpr std::size_t kPadding = 1;

struct Cell {
  std::string_view text;
  std::size_t width;  // in characters
};
using Line = std::vector<Cell>;

std::size_t CharCount(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

class Layout {
 public:
  explicit Layout(std::vector<Line> lines) : lines_(std::move(lines)) {}

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Whether line i has a tab-ended cell in column c (its last cell never counts).
  bool HasColumn(std::size_t i, std::size_t c) const { return c + 1 < lines_[i].size(); }

  // Lays out the columns from widths_.size() on for lines [line0, line1): each run of
  // consecutive lines that have the column is a block with its own width.
  void Format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t i = line0; i < line1; ++i) {
      if (!HasColumn(i, column)) continue;
      WriteLines(line0, i);
      line0 = i;
      std::size_t width = kMinWidth;
      for (; i < line1 && HasColumn(i, column); ++i) width = std::max(width, lines_[i][column].width + kPadding);
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      line0 = i;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        if (j > 0) out_ += '|';
        out_ += line[j].text;
        if (j < widths_.size()) out_.append(widths_[j] - std::min(widths_[j], line[j].width), ' ');
      }
      // The last line is the text after the final newline.
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;  // of the columns of the blocks being written
  std::string out_;
};

}  // namespace

std::string FormatTabs(std::string_view text) {
  std::vector<Line> lines(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\t' && text[i] != '\n') continue;
    const std::string_view cell = text.substr(start, i - start);
    lines.back().push_back({cell, CharCount(cell)});
    start = i + 1;
    if (text[i] == '\n') lines.emplace_back();
  }
  // A trailing unfinished cell is kept, an empty one is not.
  if (start < text.size()) {
    const std::string_view cell = text.substr(start);
    lines.back().push_back({cell, CharCount(cell)});
  }
  return Layout(std::move(lines)).Run();
}

}  // namespace backup::value::detail
