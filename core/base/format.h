// Text forms shared by log records and error texts: the debug form of a
// string, byte sizes in binary units, lossy UTF-8, and fmt glue for types
// that carry their own display and debug forms.
//
// Thread-safety: stateless functions, safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kvharbor_core {

// A text in double quotes, with a backslash before an embedded double quote
// or backslash, and control characters (U+0000 to U+001F, U+007F to U+009F)
// written as escapes (\n, \r, \t, \0, otherwise \u{hex}). This is the form
// error payloads take in debug texts.
std::string debug_quote(std::string_view text);

// 30 GiB is written "30.0 GiB", 1536 bytes "1.5 KiB", 512 bytes "512 B".
std::string human_bytes(std::uint64_t bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// A type with a display form: the text users see ("{}").
template <typename T>
concept HasDisplay = requires(const T& value) {
  { value.display() } -> std::convertible_to<std::string>;
};

// A type with a debug form: the text log records show ("{:?}").
template <typename T>
concept HasDebug = requires(const T& value) {
  { value.debug() } -> std::convertible_to<std::string>;
};

// Wraps a value so that formatting it writes its debug form:
// fmt::format("error={}", Debug(err)).
template <HasDebug T>
struct Debug {
  explicit Debug(const T& v) : value(v) {}
  const T& value;
};

}  // namespace kvharbor_core

template <kvharbor_core::HasDisplay T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view, char>::format(value.display(), ctx);
  }
};

template <typename T>
struct fmt::formatter<kvharbor_core::Debug<T>, char> : fmt::formatter<std::string_view, char> {
  auto format(const kvharbor_core::Debug<T>& wrapped, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view, char>::format(wrapped.value.debug(), ctx);
  }
};
