// The bridge's dispatcher: maps "Service.Operation" to a typed handler. A call arrives as one
// JSON message from a page, runs on one of a bounded set of worker threads with its own Context,
// and its answer goes back as one JSON message. Calls beyond the workers wait in arrival order.
// Call arguments are never logged: they may hold passwords.
//
//   {"id":1,"service":"AppService","method":"Info","args":[]}
//   → {"id":1,"ok":true,"result":{…}}   or   {"id":1,"ok":false,"error":"text"}
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace qv::app {

class Dispatcher {
 public:
  using Handler = std::function<Result<json::Json>(const Context& ctx, const json::Json& args)>;
  using Reply = std::function<void(std::string message)>;

  // Every call's context is a child of `parent`.
  explicit Dispatcher(const Context& parent = Context::background());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers an operation by its full name, "Service.Operation".
  void add(std::string name, Handler h);

  // Registers `fn` with its parameters decoded from the argument array. `fn` may take a
  // `const Context&` first; the remaining parameters are read from the arguments in order.
  // It may return void, a value, Result<void> or Result<T>.
  template <class... Args, class F>
  void bind(std::string name, F fn);

  // Runs one operation on the calling thread (tests and the transports' reply path use it).
  Result<json::Json> call(const Context& ctx, const std::string& name, const json::Json& args) const;

  // Takes one message from a page. A call runs on a worker thread and its answer reaches `reply`
  // from that thread; a message that is not a call is answered at once when it has an id.
  void handle(std::string_view message, Reply reply);

  // Cancels every call in progress and waits for the workers; calls still waiting are answered
  // that the application is shutting down. No call starts afterwards.
  void stop();

  // At most this many calls run at once: a page seldom has more than a few in flight, and a
  // burst must not start a thread for each.
  static constexpr size_t kMaxWorkers = 32;

  // Every registered "Service.Operation".
  std::vector<std::string> names() const;

 private:
  struct Job {
    Context ctx;
    json::Json id;
    std::string name;
    json::Json args;
    Reply reply;
  };
  void work();

  std::map<std::string, Handler> handlers_;
  Context root_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  std::vector<std::jthread> workers_;
};

namespace detail {

template <class T>
struct ResultTraits {
  using Value = T;
  static constexpr bool isResult = false;
};
template <class T>
struct ResultTraits<Result<T>> {
  using Value = T;
  static constexpr bool isResult = true;
};

template <class T>
Result<json::Json> encodeValue(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, json::Json>) {
    return std::forward<T>(v);
  } else {
    return json::encode(v);
  }
}

template <class R>
Result<json::Json> encodeResult(R&& r) {
  using Traits = ResultTraits<std::decay_t<R>>;
  if constexpr (Traits::isResult) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<typename Traits::Value>) {
      return json::Json(nullptr);
    } else {
      return encodeValue(std::move(*r));
    }
  } else {
    return encodeValue(std::forward<R>(r));
  }
}

Error argumentCountError(const std::string& name, size_t want, size_t got);
Error argumentsNotListError(const std::string& name);

template <class... Args, size_t... I>
Result<std::tuple<Args...>> decodeArgs(const std::string& name, const json::Json& args,
                                       std::index_sequence<I...>) {
  if (!args.is_array()) return fail(argumentsNotListError(name));
  if (args.size() != sizeof...(Args)) return fail(argumentCountError(name, sizeof...(Args), args.size()));
  std::tuple<Args...> out{};
  Result<void> status;
  ((status = status ? json::decode(args[I], std::get<I>(out), "argument " + std::to_string(I + 1)) : status),
   ...);
  if (!status) return fail(Error(name + ": " + status.error().text()));
  return out;
}

}  // namespace detail

template <class... Args, class F>
void Dispatcher::bind(std::string name, F fn) {
  add(name, [name, fn = std::move(fn)](const Context& ctx, const json::Json& args) -> Result<json::Json> {
    auto decoded = detail::decodeArgs<Args...>(name, args, std::index_sequence_for<Args...>{});
    if (!decoded) return fail(decoded.error());
    return std::apply(
        [&](auto&&... a) -> Result<json::Json> {
          if constexpr (std::is_invocable_v<F, const Context&, Args...>) {
            using R = std::invoke_result_t<F, const Context&, Args...>;
            if constexpr (std::is_void_v<R>) {
              fn(ctx, std::move(a)...);
              return json::Json(nullptr);
            } else {
              return detail::encodeResult(fn(ctx, std::move(a)...));
            }
          } else {
            using R = std::invoke_result_t<F, Args...>;
            if constexpr (std::is_void_v<R>) {
              fn(std::move(a)...);
              return json::Json(nullptr);
            } else {
              return detail::encodeResult(fn(std::move(a)...));
            }
          }
        },
        std::move(*decoded));
  });
}

}  // namespace qv::app
