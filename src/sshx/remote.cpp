/*
 * Runs commands on a server through a Client and builds the helpers around that. Run and Stream
 * both open a channel with exec, register a cancel hook that kills it, read the output and only
 * then wait for the status. Run gathers capped output in memory, while Stream hands it to a
 * consumer and feeds input to the same channel from a second thread. In both, a context that is
 * done outranks whatever the command or the consumer reported. InstallPublicKey is built on Run.
 */
#include "sshx/remote.h"

#include <condition_variable>
#include <mutex>

#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::sshx {
namespace {

// Shows a consumer the channel's reads and nothing else of it. The channel is borrowed: Stream
// owns it and keeps it open for as long as the reader exists.
class ChannelReader final : public OutputReader {
 public:
  explicit ChannelReader(Channel& ch) : ch_(ch) {}
  Result<size_t> read(char* buf, size_t n) override { return ch_.read(buf, n); }

 private:
  Channel& ch_;
};

}  // namespace

// A shell takes everything between single quotes literally except the quote itself, so each quote
// closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'. Empty text gives
// '', which still counts as an argument.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

Result<std::string> Run(const Context& ctx, Client& client, const std::string& command, RunCaps caps) {
  if (ctx.done()) return fail(*ctx.err());
  auto ch = client.exec(ctx, command, ErrCap{.bytes = caps.err, .stops = true});
  if (!ch) return fail(ch.error());
  (*ch)->closeInput();
  // The hook holds a raw pointer, so it has to be released before ch is destroyed.
  auto stop = ctx.onCancel([c = ch->get()] { c->kill(); });
  std::string out;
  bool tooMuch = false;
  char buf[32 * 1024];
  for (;;) {
    // One byte past the cap tells a full cap from too much.
    auto n = (*ch)->read(buf, std::min(sizeof buf, caps.out + 1 - out.size()));
    // A failed read ends the loop just like the end of output; the wait below supplies the reason.
    if (!n || *n == 0) break;
    out.append(buf, *n);
    // With a cap of 4096 and 4000 bytes held, the read above asks for at most 97. Leaving here
    // keeps that subtraction from reaching zero or wrapping.
    if (out.size() > caps.out) {
      tooMuch = true;
      (*ch)->kill();
      break;
    }
  }
  auto waited = (*ch)->wait();
  stop = Context::Registration{};
  // Cancelling and the cap both kill the command, so their errors come before the exit error that
  // the kill itself may cause.
  if (ctx.done()) return fail(*ctx.err());
  if (tooMuch) return fail(i18n::Errorf("ssh.outputTooLarge", {static_cast<int64_t>(caps.out / 1024)}));
  if (!waited) {
    if (as<ExitError>(waited.error()) == nullptr) return fail(waited.error());
    std::string text = unicode::trimSpace((*ch)->stderrText());
    if (text.empty()) text = waited.error().text();
    return fail(Error::withPayload(std::move(text), CommandOutput{std::move(out)}));
  }
  return out;
}

StreamOutcome Stream(const Context& ctx, Client& client, const std::string& command, InputReader input,
                     const Consumer& consumer, const StreamOptions& opts) {
  StreamOutcome res{.stderrText = "", .result = ok()};
  if (ctx.done()) {
    res.result = fail(*ctx.err());
    return res;
  }
  auto opened = client.exec(ctx, command, ErrCap{.bytes = kStderrCap, .stops = false});
  if (!opened) {
    res.result = fail(opened.error());
    return res;
  }
  Channel& ch = **opened;
  if (opts.stallLimit) ch.setStallLimit(*opts.stallLimit);
  auto stop = ctx.onCancel([&ch] { ch.kill(); });

  // Input goes in from a thread of its own, so the consumer can read output meanwhile.
  std::optional<Error> inputErr;
  // Declared after inputErr and the channel, both of which the thread uses, so it is joined before
  // they go.
  std::jthread feeder;
  if (input) {
    feeder = std::jthread([&] {
      char buf[64 * 1024];
      for (;;) {
        auto n = input(buf, sizeof buf);
        if (!n) {
          // Written without a lock: Stream reads it only after joining this thread.
          inputErr = n.error();
          ch.kill();
          return;
        }
        if (*n == 0) break;
        if (!ch.write(ctx, std::string_view(buf, *n))) return;  // the command is gone
      }
      ch.closeInput();
    });
  } else {
    ch.closeInput();
  }

  ChannelReader reader(ch);
  Result<void> consumed = consumer(reader);
  if (!consumed) {
    ch.kill();
  } else {
    ch.drain();
  }
  Result<void> waited = ch.wait();
  if (feeder.joinable()) feeder.join();
  stop = Context::Registration{};
  res.stderrText = ch.stderrText();
  if (ctx.done()) {
    res.result = fail(*ctx.err());
  } else if (!consumed) {
    // Output that stopped short because the connection died is the connection's failure: the
    // reader can see the end of the output before the channel learns why it ended.
    res.result = !waited && is(waited.error(), ErrConnectionLost) ? waited : consumed;
  } else if (inputErr) {
    res.result = fail(*inputErr);
  } else {
    res.result = waited;
  }
  return res;
}

int ExitStatus(const Error& err) {
  const ExitError* e = as<ExitError>(err);
  return e != nullptr ? e->status : -1;
}

// The ticker's raw pointer relies on client_ being declared before ticker_, so the client is set
// first and released last.
KeepAlive::KeepAlive(std::shared_ptr<Client> client, std::chrono::milliseconds interval)
    : client_(std::move(client)), ticker_(interval, [c = client_.get()] { c->sendKeepAlive(); }) {
  // Probes that nobody acknowledges for three intervals end the connection.
  client_->setUnansweredLimit(3 * interval);
}

void KeepAlive::stop() {
  if (ticker_.stop()) client_->setUnansweredLimit(std::chrono::milliseconds(0));
}

KeepAlive::~KeepAlive() { stop(); }

Result<void> InstallPublicKey(const Context& ctx, Client& client, const std::string& keyLine) {
  const std::string key = unicode::trimSpace(keyLine);
  // The key goes between single quotes in the command below, so a quote would end the string early
  // and a line break would add a second line to authorized_keys.
  if (key.empty() || key.find_first_of("'\n\r") != std::string::npos) {
    return fail(i18n::Errorf("key.invalidPublic"));
  }
  // "-e" keeps a key line from ever being read as an option of grep.
  const std::string cmd =
      "umask 077; mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && chmod 700 ~/.ssh && "
      "chmod 600 ~/.ssh/authorized_keys && (grep -qxF -e '" + key + "' ~/.ssh/authorized_keys || "
      "printf '%s\\n' '" + key + "' >> ~/.ssh/authorized_keys)";
  // grep compares whole lines as plain text and printf runs only when it finds none, so installing
  // a key again adds nothing.
  auto r = Run(ctx, client, cmd, RunCaps{.out = 4096, .err = 4096});
  if (!r) return fail(r.error());
  return ok();
}

std::vector<AuthMethod> PasswordAuth(const std::string& password) {
  return {AuthMethod{.kind = AuthMethod::Kind::Password, .key = nullptr, .password = password},
          AuthMethod{.kind = AuthMethod::Kind::KeyboardInteractive, .key = nullptr, .password = password}};
}

}  // namespace qv::sshx
