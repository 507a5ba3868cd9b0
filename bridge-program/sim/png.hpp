// Small PNG images for the simulated FLOEFD window screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zephlor::floefd_bridge::sim {

// 8-bit RGB pixels, row by row; returns the PNG file bytes.
std::string encode_png(int width, int height, const std::vector<std::uint8_t>& rgb);
std::string base64(const std::string& bytes);
// A "data:image/png;base64,..." screenshot: a temperature-coloured field when `hot` is
// true (a results plot), else a grey model view. `seed` varies the picture.
std::string screenshot_data_url(bool hot, unsigned seed);

}  // namespace zephlor::floefd_bridge::sim
