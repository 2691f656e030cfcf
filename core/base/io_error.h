// IoError: the failure of an I/O operation, either an operating-system
// error number or a kind of our own with its text. Displayed as users know
// I/O errors: "No such file or directory (os error 2)" or the text.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

namespace kvharbor_core {

class IoError {
 public:
  enum class Kind { kOs, kInvalidInput, kBrokenPipe, kOther };

  static IoError os(int code) { return IoError(Kind::kOs, code, {}); }
  static IoError invalid_input(std::string text) {
    return IoError(Kind::kInvalidInput, 0, std::move(text));
  }
  static IoError broken_pipe(std::string text) {
    return IoError(Kind::kBrokenPipe, 0, std::move(text));
  }
  static IoError other(std::string text) { return IoError(Kind::kOther, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  // The operating-system error number; 0 unless kind() is kOs.
  int code() const { return code_; }

  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

}  // namespace kvharbor_core
