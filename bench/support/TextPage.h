#pragma once

// A page of text-like content for the HEVC benchmarks: lines of words made of
// glyph-sized strokes (stems, bars, dots and ascenders, one to two pixels
// thick) in dark greys and a link blue on white, with paragraph breaks and an
// indented block now and then. Scrolled a few pixels at a time it changes the
// whole picture the way reading a document or a web page does, which a flat
// fill with bars does not: fine detail, sharp edges, motion an encoder has to
// find.
//
// `textPageStrokes` is deterministic for a seed; `drawTextPage` paints it into
// a BGRA picture. Sizes are pixels.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/media/PixelBuffer.h"

namespace kiv::bench {

struct TextStroke {
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
};

inline constexpr std::uint32_t kPageRgb = 0xffffff;
inline constexpr int kLineHeight = 20;

inline std::vector<TextStroke> textPageStrokes(int width, int height, unsigned seed = 1) {
  std::mt19937 random(seed);
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const std::uint32_t inks[] = {0x202020, 0x303030, 0x404040, 0x1a0dab};
  std::vector<TextStroke> strokes;
  for (int top = 8; top + kLineHeight <= height; top += kLineHeight) {
    if (pick(0, 11) == 0) continue;  // a paragraph break
    const int indent = pick(0, 7) == 0 ? 48 : 12;
    const int right = width - pick(12, width / 4);
    for (int x = indent; x < right;) {
      const int letters = pick(1, 10);
      const std::uint32_t ink = inks[pick(0, 9) == 0 ? 3 : pick(0, 2)];
      for (int letter = 0; letter < letters && x < right; ++letter) {
        const int glyphWidth = pick(5, 9);
        const int base = top + 14;  // baseline
        const int xHeight = 8;
        const int thick = pick(1, 2);
        // A stem, tall when an ascender or a capital.
        const int stemTop = pick(0, 3) == 0 ? base - 13 : base - xHeight;
        strokes.push_back({x, stemTop, thick, base - stemTop, ink});
        switch (pick(0, 4)) {
          case 0:  // a bowl: top and bottom bars and a second stem
            strokes.push_back({x, base - xHeight, glyphWidth - 1, thick, ink});
            strokes.push_back({x, base - thick, glyphWidth - 1, thick, ink});
            strokes.push_back({x + glyphWidth - 2, base - xHeight, thick, xHeight, ink});
            break;
          case 1:  // an arch
            strokes.push_back({x, base - xHeight, glyphWidth - 1, thick, ink});
            strokes.push_back({x + glyphWidth - 2, base - xHeight, thick, xHeight, ink});
            break;
          case 2:  // a crossbar
            strokes.push_back({x - 1, base - xHeight, glyphWidth, thick, ink});
            break;
          case 3:  // a descender
            strokes.push_back({x + glyphWidth - 2, base - xHeight, thick, xHeight + 4, ink});
            break;
          default:  // a dot above
            strokes.push_back({x, base - xHeight - 4, thick, 2, ink});
            break;
        }
        x += glyphWidth + 1;
      }
      x += pick(4, 7);  // the space between words
    }
  }
  return strokes;
}

// Paints the strokes on white into `picture` (BGRA, sized by the caller).
inline void drawTextPage(const std::vector<TextStroke>& strokes, PixelBuffer& picture) {
  auto* pixels = reinterpret_cast<std::uint32_t*>(picture.bytes.data());
  const int stride = picture.stride / 4;
  std::fill(pixels, pixels + static_cast<std::size_t>(stride) * picture.height,
            0xff000000u | kPageRgb);
  for (const TextStroke& s : strokes) {
    for (int y = std::max(s.y, 0); y < std::min(s.y + s.height, picture.height); ++y) {
      for (int x = std::max(s.x, 0); x < std::min(s.x + s.width, picture.width); ++x) {
        pixels[static_cast<std::size_t>(y) * stride + x] = 0xff000000u | s.rgb;
      }
    }
  }
}

}  // namespace kiv::bench
