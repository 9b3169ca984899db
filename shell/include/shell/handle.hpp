// One RAII pattern for every native handle: file descriptors, GObjects, COM
// pointers, HANDLEs. A handle is one alias over one of the two
// owners below (CloseWith / RefWith name its functions); nothing frees a
// handle by hand.
#pragma once

#include <utility>

namespace shell {

// Sole owner of a handle. Traits: `using type`, `static type invalid()`,
// `static void close(type)`.
template <class Traits>
class UniqueHandle {
 public:
  using type = typename Traits::type;
  UniqueHandle() = default;
  explicit UniqueHandle(type h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  type get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::invalid(); }
  type release() { return std::exchange(h_, Traits::invalid()); }
  // For out-parameters: closes what is held and hands the slot to fill.
  type* put() {
    reset();
    return &h_;
  }
  void reset(type h = Traits::invalid()) {
    if (h_ != Traits::invalid()) Traits::close(h_);
    h_ = h;
  }

 private:
  type h_ = Traits::invalid();
};

// Traits of a handle freed by one function: `UniqueHandle<CloseWith<int, &::close, -1>>`.
template <class T, auto Close, T Invalid = T{}>
struct CloseWith {
  using type = T;
  static constexpr T invalid() { return Invalid; }
  static void close(T h) { (void)Close(h); }
};

// One counted reference to a shared object. Traits: `using type` (the pointee),
// `static void ref(type*)`, `static void unref(type*)`.
template <class Traits>
class SharedRef {
 public:
  using type = typename Traits::type;
  SharedRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return, a COM out-pointer).
  static SharedRef adopt(type* p) { return SharedRef(p); }
  // Adds a reference of its own.
  static SharedRef share(type* p) {
    if (p) Traits::ref(p);
    return SharedRef(p);
  }
  SharedRef(const SharedRef& o) : p_(o.p_) {
    if (p_) Traits::ref(p_);
  }
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedRef() {
    if (p_) Traits::unref(p_);
  }
  type* get() const { return p_; }
  type* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: drops what is held and hands the slot to fill.
  type** put() {
    *this = SharedRef();
    return &p_;
  }
  type* release() { return std::exchange(p_, nullptr); }

 private:
  explicit SharedRef(type* p) : p_(p) {}
  type* p_ = nullptr;
};

// Traits of an object counted by two functions: `SharedRef<RefWith<GBytes, &g_bytes_ref, &g_bytes_unref>>`.
template <class T, auto Ref, auto Unref>
struct RefWith {
  using type = T;
  static void ref(T* p) { (void)Ref(p); }
  static void unref(T* p) { Unref(p); }
};

}  // namespace shell
