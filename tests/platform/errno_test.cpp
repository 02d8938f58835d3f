// The one errno translation of the Linux backends, and the netlink overlay
// of the packet filter on top of it.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/PacketFilter.h"
#include "platform/linux/Errno.h"
#include "platform/linux/nftables/NftPacketFilter.h"

namespace tarnwall::platform {
namespace {

struct Case {
  const char* name;
  int error;
  Result general;  // every backend
  Result netlink;  // a netlink request of the packet filter
};

const Case kCases[] = {
    {"none", 0, kSuccess, kSuccess},
    {"missing", ENOENT, kFileNotFound, kFwpNotFound},
    {"exists", EEXIST, kAlreadyExists, kFwpAlreadyExists},
    {"path part no folder", ENOTDIR, kPathNotFound, kPathNotFound},
    {"no rights", EPERM, kAccessDenied, kAccessDenied},
    {"read-only", EROFS, kAccessDenied, kAccessDenied},
    {"name too long", ENAMETOOLONG, kFilenameTooLong, kFilenameTooLong},
    {"no memory", ENOMEM, kNotEnoughMemory, kNotEnoughMemory},
    {"socket buffer", ENOBUFS, kNotEnoughMemory, kNotEnoughMemory},
    {"disk full", ENOSPC, kDiskFull, kDiskFull},
    {"no such protocol", EPROTONOSUPPORT, kNotSupported, kNotSupported},
    // No Win32 counterpart: the errno travels on, so its text is not lost.
    {"across file systems", EXDEV, kCustomerCode | EXDEV, kCustomerCode | EXDEV},
    {"loop of links", ELOOP, kCustomerCode | ELOOP, kCustomerCode | ELOOP},
};

TEST(ErrnoTranslation, EachValueHasOneCode) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ResultFromErrno(c.error), c.general) << c.name;
    EXPECT_EQ(NetlinkResultFromErrno(c.error), c.netlink) << c.name;
  }
}

TEST(ErrnoTranslation, KeptErrnoReadsAsItself) {
  EXPECT_EQ(ResultErrorCode(ResultFromErrno(EXDEV)), std::errc::cross_device_link);
  EXPECT_EQ(ResultErrorCode(ResultFromErrno(ENAMETOOLONG)), std::errc::filename_too_long);
}

// One text per code on this system, the same through ResultErrorCode: the
// Windows wording of the codes the backends return (the service manager's as
// well as the files'), the errno's own text for one kept as it is, and the
// number for any other.
TEST(ResultTexts, EachCodeHasOneTextWhereverItIsShown) {
  const struct {
    Result code;
    const char* text;
  } rows[] = {
      {kSuccess, "The operation completed successfully."},
      {kPathNotFound, "The system cannot find the path specified."},
      {kSharingViolation, "The process cannot access the file because it is being used by another process."},
      {kFilenameTooLong, "The filename or extension is too long."},
      {kCancelled, "The operation was canceled by the user."},
      {kServiceDoesNotExist, "The specified service does not exist as an installed service."},
      {kFailedServiceControllerConnect, "The service process could not connect to the service controller."},
      {kFwpAlreadyExists, "An object with that GUID or LUID already exists."},
      {kServiceSpecificError, "The service has returned a service-specific error code."},
      {kCustomerCode | EXDEV, "Invalid cross-device link"},
      {4242, "Error 4242"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ResultText(row.code), row.text) << row.code;
    EXPECT_EQ(ResultErrorCode(row.code).message(), row.text) << row.code;
  }
  EXPECT_EQ(ResultErrorCode(kNotSupported), std::errc::not_supported);
  EXPECT_NE(ResultErrorCode(kServiceDoesNotExist), std::errc::no_such_file_or_directory);
}

// The one error type keeps its operation and code up to the log line; any
// other exception reads as its message.
TEST(ResultTexts, AnErrorsLogTextKeepsTheOperationAndTheSystemsCode) {
  EXPECT_EQ(ErrorText(SystemError("Filter session not open", kFwpAlreadyExists)),
            "Filter session not open: An object with that GUID or LUID already exists. (0x80320009)");
  EXPECT_EQ(ErrorText(SystemError("x", kAccessDenied)), "x: Access is denied. (0x00000005)");
  EXPECT_EQ(ErrorText(std::runtime_error("plain")), "plain");
  EXPECT_STREQ(SystemError("Filter session not open", 5).what(), "Filter session not open");
}

}  // namespace
}  // namespace tarnwall::platform
