/*
 * Parses a page's message, queues it as a job and lets a worker run the named handler and send the
 * answer. The queue, the worker list, the idle count and the closed flag are shared under mu_.
 * Handlers and replies run without that lock, so a slow one does not hold up new messages. The
 * handler map has no lock of its own, so registration must be finished before the first message
 * arrives.
 */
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

Dispatcher::~Dispatcher() { stop(); }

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
  // Without an id the page could not match an answer to its call, so a missing or null id drops
  // the message and nothing runs.
  if (id.is_null()) return;
  auto service = msg.find("service");
  auto method = msg.find("method");
  if (service == msg.end() || method == msg.end() || !service->is_string() || !method->is_string()) {
    reply(json::dump(answer(id, fail(i18n::Errorf("bridge.malformed")))));
    return;
  }
  std::string name = service->get<std::string>() + "." + method->get<std::string>();
  json::Json args = msg.contains("args") ? msg["args"] : json::Json::array();

  Reply refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // The reply is only moved out here and is called once the lock is released, because it is
      // the caller's code and may take time.
      refused = std::move(reply);
    } else {
      queue_.push_back(Job{root_.withCancel(), id, std::move(name), std::move(args), std::move(reply)});
      // A thread is added when waiting jobs outnumber idle workers: with two idle, the third
      // waiting job starts one. A woken worker still counts as idle until it retakes the lock, so
      // testing idle_ for zero would miss that case.
      if (queue_.size() > idle_ && workers_.size() < kMaxWorkers) workers_.emplace_back([this] { work(); });
      wake_.notify_one();
    }
  }
  if (refused) refused(json::dump(answer(id, fail(i18n::Errorf("bridge.shuttingDown")))));
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    // Tested before the queue is touched, so no waiting job is taken after closing; stop() answers
    // those itself.
    if (closed_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Result<json::Json> r = call(job.ctx, job.name, job.args);
    job.reply(json::dump(answer(job.id, r)));
    job.ctx.cancel();
    lock.lock();
  }
}

void Dispatcher::stop() {
  std::vector<std::jthread> workers;
  std::deque<Job> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taking both lists out lets the joins below run without the lock, which a worker needs before
    // it can see closed_ and return. A later stop(), such as the destructor's, finds both lists
    // empty.
    workers.swap(workers_);
    waiting.swap(queue_);
  }
  root_.cancel();
  wake_.notify_all();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  for (auto& job : waiting) job.reply(json::dump(answer(job.id, fail(i18n::Errorf("bridge.shuttingDown")))));
}

}  // namespace qv::app
