// Win32-style result codes, used by every boundary on both systems so that
// product logic reads the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tarnwall::platform {

using Result = std::uint32_t;

// General.
inline constexpr Result kSuccess = 0;               // NO_ERROR
inline constexpr Result kFileNotFound = 2;          // ERROR_FILE_NOT_FOUND
inline constexpr Result kPathNotFound = 3;          // ERROR_PATH_NOT_FOUND
inline constexpr Result kAccessDenied = 5;          // ERROR_ACCESS_DENIED
inline constexpr Result kInvalidHandle = 6;         // ERROR_INVALID_HANDLE
inline constexpr Result kInvalidData = 13;          // ERROR_INVALID_DATA
inline constexpr Result kNotEnoughMemory = 8;       // ERROR_NOT_ENOUGH_MEMORY
inline constexpr Result kGenFailure = 31;           // ERROR_GEN_FAILURE
inline constexpr Result kSharingViolation = 32;     // ERROR_SHARING_VIOLATION
inline constexpr Result kNotSupported = 50;         // ERROR_NOT_SUPPORTED
inline constexpr Result kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
inline constexpr Result kDiskFull = 112;            // ERROR_DISK_FULL
inline constexpr Result kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr Result kInvalidName = 123;         // ERROR_INVALID_NAME
inline constexpr Result kInvalidLevel = 124;        // ERROR_INVALID_LEVEL
inline constexpr Result kMaxThreadsReached = 164;   // ERROR_MAX_THRDS_REACHED
inline constexpr Result kAlreadyExists = 183;       // ERROR_ALREADY_EXISTS
inline constexpr Result kFilenameTooLong = 206;     // ERROR_FILENAME_EXCED_RANGE
inline constexpr Result kFileTooLarge = 223;        // ERROR_FILE_TOO_LARGE
inline constexpr Result kCancelled = 1223;          // ERROR_CANCELLED

// The service control manager.
inline constexpr Result kInvalidServiceControl = 1052;           // ERROR_INVALID_SERVICE_CONTROL
inline constexpr Result kServiceRequestTimeout = 1053;           // ERROR_SERVICE_REQUEST_TIMEOUT
inline constexpr Result kServiceAlreadyRunning = 1056;           // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr Result kServiceIsDisabled = 1058;               // ERROR_SERVICE_DISABLED
inline constexpr Result kServiceDoesNotExist = 1060;             // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr Result kServiceCannotAcceptControl = 1061;      // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
inline constexpr Result kServiceNotActive = 1062;                // ERROR_SERVICE_NOT_ACTIVE
inline constexpr Result kFailedServiceControllerConnect = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
inline constexpr Result kProcessAborted = 1067;                  // ERROR_PROCESS_ABORTED
inline constexpr Result kServiceMarkedForDelete = 1072;          // ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr Result kServiceExists = 1073;                   // ERROR_SERVICE_EXISTS

// Win32 keeps bit 29 for codes of the application: the Linux backends report
// an errno without a Win32 counterpart as kCustomerCode | errno.
inline constexpr Result kCustomerCode = 0x20000000;

// The system's sentence for `code` in UTF-8, without a trailing line break:
// the system's message table on Windows (FormatMessageW); on Linux the
// Windows wording of the codes above, so both systems read alike, and the
// errno's own text for kCustomerCode | errno. "Error N" for a code the
// system has no words for.
std::string ResultText(Result code);

// The code as an error_code whose message() is ResultText(code) and whose
// common codes (and a kept errno) compare equal to the matching std::errc,
// so that a caller can raise it as a std::filesystem::filesystem_error.
std::error_code ResultErrorCode(Result code);

}  // namespace tarnwall::platform
