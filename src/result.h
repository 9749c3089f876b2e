// The one error model of the installer: an operation returns its value or an
// error carrying one English message. Nothing throws across modules.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumivar {

using Error = std::string;

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(std::move(message));
}

}  // namespace lumivar
