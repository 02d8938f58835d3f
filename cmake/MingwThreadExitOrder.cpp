// Compiled into every program of the mingw-w64 build (see CMakeLists.txt).
//
// GCC's mingw-w64 target has no native thread-local storage: `thread_local`
// objects live in blocks of its emulated TLS, which a winpthreads key frees
// when a thread ends, and their destructors are run by another key of
// libstdc++. winpthreads runs key destructors in the order the keys were
// made, and the emulated TLS makes its key at the first thread-local access,
// before libstdc++ makes its own at the first registration of a destructor:
// so a thread that ends frees the objects' storage before their destructors
// run on it (GCC bug 80816), and a short-lived thread that touched a
// protected literal (the panel's statistics requests) crashes as it ends.
// Registering one empty destructor before anything touches thread-local
// storage makes libstdc++'s key first, so destructors run while their
// storage is still there. MSVC's native TLS has no such order to fix.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);

namespace {

void Nothing(void*) {}

[[gnu::constructor(101)]] void MakeThreadExitKeyFirst() {
  static int anchor;
  __cxa_thread_atexit(Nothing, &anchor, nullptr);
}

}  // namespace
