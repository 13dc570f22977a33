// The image-generation value classes. Nothing here sends a request; ImageResponse and
// ImageData cannot be built from Python.
#include "images/images.h"
#include "kit/args.h"
#include "kit/class.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using SizeClass = Class<ImageSize>;
using QualityClass = Class<ImageQuality>;
using StyleClass = Class<ImageStyle>;
using FormatClass = Class<ImageResponseFormat>;
using RequestClass = Class<ImageRequest>;
using DataClass = Class<ImageData>;
using ResponseClass = Class<ImageResponse>;

constexpr int kStatic = METH_NOARGS | METH_STATIC;

template <class E, E V>
PyObject* make_value(PyObject*, PyObject*) {
  return guard([] { return Class<E>::create(V); });
}

PyObject* opt_str(const std::optional<std::string>& s) { return s ? str(*s).release() : none(); }

// ---- enumerations ----

PyObject* size_repr(PyObject* self) {
  return guard([&] {
    return str("ImageSize(" + std::string(display(SizeClass::get(self))) + ")").release();
  });
}
PyObject* quality_repr(PyObject* self) {
  return guard([&] {
    return str("ImageQuality::" + std::string(variant_name(QualityClass::get(self)))).release();
  });
}
PyObject* style_repr(PyObject* self) {
  return guard([&] {
    return str("ImageStyle::" + std::string(variant_name(StyleClass::get(self)))).release();
  });
}
PyObject* format_repr(PyObject* self) {
  return guard([&] {
    return str("ImageResponseFormat::" + std::string(variant_name(FormatClass::get(self))))
        .release();
  });
}

PyMethodDef g_size_methods[] = {
    {"size_256x256", make_value<ImageSize, ImageSize::k256x256>, kStatic,
     "size_256x256()\n--\n\n256x256 pixels."},
    {"size_512x512", make_value<ImageSize, ImageSize::k512x512>, kStatic,
     "size_512x512()\n--\n\n512x512 pixels."},
    {"size_1024x1024", make_value<ImageSize, ImageSize::k1024x1024>, kStatic,
     "size_1024x1024()\n--\n\n1024x1024 pixels (default)."},
    {"size_1792x1024", make_value<ImageSize, ImageSize::k1792x1024>, kStatic,
     "size_1792x1024()\n--\n\n1792x1024 pixels (landscape, DALL-E 3 only)."},
    {"size_1024x1792", make_value<ImageSize, ImageSize::k1024x1792>, kStatic,
     "size_1024x1792()\n--\n\n1024x1792 pixels (portrait, DALL-E 3 only)."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_quality_methods[] = {
    {"standard", make_value<ImageQuality, ImageQuality::kStandard>, kStatic,
     "standard()\n--\n\nStandard quality (default)."},
    {"hd", make_value<ImageQuality, ImageQuality::kHd>, kStatic,
     "hd()\n--\n\nHD quality: finer detail."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_style_methods[] = {
    {"vivid", make_value<ImageStyle, ImageStyle::kVivid>, kStatic,
     "vivid()\n--\n\nVivid style: hyper-real and dramatic."},
    {"natural", make_value<ImageStyle, ImageStyle::kNatural>, kStatic,
     "natural()\n--\n\nNatural style: less hyper-real."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef g_format_methods[] = {
    {"url", make_value<ImageResponseFormat, ImageResponseFormat::kUrl>, kStatic,
     "url()\n--\n\nReturn image URLs (default)."},
    {"b64_json", make_value<ImageResponseFormat, ImageResponseFormat::kB64Json>, kStatic,
     "b64_json()\n--\n\nReturn base64-encoded image data."},
    {nullptr, nullptr, 0, nullptr}};

// ---- ImageRequest ----

PyObject* request_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"ImageRequest", {"prompt"}};
    std::array<PyObject*, 1> a;
    ImageRequest r;
    if (!sig.parse_new(args, kwargs, a) || !to_str(a[0], "prompt", &r.prompt)) return nullptr;
    return RequestClass::create_in(tp, std::move(r));
  });
}

// Builder methods: convert the one argument, then return a modified copy.
template <class Conv>
PyObject* with_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                     const Sig<1>& sig, Conv apply) {
  return guard([&]() -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    ImageRequest copy = RequestClass::get(self);
    if (!apply(a[0], copy)) return nullptr;
    return RequestClass::create(std::move(copy));
  });
}

