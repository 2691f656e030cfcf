/*
 * Turns an I/O failure into text, building system messages on demand.
 */
#include "core/base/io_error.h"

#include "core/base/os_error.h"

namespace kvharbor_core {

std::string IoError::display() const { return kind_ == Kind::kOs ? os_error_text(code_) : text_; }

}  // namespace kvharbor_core
