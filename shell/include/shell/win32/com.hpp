// COM references for Windows files: Com<I> holds one counted reference
// (AddRef/Release through shell/handle.hpp's SharedRef).
#pragma once

#include "shell/handle.hpp"

namespace shell::win32 {

template <class I>
struct ComTraits {
  using type = I;
  static void ref(I* p) { p->AddRef(); }
  static void unref(I* p) { p->Release(); }
};
template <class I>
using Com = SharedRef<ComTraits<I>>;

// The interface `I` of `object`, or an empty reference.
template <class I, class From>
Com<I> query(From* object) {
  Com<I> out;
  if (object) (void)object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out.put()));
  return out;
}

}  // namespace shell::win32
