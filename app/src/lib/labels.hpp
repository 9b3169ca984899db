// The program's two windows, by label: grants, window events and every
// lookup name them with these.
#pragma once

namespace lumora {

inline constexpr const char* main_label = "main";
inline constexpr const char* mini_label = "mini";

}  // namespace lumora
