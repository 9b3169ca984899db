// A picture's format by its first bytes: one rule for the program (which
// fetches covers) and the shell's image reader (which decodes them).
#pragma once

#include <optional>
#include <span>

namespace shell {

enum class ImageFormat { png, jpeg, gif, webp, svg };

// The format the bytes start as, whatever a server said they were; none for
// anything else (an error page, a script). Looks at the start only: a
// picture named here may still be refused by the reader.
std::optional<ImageFormat> image_format(std::span<const unsigned char> bytes);

}  // namespace shell
