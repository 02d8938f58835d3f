#include "platform/Desktop.h"

#include <cstdlib>
#include <string>

namespace tarnwall::platform {

namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool DisplayAvailable() { return Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM"); }

std::string ResultText(Result code) {
  // The Windows wording of the same codes, so both systems read alike.
  switch (code) {
    case kSuccess: return "The operation completed successfully.";
    case kFileNotFound: return "The system cannot find the file specified.";
    case kAccessDenied: return "Access is denied.";
    case kInvalidHandle: return "The handle is invalid.";
    case kCallNotImplemented: return "This function is not supported on this system.";
    case kCancelled: return "The operation was canceled by the user.";
    case kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kServiceAlreadyRunning: return "An instance of the service is already running.";
    case kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case kServiceNotActive: return "The service has not been started.";
    case kFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kProcessAborted: return "The process terminated unexpectedly.";
    default: return "Error " + std::to_string(code);
  }
}

}  // namespace tarnwall::platform
