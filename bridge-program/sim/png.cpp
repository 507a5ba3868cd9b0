/*
 * Draws a small picture in memory and turns it into text that can be embedded as a data URL.
 * screenshot_data_url fills an RGB buffer, encode_png wraps it in PNG chunks with the help of
 * zlib, and base64 makes the bytes printable. No state is kept, so the same arguments give the
 * same picture.
 */
#include "sim/png.hpp"

#include <algorithm>
#include <cmath>
#include <zlib.h>

namespace zephlor::floefd_bridge::sim {
namespace {

// PNG stores integers with the highest byte first, so 96 is written as 00 00 00 60.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data, while the length written before counts the data
  // alone.
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// Blue (cold) to red (hot), as FLOEFD's default palette.
void palette(double t, std::uint8_t* px) {
  // The three ramps overlap: 0 gives (0, 0, 127), 0.5 gives (127, 255, 127) and 1 gives (127, 0,
  // 0).
  t = std::clamp(t, 0.0, 1.0);
  px[0] = static_cast<std::uint8_t>(255 * std::clamp(1.5 - std::abs(4 * t - 3), 0.0, 1.0));
  px[1] = static_cast<std::uint8_t>(255 * std::clamp(1.5 - std::abs(4 * t - 2), 0.0, 1.0));
  px[2] = static_cast<std::uint8_t>(255 * std::clamp(1.5 - std::abs(4 * t - 1), 0.0, 1.0));
}

}  // namespace

// rgb must hold at least width * height * 3 bytes, as the rows are copied without a check.
std::string encode_png(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
               static_cast<std::size_t>(width) * 3);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  // compressBound gave an upper limit; compress has since set size to the real length.
  packed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the literal contains zero bytes.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::string base64(const std::string& bytes) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(digits[(v >> s) & 63]);
  }
  // One leftover byte gives two digits and "==", two give three digits and "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string screenshot_data_url(bool hot, unsigned seed) {
  constexpr int w = 96, h = 64;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  // The remainders keep the centre inside the image: x from 30 to 69, y from 20 to 44.
  const double cx = 30 + seed % 40, cy = 20 + seed % 25;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      const double d = std::hypot(x - cx, y - cy);
      if (hot) {
        // Near the centre the sum can pass 1; palette clamps it.
        palette(0.15 + 0.85 * std::exp(-d * d / 300.0) + 0.1 * x / w, px);
      } else {
        const bool part = (x > 10 && x < 86 && y > 8 && y < 56) && (d < 14 || (x / 8 + y / 8) % 5 == 0);
        std::fill(px, px + 3, static_cast<std::uint8_t>(part ? 120 : 210));
      }
    }
  }
  return "data:image/png;base64," + base64(encode_png(w, h, rgb));
}

}  // namespace zephlor::floefd_bridge::sim
