/*
 * Shuts down a connection through a second descriptor for its socket, whichever of Watch and Cut
 * comes first. Cut leaves a flag set for good, so a socket watched later is shut down at once. One
 * mutex orders the two.
 */
#include "platform/Connection.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "platform/windows/Handle.h"

namespace tarnwall::platform {

namespace {

using UniqueSocket = windows::UniqueNumber<SOCKET, INVALID_SOCKET, &::closesocket>;

}  // namespace

struct ConnectionCutter::State {
  std::mutex mutex;
  UniqueSocket watched;  // a descriptor of our own for the same socket
  bool cut = false;
};

ConnectionCutter::ConnectionCutter() : state(std::make_unique<State>()) {}

ConnectionCutter::~ConnectionCutter() = default;

void ConnectionCutter::Watch(std::uintptr_t socket) noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->watched.reset();
  WSAPROTOCOL_INFOW info{};
  // Both descriptors share one underlying socket, so a shutdown through ours ends the caller's
  // traffic too, yet ours stays valid after the caller closes its own.
  if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) == 0) {
    state->watched.reset(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0));
  }
  if (state->cut && state->watched) (void)shutdown(state->watched.get(), SD_BOTH);
}

void ConnectionCutter::Cut() noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->cut = true;
  if (state->watched) (void)shutdown(state->watched.get(), SD_BOTH);
}

}  // namespace tarnwall::platform
