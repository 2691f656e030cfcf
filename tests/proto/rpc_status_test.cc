// The failure texts and the service/business split of call failures.
#include "proto/rpc_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using kvharbor::rpc::RpcStatus;

struct CodeCase {
  int code;
  const char* description;
  bool service;
};

// Codes 0 to 16 in order. The flag is true for 1, 4, 10, 13 and 14; the others, 0 and 2 among
// them, do not count as service failures.
const CodeCase kCodes[] = {
    {0, "The operation completed successfully", false},
    {1, "The operation was cancelled", true},
    {2, "Unknown error", false},
    {3, "Client specified an invalid argument", false},
    {4, "Deadline expired before operation could complete", true},
    {5, "Some requested entity was not found", false},
    {6, "Some entity that we attempted to create already exists", false},
    {7, "The caller does not have permission to execute the specified operation", false},
    {8, "Some resource has been exhausted", false},
    {9, "The system is not in a state required for the operation's execution", false},
    {10, "The operation was aborted", true},
    {11, "Operation was attempted past the valid range", false},
    {12, "Operation is not implemented or not supported", false},
    {13, "Internal error", true},
    {14, "The service is currently unavailable", true},
    {15, "Unrecoverable data loss or corruption", false},
    {16, "The request does not have valid authentication credentials", false},
};

// An empty message leaves the message part out altogether, so display() ends right after the
// quoted description.
TEST(RpcStatus, EveryCodeHasItsDescriptionAndClass) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.code);
    const RpcStatus status(c.code, "");
    EXPECT_EQ(status.display(), fmt::format("code: '{}'", c.description));
    EXPECT_EQ(status.is_service_failure(), c.service);
  }
}

// 17 and 100 lie above the table and -1 below it. All three must read back as code 2, and so take
// that row's class as well.
TEST(RpcStatus, CodesOutsideTheTableAreUnknown) {
  for (int code : {17, 100, -1}) {
    const RpcStatus status(code, "x");
    EXPECT_EQ(status.code(), 2);
    EXPECT_FALSE(status.is_service_failure());
  }
}

TEST(RpcStatus, MessageIsQuotedWithEscapes) {
  EXPECT_EQ(RpcStatus(5, "no \"x\" \\ here\n").display(),
            "code: 'Some requested entity was not found', message: \"no \\\"x\\\" \\\\ here\\n\"");
  // The length 5 covers "bad " and the byte 0xff. That byte cannot occur in UTF-8, so the text
  // carries U+FFFD in its place, which is ef bf bd.
  EXPECT_EQ(RpcStatus(13, std::string("bad \xff", 5)).display(),
            "code: 'Internal error', message: \"bad \xef\xbf\xbd\"");
  // debug() prints the code's short name where display() prints its description.
  EXPECT_EQ(RpcStatus(14, "down").debug(), "RpcStatus { code: Unavailable, message: \"down\" }");
}

}  // namespace
