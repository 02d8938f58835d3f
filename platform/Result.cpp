// The result codes as std::error_code: one category for both systems, whose
// texts come from the system (ResultText) and whose conditions are the
// portable meanings of the codes.
#include "platform/Result.h"

namespace tarnwall::platform {

namespace {

class ResultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int value) const override { return ResultText(static_cast<Result>(value)); }

  // The codes a caller compares with std::errc; an errno kept as it is
  // means what that errno means.
  std::error_condition default_error_condition(int value) const noexcept override {
    const auto code = static_cast<Result>(value);
    if (code & kCustomerCode) {
      return std::generic_category().default_error_condition(static_cast<int>(code & ~kCustomerCode));
    }
    switch (code) {
      case kFileNotFound:
      case kPathNotFound: return std::errc::no_such_file_or_directory;
      case kAccessDenied: return std::errc::permission_denied;
      case kSharingViolation: return std::errc::device_or_resource_busy;
      case kDiskFull: return std::errc::no_space_on_device;
      case kAlreadyExists: return std::errc::file_exists;
      case kInvalidParameter: return std::errc::invalid_argument;
      case kFilenameTooLong: return std::errc::filename_too_long;
      case kNotEnoughMemory: return std::errc::not_enough_memory;
      case kNotSupported: return std::errc::not_supported;
      default: return {value, *this};
    }
  }
};

}  // namespace

std::error_code ResultErrorCode(Result code) {
  static const ResultCategory category;
  return {static_cast<int>(code), category};
}

std::string ErrorText(const std::exception& error) {
  const auto* system = dynamic_cast<const SystemError*>(&error);
  if (system == nullptr) return error.what();
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string code = "0x00000000";
  for (std::size_t i = 9, value = system->Code(); value != 0; --i, value >>= 4) code[i] = kDigits[value & 0xF];
  return std::string(error.what()) + ": " + ResultText(system->Code()) + " (" + code + ")";
}

}  // namespace tarnwall::platform
