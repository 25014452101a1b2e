// Separable Lanczos-3 resampling.
//
// Each output sample at index i has its centre at (i + 0.5) / scale in source coordinates
// (pixel centres at j + 0.5). When shrinking, the kernel is stretched by 1 / scale, so its
// support grows from 3 to 3 / scale source pixels and it low-passes as it decimates. Taps
// that fall outside the image are dropped and the remaining weights renormalised to sum 1,
// which keeps edges from darkening and keeps a constant image constant.
//
// Colour is filtered premultiplied by alpha and divided back at the end: otherwise the
// (arbitrary) colour of fully transparent pixels would bleed into visible neighbours.
// Samples are floats in 0..255 throughout, so nothing is rounded between the two passes.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image {

namespace {

constexpr double kLobes = 3.0;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The taps of one axis: output sample i reads source samples start[i] .. start[i] +
// count[i] - 1 with weights weights[offset[i] ...].
struct Taps {
  std::vector<int> start, count;
  std::vector<size_t> offset;
  std::vector<float> weights;
};

Taps computeTaps(int srcSize, int dstSize) {
  const double scale = static_cast<double>(dstSize) / srcSize;
  const double stretch = std::max(1.0, 1.0 / scale);
  const double support = kLobes * stretch;
  Taps t;
  t.start.resize(dstSize);
  t.count.resize(dstSize);
  t.offset.resize(dstSize);
  std::vector<double> w;
  for (int i = 0; i < dstSize; ++i) {
    const double center = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
    const int hi = std::min(srcSize, static_cast<int>(std::floor(center + support + 0.5)));
    w.clear();
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      const double v = lanczos3((j + 0.5 - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    t.start[i] = lo;
    t.offset[i] = t.weights.size();
    if (w.empty() || std::fabs(sum) < 1e-12) {
      // Cannot happen for Lanczos-3 (the nearest tap always has weight near 1), but never
      // divide by zero: fall back to the nearest source sample.
      t.start[i] = std::clamp(static_cast<int>(center), 0, srcSize - 1);
      t.count[i] = 1;
      t.weights.push_back(1.0f);
      continue;
    }
    t.count[i] = static_cast<int>(w.size());
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return t;
}

uint8_t quantise(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// Resamples the canvas of canvasW x canvasH that is fully transparent except for layer at
// (left, top). Transparent samples are exact zeros, so the taps that reach them only ever
// add +0 or -0 to a sum that is never -0: skipping them leaves every sum bit for bit the
// same, and only the layer's own rows and columns are ever stored or read.
Image resizeOnCanvas(const Image& layer, int canvasW, int canvasH, int left, int top, int width,
                     int height) {
  const int layerW = layer.width, layerH = layer.height;
  const size_t layerRow = static_cast<size_t>(layerW) * 4;

  // Pass 1, along the width: the layer's rows -> width x layerH premultiplied floats.
  std::vector<float> mid(static_cast<size_t>(width) * layerH * 4);
  {
    const Taps taps = computeTaps(canvasW, width);
    std::vector<float> row(layerRow);
    for (int y = 0; y < layerH; ++y) {
      const uint8_t* in = &layer.pixels[y * layerRow];
      for (int x = 0; x < layerW; ++x) {
        const float a = in[x * 4 + 3];
        row[x * 4] = in[x * 4] * a / 255.0f;
        row[x * 4 + 1] = in[x * 4 + 1] * a / 255.0f;
        row[x * 4 + 2] = in[x * 4 + 2] * a / 255.0f;
        row[x * 4 + 3] = a;
      }
      float* out = &mid[static_cast<size_t>(y) * width * 4];
      for (int x = 0; x < width; ++x) {
        float acc[4] = {0, 0, 0, 0};
        const int first = std::max(taps.start[x], left);
        const int last = std::min(taps.start[x] + taps.count[x], left + layerW);
        const float* w = &taps.weights[taps.offset[x]];
        for (int j = first; j < last; ++j) {
          const float* s = &row[static_cast<size_t>(j - left) * 4];
          const float wk = w[j - taps.start[x]];
          for (int c = 0; c < 4; ++c) acc[c] += wk * s[c];
        }
        std::copy(acc, acc + 4, out + x * 4);
      }
    }
  }

  // Pass 2, along the height, then back to straight 8-bit samples.
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 4);
  const Taps taps = computeTaps(canvasH, height);
  const size_t midRow = static_cast<size_t>(width) * 4;
  std::vector<float> acc(midRow);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &taps.weights[taps.offset[y]];
    const int first = std::max(taps.start[y], top);
    const int last = std::min(taps.start[y] + taps.count[y], top + layerH);
    for (int j = first; j < last; ++j) {
      const float* s = &mid[static_cast<size_t>(j - top) * midRow];
      const float wk = w[j - taps.start[y]];
      for (size_t i = 0; i < midRow; ++i) acc[i] += wk * s[i];
    }
    uint8_t* o = &out.pixels[y * midRow];
    for (int x = 0; x < width; ++x) {
      const float a = std::clamp(acc[x * 4 + 3], 0.0f, 255.0f);
      o[x * 4 + 3] = quantise(a);
      if (a < 1e-3f) {
        o[x * 4] = o[x * 4 + 1] = o[x * 4 + 2] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) o[x * 4 + c] = quantise(acc[x * 4 + c] * 255.0f / a);
    }
  }
  return out;
}

}  // namespace

Image Resize(const Image& img, int width, int height) {
  return resizeOnCanvas(img, img.width, img.height, 0, 0, width, height);
}

namespace internal {

Image ResizeLayered(const Layered& l, int width, int height) {
  return resizeOnCanvas(l.layer, l.canvasWidth, l.canvasHeight, l.left, l.top, width, height);
}

}  // namespace internal

Size FitWithin(int width, int height, int box) {
  if (width <= box && height <= box) return {width, height};
  const double ratio = static_cast<double>(width) / height;
  Size s;
  if (ratio > 1) {
    s.width = box;
    s.height = static_cast<int>(box / ratio);
  } else {
    s.height = box;
    s.width = static_cast<int>(box * ratio);
  }
  s.width = std::max(s.width, 1);
  s.height = std::max(s.height, 1);
  return s;
}

}  // namespace tallowmarch::image
