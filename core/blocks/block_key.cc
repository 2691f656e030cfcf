/*
 * Renders a key as text, with each hash byte cast to unsigned so that 0xFF prints as 255 and not
 * -1.
 */
#include "core/blocks/block_key.h"

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor_core {

std::string BlockKey::debug() const {
  std::string bytes;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i > 0) bytes += ", ";
    bytes += fmt::format("{}", static_cast<unsigned char>(hash[i]));
  }
  return fmt::format("BlockKey {{ namespace: {}, hash: [{}] }}", debug_quote(namespace_), bytes);
}

}  // namespace kvharbor_core
