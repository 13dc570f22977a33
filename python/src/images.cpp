// The image-generation value classes. Nothing here sends a request; ImageResponse and
// ImageData cannot be built from Python.
#include "images/images.h"
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

// ---- enumerations ----

PyObject* make_size_type() {
  // The repr wraps bw::display(s) in parentheses, giving ImageSize(<display text>). The three
  // enums below instead use the form Name::<variant_name>.
  return Define<ImageSize>("ImageSize", "Image size options.")
      .value<ImageSize::k256x256>("size_256x256()\n--\n\n256x256 pixels.")
      .value<ImageSize::k512x512>("size_512x512()\n--\n\n512x512 pixels.")
      .value<ImageSize::k1024x1024>("size_1024x1024()\n--\n\n1024x1024 pixels (default).")
      .value<ImageSize::k1792x1024>(
          "size_1792x1024()\n--\n\n1792x1024 pixels (landscape, DALL-E 3 only).")
      .value<ImageSize::k1024x1792>(
          "size_1024x1792()\n--\n\n1024x1792 pixels (portrait, DALL-E 3 only).")
      .repr<[](ImageSize s) { return "ImageSize(" + std::string(bw::display(s)) + ")"; }>()
      .make();
}

PyObject* make_quality_type() {
  // The repr has the form ImageQuality::<variant_name>, not the parenthesised form used by
  // ImageSize.
  return Define<ImageQuality>("ImageQuality", "Image quality options.")
      .value<ImageQuality::kStandard>("standard()\n--\n\nStandard quality (default).")
      .value<ImageQuality::kHd>("hd()\n--\n\nHD quality: finer detail.")
      .repr<[](ImageQuality q) { return "ImageQuality::" + std::string(variant_name(q)); }>()
      .make();
}

PyObject* make_style_type() {
  // The two values map to ImageStyle::kVivid and kNatural; the repr uses variant_name, as
  // ImageQuality does.
  return Define<ImageStyle>("ImageStyle", "Image style options.")
      .value<ImageStyle::kVivid>("vivid()\n--\n\nVivid style: hyper-real and dramatic.")
      .value<ImageStyle::kNatural>("natural()\n--\n\nNatural style: less hyper-real.")
      .repr<[](ImageStyle s) { return "ImageStyle::" + std::string(variant_name(s)); }>()
      .make();
}

PyObject* make_format_type() {
  using F = ImageResponseFormat;
  // F only shortens the type name in the lines below.
  return Define<F>("ImageResponseFormat", "Image response format.")
      .value<F::kUrl>("url()\n--\n\nReturn image URLs (default).")
      .value<F::kB64Json>("b64_json()\n--\n\nReturn base64-encoded image data.")
      .repr<[](F f) { return "ImageResponseFormat::" + std::string(variant_name(f)); }>()
      .make();
}

// ---- ImageRequest ----

// The builders answer a changed copy; the receiver stays as it was.
template <auto Field, class V>
ImageRequest with(const ImageRequest& r, V v) {
  // Field is a pointer to a member of ImageRequest, and V is the argument type the binding
  // converts to. For example, with_n(4) copies the request and sets n to 4 on the copy.
  ImageRequest copy = r;
  // When V is a const reference (the enum builders), std::move cannot move from it, so the value
  // is copied in.
  copy.*Field = std::move(v);
  return copy;
}

PyObject* make_request_type() {
  using R = ImageRequest;
  // Only the prompt is set at construction. Every other field keeps the value ImageRequest gets by
  // default until a builder changes it.
  return Define<R>("ImageRequest", "ImageRequest(prompt)\n--\n\nImage request builder.")
      .init<[](std::string prompt) {
        // `r` starts from ImageRequest's defaults. The prompt is the only field filled from the
        // argument.
        R r;
        r.prompt = std::move(prompt);
        return r;
      }>()
      .method<&with<&R::model, std::string>>("with_model($self, model)\n--\n\nSet the model.")
      .method<&with<&R::n, uint32_t>>(
          "with_n($self, n)\n--\n\nSet the number of images to generate.")
      .method<&with<&R::size, const ImageSize&>>(
          "with_size($self, size)\n--\n\nSet the image size.")
      .method<&with<&R::quality, const ImageQuality&>>(
          "with_quality($self, quality)\n--\n\nSet the quality.")
      .method<&with<&R::style, const ImageStyle&>>(
          "with_style($self, style)\n--\n\nSet the style.")
      .method<&with<&R::response_format, const ImageResponseFormat&>>(
          "with_response_format($self, format)\n--\n\nSet the response format.")
      .method<&with<&R::user, std::string>>(
          "with_user($self, user)\n--\n\nSet the user identifier.")
      .prop<&R::prompt>("prompt", "Get the prompt.")
      .repr<[](const R& r) { return "ImageRequest(prompt='" + r.prompt + "')"; }>()
      .make();
}

// ---- ImageData and ImageResponse ----

std::string data_repr(const ImageData& d) {
  // Only the presence of `url` is tested. Any ImageData without a url, including one with neither
  // field, is shown as the b64_json form, and neither value is printed.
  return d.url ? "ImageData(url=...)" : "ImageData(b64_json=...)";
}

PyObject* make_data_type() {
  // Each property exposes one optional field; an absent one presumably reads as None, like the
  // optional description in hitl.
  return Define<ImageData>("ImageData", "Single image data from a response.")
      .prop<&ImageData::url>("url", "Get the image URL.")
      .prop<&ImageData::b64_json>("b64_json", "Get the base64-encoded image data.")
      .prop<&ImageData::revised_prompt>("revised_prompt", "Get the revised prompt.")
      .repr<&data_repr>()
      .make();
}

std::string response_repr(const ImageResponse& r) {
  // `created` is printed as the number std::to_string gives, and `images` is the count of entries
  // in `data`, not their content.
  return "ImageResponse(created=" + std::to_string(r.created) +
         ", images=" + std::to_string(r.data.size()) + ")";
}

PyObject* make_response_type() {
  using R = const ImageResponse&;
  // urls() and first_url() come straight from ImageResponse, so which entries count as having a
  // URL is decided there.
  return Define<ImageResponse>("ImageResponse", "Image generation response.")
      .method<[](R r) { return r.urls(); }>("urls($self)\n--\n\nGet all image URLs.")
      .method<[](R r) { return r.first_url(); }>(
          "first_url($self)\n--\n\nGet the first image URL if available.")
      .prop<&ImageResponse::created>("created", "Get the creation timestamp.")
      .prop<&ImageResponse::data>("data", "Get the image data list.")
      .repr<&response_repr>()
      .make();
}

// Each Registrar pairs the Python name with the factory that builds that type.
Registrar reg_size("ImageSize", make_size_type);
Registrar reg_quality("ImageQuality", make_quality_type);
Registrar reg_style("ImageStyle", make_style_type);
Registrar reg_format("ImageResponseFormat", make_format_type);
Registrar reg_request("ImageRequest", make_request_type);
Registrar reg_data("ImageData", make_data_type);
Registrar reg_response("ImageResponse", make_response_type);

}  // namespace
}  // namespace bw::py
