#include "app/dispatcher.h"

#include "i18n/catalog.h"

namespace qv::app {

namespace detail {

Error argumentCountError(const std::string& name, size_t want, size_t got) {
  return i18n::Errorf(want == 1 ? "bridge.argCountOne" : "bridge.argCount", {name, want, got});
}

Error argumentsNotListError(const std::string& name) { return i18n::Errorf("bridge.argsNotList", {name}); }

}  // namespace detail

namespace {

json::Json answer(const json::Json& id, const Result<json::Json>& r) {
  json::Json out = json::Json::object();
  out["id"] = id;
  out["ok"] = r.has_value();
  if (r) {
    out["result"] = *r;
  } else {
    out["error"] = r.error().text();
  }
  return out;
}

}  // namespace

Dispatcher::Dispatcher(const Context& parent) : root_(parent.withCancel()) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::add(std::string name, Handler h) { handlers_[std::move(name)] = std::move(h); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : handlers_) out.push_back(k);
  return out;
}

Result<json::Json> Dispatcher::call(const Context& ctx, const std::string& name, const json::Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail(i18n::Errorf("bridge.unknownOperation", {name}));
  try {
    return it->second(ctx, args);
  } catch (const std::exception& e) {
    // A library exception must not end the process: the call fails with its text.
    return fail(Error(name + ": " + e.what()));
  }
}

void Dispatcher::handle(std::string_view message, Reply reply) {
  auto parsed = json::parse(message);
  if (!parsed) {
    // A message nested too deeply is refused; its id, when it can be read, gets the answer.
    if (!is(parsed.error(), json::ErrTooDeep)) return;
    auto shallow = json::parsePruned(message);
    if (!shallow || !shallow->is_object()) return;
    auto id = shallow->find("id");
    if (id != shallow->end() && !id->is_null()) reply(json::dump(answer(*id, fail(i18n::Errorf("bridge.tooDeep")))));
    return;
  }
  if (!parsed->is_object()) return;  // not ours: nothing to answer
  const json::Json& msg = *parsed;
  const json::Json id = msg.contains("id") ? msg["id"] : json::Json(nullptr);
  if (id.is_null()) return;
  auto service = msg.find("service");
  auto method = msg.find("method");
  if (service == msg.end() || method == msg.end() || !service->is_string() || !method->is_string()) {
    reply(json::dump(answer(id, fail(i18n::Errorf("bridge.malformed")))));
    return;
  }
  std::string name = service->get<std::string>() + "." + method->get<std::string>();
  json::Json args = msg.contains("args") ? msg["args"] : json::Json::array();

  std::lock_guard lock(mu_);
  reap();
  if (closed_) {
    reply(json::dump(answer(id, fail(i18n::Errorf("bridge.shuttingDown")))));
    return;
  }
  Call& slot = calls_.emplace_back();
  Context ctx = root_.withCancel();
  slot.thread = std::jthread([this, &slot, ctx, id, name = std::move(name), args = std::move(args),
                              reply = std::move(reply)] {
    Result<json::Json> r = call(ctx, name, args);
    reply(json::dump(answer(id, r)));
    ctx.cancel();
    std::lock_guard lock(mu_);
    slot.finished = true;
  });
}

void Dispatcher::reap() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->finished) {
      it->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

void Dispatcher::shutdown() {
  std::list<Call> calls;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    calls.swap(calls_);
  }
  root_.cancel();
  for (auto& c : calls) {
    if (c.thread.joinable()) c.thread.join();
  }
}

}  // namespace qv::app
