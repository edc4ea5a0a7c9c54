// Reads the frames back out of a rendered flame graph, so tests can speak of frames
// rather than of bytes.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace quillbeam::render::testing {

struct DrawnFrame {
  std::string attributes;  // whatever the <g> element carries
  std::string title;
  double x = 0, width = 0;
  long y = 0;
  unsigned long long start = 0, count = 0;
  std::string fill;
  std::string text;

  // The frame name: the tooltip up to its last " (".
  std::string name() const { return title.substr(0, title.rfind(" (")); }
};

inline std::vector<DrawnFrame> drawn_frames(const std::string& svg) {
  static const std::regex& FRAME = *new std::regex(
      R"re(<g([^>]*)>\s*<title>([^<]*)</title>\s*<rect x="([0-9.]+)" y="([0-9]+)" width="([0-9.]+)" height="[0-9]+" fill="([^"]*)" data-s="([0-9]+)" data-n="([0-9]+)"/>\s*<text [^>]*>([^<]*)</text>\s*</g>)re");
  std::vector<DrawnFrame> frames;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), FRAME); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    DrawnFrame f;
    f.attributes = m[1];
    f.title = m[2];
    f.x = std::stod(m[3]);
    f.y = std::stol(m[4]);
    f.width = std::stod(m[5]);
    f.fill = m[6];
    f.start = std::stoull(m[7]);
    f.count = std::stoull(m[8]);
    f.text = m[9];
    frames.push_back(f);
  }
  return frames;
}

inline const DrawnFrame* find_frame(const std::vector<DrawnFrame>& frames, const std::string& name) {
  for (const auto& f : frames) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace quillbeam::render::testing
