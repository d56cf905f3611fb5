// An owned, NUL-terminated text from platform::allocate, for the few texts the module keeps or
// reads: the settings path and a stored value. The module is built without exceptions and
// without the C++ runtime library, so running out of memory gives a null text that the caller
// checks, never a throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "memory.h"

class HeapText {
 public:
  constexpr HeapText() noexcept = default;
  HeapText(HeapText&& other) noexcept
      : text_(std::exchange(other.text_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  HeapText& operator=(HeapText&& other) noexcept {
    HeapText released(std::move(*this));
    text_ = std::exchange(other.text_, nullptr);
    length_ = std::exchange(other.length_, 0);
    return *this;
  }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  ~HeapText() { platform::release(text_); }

  // Room for `length` characters and the NUL after them, which is set; the characters
  // themselves are not. Null when memory is short.
  static HeapText with_length(std::size_t length) noexcept {
    HeapText text;
    if (length == SIZE_MAX) return text;
    text.text_ = static_cast<char*>(platform::allocate(length + 1));
    if (text.text_ != nullptr) {
      text.length_ = length;
      text.text_[length] = '\0';
    }
    return text;
  }

  // The pieces one after the other. Null when memory is short.
  static HeapText joined(std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t length = 0;
    for (std::string_view piece : pieces) {
      if (piece.size() > SIZE_MAX - 1 - length) return {};
      length += piece.size();
    }
    HeapText text = with_length(length);
    if (text.text_ == nullptr) return text;
    char* at = text.text_;
    for (std::string_view piece : pieces) {
      if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    return text;
  }

  // Shortens the text to its first `length` characters (no longer than it is).
  void truncate(std::size_t length) noexcept {
    if (text_ != nullptr && length < length_) {
      length_ = length;
      text_[length] = '\0';
    }
  }

  // Hands the text over, null or not; the caller gives it back with platform::release.
  char* release() noexcept {
    length_ = 0;
    return std::exchange(text_, nullptr);
  }

  explicit operator bool() const noexcept { return text_ != nullptr; }
  char* data() noexcept { return text_; }
  // The text; "" for a null text.
  const char* c_str() const noexcept { return text_ != nullptr ? text_ : ""; }
  std::string_view view() const noexcept { return {c_str(), length_}; }

 private:
  char* text_ = nullptr;
  std::size_t length_ = 0;
};
