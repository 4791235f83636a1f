// What a build carries for updating itself: its version, the trusted feed keys and the built-in
// update sources. The values come from the CMake settings QV_VERSION, QV_UPDATE_KEYS and
// QV_UPDATE_SOURCES and live in one small generated source that each executable links
// (qv_update_build_info in cmake/update_build_info.cmake), never in configuration or environment.
#pragma once

#include <span>
#include <string_view>

namespace qv::update::build {

// The program's version, e.g. "0.6.0".
std::string_view version();
// Trusted Ed25519 public keys, each 64 hexadecimal digits. Empty: this build cannot update.
std::span<const std::string_view> keys();
// The built-in update sources, comma-separated; empty when the build names none.
std::string_view sources();
// Whether this build was made for a distribution package, whose package manager updates it.
bool packaged();

}  // namespace qv::update::build
