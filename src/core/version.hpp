// The program's version: the one place that holds it.
//
// MAJOR.MINOR.PATCH: MAJOR rises for incompatible changes (a database schema
// older versions cannot read), MINOR for backward-compatible features, PATCH
// for backward-compatible fixes.
#pragma once

namespace wagbury::core {

inline constexpr const char* APP_VERSION = "2.0.8";

}  // namespace wagbury::core
