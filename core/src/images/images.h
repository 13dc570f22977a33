// Image-generation shapes. Plain data: nothing in the library sends an ImageRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

enum class ImageSize : uint8_t { k256x256, k512x512, k1024x1024, k1792x1024, k1024x1792 };
enum class ImageQuality : uint8_t { kStandard, kHd };
enum class ImageStyle : uint8_t { kVivid, kNatural };
enum class ImageResponseFormat : uint8_t { kUrl, kB64Json };

// "256x256", "1792x1024", ...
std::string_view display(ImageSize s);
// The variant names: "Standard"/"Hd", "Vivid"/"Natural", "Url"/"B64Json".
std::string_view variant_name(ImageQuality q);
std::string_view variant_name(ImageStyle s);
std::string_view variant_name(ImageResponseFormat f);

struct ImageRequest {
  std::string prompt;
  std::string model = "dall-e-3";
  uint32_t n = 1;
  ImageSize size = ImageSize::k1024x1024;
  ImageQuality quality = ImageQuality::kStandard;
  std::optional<ImageStyle> style;
  ImageResponseFormat response_format = ImageResponseFormat::kUrl;
  std::optional<std::string> user;
};

struct ImageData {
  std::optional<std::string> url;
  std::optional<std::string> b64_json;
  std::optional<std::string> revised_prompt;
};

struct ImageResponse {
  uint64_t created = 0;
  std::vector<ImageData> data;

  // The url of every element that has one, in order.
  std::vector<std::string> urls() const;
  // The first element's url; absent when there is no element or it has no url (later
  // elements are not consulted).
  std::optional<std::string> first_url() const;
};

}  // namespace bw
