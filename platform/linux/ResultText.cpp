#include <string>
#include <system_error>

#include "platform/PacketFilter.h"
#include "platform/Result.h"

namespace tarnwall::platform {

std::string ResultText(Result code) {
  // An errno without a Win32 counterpart keeps its own text.
  if (code & kCustomerCode) return std::generic_category().message(static_cast<int>(code & ~kCustomerCode));
  // The Windows wording of the codes the backends return, so both systems
  // read alike.
  switch (code) {
    case kSuccess: return "The operation completed successfully.";
    case kFileNotFound: return "The system cannot find the file specified.";
    case kPathNotFound: return "The system cannot find the path specified.";
    case kAccessDenied: return "Access is denied.";
    case kInvalidHandle: return "The handle is invalid.";
    case kNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case kNotSupported: return "The request is not supported.";
    case kInvalidParameter: return "The parameter is incorrect.";
    case kDiskFull: return "There is not enough space on the disk.";
    case kCallNotImplemented: return "This function is not supported on this system.";
    case kAlreadyExists: return "Cannot create a file when that file already exists.";
    case kFilenameTooLong: return "The filename or extension is too long.";
    case kBadFileType: return "The file type being saved or retrieved has been blocked.";
    case kFileTooLarge: return "The file size exceeds the limit allowed and cannot be saved.";
    case kCancelled: return "The operation was canceled by the user.";
    case kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kServiceAlreadyRunning: return "An instance of the service is already running.";
    case kServiceIsDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case kServiceNotActive: return "The service has not been started.";
    case kFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kServiceSpecificError: return "The service has returned a service-specific error code.";
    case kProcessAborted: return "The process terminated unexpectedly.";
    // The filtering platform's codes, which the nftables backend returns.
    case kFwpFilterNotFound: return "The filter does not exist.";
    case kFwpLayerNotFound: return "The layer does not exist.";
    case kFwpProviderNotFound: return "The provider does not exist.";
    case kFwpSublayerNotFound: return "The sublayer does not exist.";
    case kFwpNotFound: return "The object does not exist.";
    case kFwpAlreadyExists: return "An object with that GUID or LUID already exists.";
    case kFwpNoTxnInProgress: return "The call must be made from within an explicit transaction.";
    case kFwpTxnInProgress: return "The call is not allowed from within an explicit transaction.";
    case kFwpSessionAborted: return "The session has been terminated.";
    default: return "Error " + std::to_string(code);
  }
}

}  // namespace tarnwall::platform
