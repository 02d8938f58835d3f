#include "FakeServiceManager.h"

namespace tarnwall::test {
namespace {

class FakeHandle final : public platform::ServiceHandle {
 public:
  FakeHandle(std::shared_ptr<FakeServiceManager::State> state, std::u16string name)
      : state(std::move(state)), name(std::move(name)) {
    // The parameter of the same name has been moved from and is null here, hence this->.
    std::lock_guard lock(this->state->mutex);
    ++this->state->openHandles;
  }
  ~FakeHandle() override {
    // The lock ends with the destructor body, before the members go, so the mutex still exists
    // when it is unlocked even if this handle held the last reference to the State.
    std::lock_guard lock(state->mutex);
    --state->openHandles;
  }
  std::shared_ptr<FakeServiceManager::State> state;
  std::u16string name;  // empty for the manager
};

// The cast is unchecked: the handle must be one that this double made.
FakeHandle& AsFake(platform::ServiceHandle& handle) { return static_cast<FakeHandle&>(handle); }

}  // namespace

// A name that is not in the map yet becomes an installed service.
void FakeServiceManager::State::SetState(const std::u16string& name, std::uint32_t value) {
  std::lock_guard lock(mutex);
  services[name] = value;
}

int FakeServiceManager::State::Queries() {
  std::lock_guard lock(mutex);
  return queries;
}

std::vector<std::uint32_t> FakeServiceManager::State::ManagerAccess() {
  std::lock_guard lock(mutex);
  return managerAccess;
}

int FakeServiceManager::State::OpenHandles() {
  std::lock_guard lock(mutex);
  return openHandles;
}

FakeServiceManager::FakeServiceManager(std::shared_ptr<State> state) : state(std::move(state)) {}

// The inner block releases the mutex before the handle is made, because the handle's constructor
// locks it again. Refused attempts are recorded too.
std::unique_ptr<platform::ServiceHandle> FakeServiceManager::OpenManager(std::uint32_t access,
                                                                         platform::Result& error) {
  {
    std::lock_guard lock(state->mutex);
    state->managerAccess.push_back(access);
    if (state->openManagerError != platform::kSuccess) {
      error = state->openManagerError;
      return nullptr;
    }
  }
  error = platform::kSuccess;
  return std::make_unique<FakeHandle>(state, std::u16string());
}

std::unique_ptr<platform::ServiceHandle> FakeServiceManager::OpenService(platform::ServiceHandle&,
                                                                         const std::u16string& name,
                                                                         std::uint32_t access,
                                                                         platform::Result& error) {
  {
    std::lock_guard lock(state->mutex);
    state->serviceOpens.emplace_back(name, access);
    // Existence is checked before access, so a missing service gives kServiceDoesNotExist even
    // when controlAccessError is set.
    if (state->services.count(name) == 0) {
      error = platform::kServiceDoesNotExist;
      return nullptr;
    }
    // An exact comparison: query access combined with another right counts as control access.
    if (access != platform::kServiceQueryStatus && state->controlAccessError != platform::kSuccess) {
      error = state->controlAccessError;
      return nullptr;
    }
  }
  error = platform::kSuccess;
  return std::make_unique<FakeHandle>(state, name);
}

platform::Result FakeServiceManager::QueryStatus(platform::ServiceHandle& service, platform::ServiceStatus& status) {
  std::lock_guard lock(state->mutex);
  ++state->queries;
  status = platform::ServiceStatus{};
  status.serviceType = platform::kServiceWin32OwnProcess;
  status.currentState = state->services[AsFake(service).name];
  status.win32ExitCode = state->win32ExitCode;
  status.serviceSpecificExitCode = state->serviceSpecificExitCode;
  return platform::kSuccess;
}

platform::Result FakeServiceManager::Start(platform::ServiceHandle& service) {
  std::lock_guard lock(state->mutex);
  ++state->starts;
  // The attempt is already counted, so starts includes refused ones.
  if (state->actionError != platform::kSuccess) return state->actionError;
  // The move is immediate. To show a service that is slow to start, set stateAfterStart to a
  // pending state and call SetState later.
  state->services[AsFake(service).name] = state->stateAfterStart;
  return platform::kSuccess;
}

platform::Result FakeServiceManager::Control(platform::ServiceHandle& service, std::uint32_t control,
                                             platform::ServiceStatus& status) {
  std::lock_guard lock(state->mutex);
  if (control == platform::kServiceControlStop) {
    ++state->stops;
    if (state->actionError != platform::kSuccess) return state->actionError;
    state->services[AsFake(service).name] = state->stateAfterStop;
  }
  status = platform::ServiceStatus{};
  status.currentState = state->services[AsFake(service).name];
  status.win32ExitCode = state->win32ExitCode;
  status.serviceSpecificExitCode = state->serviceSpecificExitCode;
  return platform::kSuccess;
}

platform::Result FakeServiceManager::Create(platform::ServiceHandle&, const std::u16string& name,
                                            const std::filesystem::path&) {
  std::lock_guard lock(state->mutex);
  if (state->services.count(name) != 0) return platform::kServiceExists;
  state->services[name] = platform::kServiceStopped;
  return platform::kSuccess;
}

platform::Result FakeServiceManager::Delete(platform::ServiceHandle& service) {
  std::lock_guard lock(state->mutex);
  // The service is gone at once, even while handles to it are open, and erasing an absent name
  // still succeeds.
  state->services.erase(AsFake(service).name);
  return platform::kSuccess;
}

}  // namespace tarnwall::test
