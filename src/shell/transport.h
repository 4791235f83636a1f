// What the two bridge transports share: a message from a page, and the way its answer goes back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qv::shell {

using Reply = std::function<void(std::string message)>;
// Called for every message a page sends (a call or the page's "ready"); `reply` may be kept and
// called later from any thread.
using OnMessage = std::function<void(std::string_view message, Reply reply)>;

}  // namespace qv::shell
