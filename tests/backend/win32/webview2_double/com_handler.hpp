// A COM event or completion handler from a lambda, for the ring's tests:
// handler<ICoreWebView2NavigationStartingEventHandler>([](auto* sender, auto* args) { ... }).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <utility>

#include "WebView2.h"
#include "shell/win32/com.hpp"

namespace lumora_ring {

template <class I, class M>
class HandlerImpl;

// The SDK's header gives mingw's __uuidof no IIDs here (the backend's own
// shim does), and the double only ever calls Invoke: these handlers answer
// IUnknown alone.
template <class I>
struct UnknownOnly : I {
  static bool implements(REFIID) { return false; }
};

template <class I, class... A>
class HandlerImpl<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> : public shell::win32::ComObject<UnknownOnly<I>> {
 public:
  explicit HandlerImpl(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

 private:
  std::function<HRESULT(A...)> fn_;
};

// Owning COM pointer.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~Com() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A new handler with one reference, owned by the returned pointer.
template <class I, class F>
Com<I> handler(F fn) {
  Com<I> out;
  out.p = new HandlerImpl<I, decltype(&I::Invoke)>(std::move(fn));
  return out;
}

}  // namespace lumora_ring