template <class E>
bool set_enum(PyObject* o, const char* arg, E* field) {
  E* v;
  if (!Class<E>::convert(o, arg, &v)) return false;
  *field = *v;
  return true;
}

PyObject* request_with_model(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Sig<1> sig{"with_model", {"model"}};
  return with_field(self, args, n, kw, sig,
                    [](PyObject* o, ImageRequest& r) { return to_str(o, "model", &r.model); });
}
PyObject* request_with_n(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Sig<1> sig{"with_n", {"n"}};
  return with_field(self, args, n, kw, sig,
                    [](PyObject* o, ImageRequest& r) { return to_int<uint32_t>(o, "n", &r.n); });
}
PyObject* request_with_size(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Sig<1> sig{"with_size", {"size"}};
  return with_field(self, args, n, kw, sig,
                    [](PyObject* o, ImageRequest& r) { return set_enum(o, "size", &r.size); });
}
PyObject* request_with_quality(PyObject* self, PyObject* const* args, Py_ssize_t n,
                               PyObject* kw) {
  static const Sig<1> sig{"with_quality", {"quality"}};
  return with_field(self, args, n, kw, sig, [](PyObject* o, ImageRequest& r) {
    return set_enum(o, "quality", &r.quality);
  });
}
PyObject* request_with_style(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Sig<1> sig{"with_style", {"style"}};
  return with_field(self, args, n, kw, sig, [](PyObject* o, ImageRequest& r) {
    ImageStyle s;
    if (!set_enum(o, "style", &s)) return false;
    r.style = s;
    return true;
  });
}
PyObject* request_with_response_format(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                       PyObject* kw) {
  static const Sig<1> sig{"with_response_format", {"format"}};
  return with_field(self, args, n, kw, sig, [](PyObject* o, ImageRequest& r) {
    return set_enum(o, "format", &r.response_format);
  });
}
PyObject* request_with_user(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Sig<1> sig{"with_user", {"user"}};
  return with_field(self, args, n, kw, sig, [](PyObject* o, ImageRequest& r) {
    std::string u;
    if (!to_str(o, "user", &u)) return false;
    r.user = std::move(u);
    return true;
  });
}

