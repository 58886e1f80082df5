// Checked results of hardware operations. Every read says whether it produced a value, and every
// write whether it completed; a caller that has no value has nothing it could write back.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>

namespace hw {

// Why an operation produced no value or did not complete. Callers act on the kind: a device
// that did not answer is absent, a controller that timed out or stayed busy may answer later,
// a refusal will not change by retrying.
enum class Error : uint8_t {
  kIo,            // the driver failed the request (no driver, no port access, a failed read)
  kNoAnswer,      // no device acknowledged the address or the command
  kTimeout,       // the controller did not finish within its bound
  kBusBusy,       // the controller stayed busy, or did not come back idle after a kill
  kKernelDriver,  // refused: the operating system's own driver drives this controller
  kNotSupported,  // this controller or chip cannot do it
  kLockTimeout,   // the resource's lock stayed held by another thread past its bound
  kRefused,       // the chip cannot make this value; nothing was written
};

// A few words for messages: "no answer from the device", ...
const char* ErrorText(Error error);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a result
  Result(Error error) : error_(error) {}         // NOLINT: so is an error

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  Error error() const {
    assert(!has_value());
    return error_;
  }

  const T& operator*() const& {
    assert(has_value());
    return *value_;
  }
  T& operator*() & {
    assert(has_value());
    return *value_;
  }
  T&& operator*() && {
    assert(has_value());
    return std::move(*value_);
  }
  const T* operator->() const { return &**this; }
  T* operator->() { return &**this; }
  T value_or(T fallback) const { return value_.value_or(std::move(fallback)); }

 private:
  std::optional<T> value_;
  Error error_ = Error::kIo;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : ok_(false), error_(error) {}  // NOLINT: an error is a result

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  Error error() const {
    assert(!ok_);
    return error_;
  }

 private:
  bool ok_ = true;
  Error error_ = Error::kIo;
};

using Status = Result<void>;

// The first failure of two steps that must both happen (an exit after a failed step).
inline Status FirstFailure(Status first, Status second) {
  return first ? second : first;
}

}  // namespace hw
