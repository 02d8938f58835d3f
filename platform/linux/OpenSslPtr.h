// Owners of OpenSSL objects: std::unique_ptr with the object's free function,
// e.g. OpenSslPtr<BIO, BIO_free>. Shared by the installer signature check and
// the signing tool.
#pragma once

#include <memory>

namespace tarnwall::platform {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

}  // namespace tarnwall::platform
