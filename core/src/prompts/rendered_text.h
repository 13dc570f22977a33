// A rendered template as the pieces that make it up, so that the caller can join them once
// into a buffer of the right size (a Python str, say) instead of growing a string.
//
// Pieces are views into the template's text, into the variables' values and into text the
// render made itself (held here). Valid while the template and the variables it was rendered
// from are; movable; one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace bw {

class RenderedText {
 public:
  size_t size() const { return size_; }
  // Every byte is ASCII.
  bool ascii() const { return ascii_; }

  // Writes the size() bytes to `out`.
  void copy_to(char* out) const {
    for (const Piece& p : pieces_) {
      std::memcpy(out, p.data ? p.data : own_.data() + p.at, p.len);
      out += p.len;
    }
  }

  std::string str() const {
    std::string s(size_, '\0');
    copy_to(s.data());
    return s;
  }

  // ---- for the renderer ----

  // `s` must outlive this; `ascii` true when it is known to be ASCII (else it is checked).
  void add(std::string_view s, bool ascii) {
    if (s.empty()) return;
    pieces_.push_back({s.data(), 0, s.size()});
    note(s, ascii);
  }

  // Text of its own: append to own(), then add spans of it.
  std::string& own() { return own_; }
  void add_own(size_t at, size_t len, bool ascii) {
    if (len == 0) return;
    pieces_.push_back({nullptr, at, len});
    note(std::string_view(own_).substr(at, len), ascii);
  }

  void reserve(size_t pieces) { pieces_.reserve(pieces); }
  void clear() {
    pieces_.clear();
    own_.clear();
    size_ = 0;
    ascii_ = true;
  }

 private:
  void note(std::string_view s, bool ascii) {
    size_ += s.size();
    if (ascii_ && !ascii) ascii_ = text::is_ascii(s);
  }

  // A view (data set) or a span of own_ (data null; own_ may move while it grows).
  struct Piece {
    const char* data;
    size_t at;
    size_t len;
  };

  std::vector<Piece> pieces_;
  std::string own_;
  size_t size_ = 0;
  bool ascii_ = true;
};

}  // namespace bw
