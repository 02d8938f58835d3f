#include "platform/Connection.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>

namespace tarnwall::platform {

struct ConnectionCutter::State {
  std::mutex mutex;
  SOCKET watched = INVALID_SOCKET;  // a descriptor of our own for the same socket
  bool cut = false;
};

ConnectionCutter::ConnectionCutter() : state(std::make_unique<State>()) {}

ConnectionCutter::~ConnectionCutter() {
  if (state->watched != INVALID_SOCKET) (void)closesocket(state->watched);
}

void ConnectionCutter::Watch(std::uintptr_t socket) noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->watched != INVALID_SOCKET) (void)closesocket(state->watched);
  state->watched = INVALID_SOCKET;
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) == 0) {
    state->watched = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  }
  if (state->cut && state->watched != INVALID_SOCKET) (void)shutdown(state->watched, SD_BOTH);
}

void ConnectionCutter::Cut() noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->cut = true;
  if (state->watched != INVALID_SOCKET) (void)shutdown(state->watched, SD_BOTH);
}

}  // namespace tarnwall::platform
