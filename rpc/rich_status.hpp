#pragma once
// The rich error detail of a refusal: the bytes of a google.rpc.Status (rpc/google_rpc.proto)
// that the service sends as the trailing metadata `grpc-status-details-bin`. Written with our
// own few lines of Protocol Buffers, since Debian packages no C++ form of these messages.

#include <string>

#include "rpc/status.hpp"

namespace korvel::rpc {

inline constexpr const char* kBadRequestType = "type.googleapis.com/google.rpc.BadRequest";
inline constexpr const char* kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

// google.rpc.Status {code, message, details}: a BadRequest with one violation (the status's
// field, and its message as the description) and, when the status carries a range, an
// ErrorInfo {reason "OUT_OF_RANGE", domain "korvel.v1", metadata field, value, min, max}.
std::string rich_status_bytes(const Status& status);

}  // namespace korvel::rpc
