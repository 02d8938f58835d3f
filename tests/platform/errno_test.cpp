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

}  // namespace
}  // namespace tarnwall::platform