PyObject* request_prompt(PyObject* self, void*) {
  return guard([&] { return str(RequestClass::get(self).prompt).release(); });
}
PyObject* request_repr(PyObject* self) {
  return guard(
      [&] { return str("ImageRequest(prompt='" + RequestClass::get(self).prompt + "')").release(); });
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_request_methods[] = {
    {"with_model", fastcall(request_with_model), kMethod,
     "with_model($self, model)\n--\n\nSet the model."},
    {"with_n", fastcall(request_with_n), kMethod,
     "with_n($self, n)\n--\n\nSet the number of images to generate."},
    {"with_size", fastcall(request_with_size), kMethod,
     "with_size($self, size)\n--\n\nSet the image size."},
    {"with_quality", fastcall(request_with_quality), kMethod,
     "with_quality($self, quality)\n--\n\nSet the quality."},
    {"with_style", fastcall(request_with_style), kMethod,
     "with_style($self, style)\n--\n\nSet the style."},
    {"with_response_format", fastcall(request_with_response_format), kMethod,
     "with_response_format($self, format)\n--\n\nSet the response format."},
    {"with_user", fastcall(request_with_user), kMethod,
     "with_user($self, user)\n--\n\nSet the user identifier."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_request_getset[] = {
    {"prompt", request_prompt, nullptr, "Get the prompt.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- ImageData ----

PyObject* data_url(PyObject* self, void*) {
  return guard([&] { return opt_str(DataClass::get(self).url); });
}
PyObject* data_b64_json(PyObject* self, void*) {
  return guard([&] { return opt_str(DataClass::get(self).b64_json); });
}
PyObject* data_revised_prompt(PyObject* self, void*) {
  return guard([&] { return opt_str(DataClass::get(self).revised_prompt); });
}
PyObject* data_repr(PyObject* self) {
  return guard([&] {
    return str(DataClass::get(self).url ? "ImageData(url=...)" : "ImageData(b64_json=...)")
        .release();
  });
}

PyGetSetDef g_data_getset[] = {
    {"url", data_url, nullptr, "Get the image URL.", nullptr},
    {"b64_json", data_b64_json, nullptr, "Get the base64-encoded image data.", nullptr},
    {"revised_prompt", data_revised_prompt, nullptr, "Get the revised prompt.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- ImageResponse ----

PyObject* response_created(PyObject* self, void*) {
  return guard([&] { return PyLong_FromUnsignedLongLong(ResponseClass::get(self).created); });
}
PyObject* response_data(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& data = ResponseClass::get(self).data;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(data.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < data.size(); ++i) {
      PyObject* d = DataClass::create(data[i]);
      if (!d) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
  });
}
PyObject* response_urls(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    auto urls = ResponseClass::get(self).urls();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(urls.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < urls.size(); ++i) {
      PyObject* u = str(urls[i]).release();
      if (!u) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), u);
    }
    return list.release();
  });
}
PyObject* response_first_url(PyObject* self, PyObject*) {
  return guard([&] { return opt_str(ResponseClass::get(self).first_url()); });
}
PyObject* response_repr(PyObject* self) {
  return guard([&] {
    const auto& r = ResponseClass::get(self);
    return str("ImageResponse(created=" + std::to_string(r.created) +
               ", images=" + std::to_string(r.data.size()) + ")")
        .release();
  });
}

PyMethodDef g_response_methods[] = {
    {"urls", response_urls, METH_NOARGS, "urls($self)\n--\n\nGet all image URLs."},
    {"first_url", response_first_url, METH_NOARGS,
     "first_url($self)\n--\n\nGet the first image URL if available."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_response_getset[] = {
    {"created", response_created, nullptr, "Get the creation timestamp.", nullptr},
    {"data", response_data, nullptr, "Get the image data list.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

Registrar reg_size("ImageSize", [] {
  return SizeClass::make({.name = "brasswick.ImageSize",
                          .doc = "Image size options.",
                          .methods = g_size_methods,
                          .repr = size_repr});
});
Registrar reg_quality("ImageQuality", [] {
  return QualityClass::make({.name = "brasswick.ImageQuality",
                             .doc = "Image quality options.",
                             .methods = g_quality_methods,
                             .repr = quality_repr});
});
Registrar reg_style("ImageStyle", [] {
  return StyleClass::make({.name = "brasswick.ImageStyle",
                           .doc = "Image style options.",
                           .methods = g_style_methods,
                           .repr = style_repr});
});
Registrar reg_format("ImageResponseFormat", [] {
  return FormatClass::make({.name = "brasswick.ImageResponseFormat",
                            .doc = "Image response format.",
                            .methods = g_format_methods,
                            .repr = format_repr});
});
Registrar reg_request("ImageRequest", [] {
  return RequestClass::make({.name = "brasswick.ImageRequest",
                             .doc = "ImageRequest(prompt)\n--\n\nImage request builder.",
                             .methods = g_request_methods,
                             .getset = g_request_getset,
                             .tp_new = request_new,
                             .repr = request_repr});
});
Registrar reg_data("ImageData", [] {
  return DataClass::make({.name = "brasswick.ImageData",
                          .doc = "Single image data from a response.",
                          .getset = g_data_getset,
                          .repr = data_repr});
});
Registrar reg_response("ImageResponse", [] {
  return ResponseClass::make({.name = "brasswick.ImageResponse",
                              .doc = "Image generation response.",
                              .methods = g_response_methods,
                              .getset = g_response_getset,
                              .repr = response_repr});
});

}  // namespace
}  // namespace bw::py
