// COM for Windows files: Com<I> holds one counted reference (AddRef/Release
// through shell/handle.hpp's SharedRef); ComObject<I...> is the IUnknown of
// an object we implement.
#pragma once

#include <windows.h>
// after windows.h
#include <objbase.h>

#include <atomic>
#include <concepts>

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

// Whether a listed interface answers `riid`: its own IID, or, for a class
// that stands for a chain of interfaces, its static `implements(riid)`.
template <class I>
bool com_answers(REFIID riid) {
  if constexpr (requires(REFIID r) {
                  { I::implements(r) } -> std::convertible_to<bool>;
                })
    return I::implements(riid);
  else
    return IsEqualIID(riid, __uuidof(I));
}

// IUnknown for an object implementing `Interfaces`: one thread-safe count,
// starting at one (the maker's reference); the last Release deletes it.
template <class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || com_answers<First>(riid))
      *out = static_cast<First*>(this);
    else
      (void)((com_answers<Rest>(riid) && (*out = static_cast<Rest*>(this), true)) || ...);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace shell::win32
