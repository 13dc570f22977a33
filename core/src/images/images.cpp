/*
 * Gives the image enums their text forms and pulls urls out of a response. Each variant_name maps
 * one named value and returns the other name for any different value.
 */
#include "images/images.h"

namespace bw {

std::string_view display(ImageSize s) {
  switch (s) {
    case ImageSize::k256x256: return "256x256";
    case ImageSize::k512x512: return "512x512";
    case ImageSize::k1024x1024: return "1024x1024";
    case ImageSize::k1792x1024: return "1792x1024";
    case ImageSize::k1024x1792: return "1024x1792";
  }
  // Reached only for a value outside the named sizes, which gives an empty view.
  return "";
}

std::string_view variant_name(ImageQuality q) {
  return q == ImageQuality::kHd ? "Hd" : "Standard";
}

std::string_view variant_name(ImageStyle s) {
  return s == ImageStyle::kNatural ? "Natural" : "Vivid";
}

std::string_view variant_name(ImageResponseFormat f) {
  return f == ImageResponseFormat::kB64Json ? "B64Json" : "Url";
}

std::vector<std::string> ImageResponse::urls() const {
  std::vector<std::string> out;
  for (const auto& d : data) {
    // Elements without a url, such as ones that carry only b64_json, are skipped rather than
    // leaving a gap.
    if (d.url) out.push_back(*d.url);
  }
  return out;
}

std::optional<std::string> ImageResponse::first_url() const {
  if (data.empty()) return std::nullopt;
  return data.front().url;
}

}  // namespace bw
