// Who the program is to the desktop: one reverse-domain identifier for the single-instance guard
// and the start-at-login entry, and the name the desktop lists.
#pragma once

namespace qv::app {

inline constexpr const char* kAppID = "app.quorvel.Quorvel";
inline constexpr const char* kAppName = "Quorvel";

}  // namespace qv::app
