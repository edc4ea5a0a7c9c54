// A colour as three bytes, the way the charts and the status palette speak of it.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillbeam::render {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;

  // "#rrggbb", always two lowercase digits per byte, as SVG and CSS read it.
  std::string to_hex() const { return fmt::format("#{:02x}{:02x}{:02x}", red, green, blue); }
};

}  // namespace quillbeam::render
