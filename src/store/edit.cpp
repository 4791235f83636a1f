// Validation and editing of the records in the document.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "core/random.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "store/store.h"

namespace qv::store {
namespace {

using i18n::Errorf;

std::string trim(std::string_view s) { return unicode::trimSpace(s); }

bool isAbsPath(const std::string& p) { return !p.empty() && std::filesystem::path(p).is_absolute(); }

// Index of the record with `id` in a list that may be null.
template <class T>
T* findByID(std::optional<std::vector<T>>& list, const std::string& id) {
  // The result points into the vector itself, so it holds only until the list grows or shrinks.
  // Callers use it under mu_ and copy the record out.
  if (!list) return nullptr;
  for (auto& r : *list) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

template <class T>
const T* findByID(const std::optional<std::vector<T>>& list, const std::string& id) {
  // The cast only borrows the search above, which changes nothing, and the result is const again.
  return findByID(const_cast<std::optional<std::vector<T>>&>(list), id);
}

template <class T>
bool eraseByID(std::optional<std::vector<T>>& list, const std::string& id) {
  if (!list) return false;
  // False means that nothing had this id; the Delete methods turn that into their "not found"
  // errors.
  return std::erase_if(*list, [&](const T& r) { return r.ID == id; }) > 0;
}

template <class T>
std::vector<T> sortedByName(const std::optional<std::vector<T>>& list) {
  std::vector<T> out = list.value_or(std::vector<T>{});
  // Names are compared in lower case, and names that are equal that way keep their order in the
  // document.
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) {
    return unicode::toLower(a.Name) < unicode::toLower(b.Name);
  });
  return out;
}

// An underscore is not a delimiter, so it survives at either end of a folder name.
bool isFolderDelimiter(char32_t c) { return c == U'.' || c == U'-' || unicode::isSpace(c); }

std::vector<char32_t> trimFolderDelimiters(std::vector<char32_t> cps) {
  // "..-a.b-" becomes "a.b": only the ends are cut. A name made of delimiters alone comes out
  // empty, because the second loop stops at b.
  size_t b = 0, e = cps.size();
  while (b < e && isFolderDelimiter(cps[b])) ++b;
  while (e > b && isFolderDelimiter(cps[e - 1])) --e;
  return {cps.begin() + static_cast<ptrdiff_t>(b), cps.begin() + static_cast<ptrdiff_t>(e)};
}

std::string uniqueFolder(const std::optional<std::vector<Project>>& projects,
                         const std::string& folder) {
  std::vector<std::string> taken;
  for (const auto& p : projects.value_or(std::vector<Project>{})) {
    taken.push_back(unicode::toLower(p.Folder));
  }
  // Compared in lower case, because "Shop" and "shop" are one folder on the usual Windows and
  // macOS file systems.
  auto isFree = [&](const std::string& f) {
    return std::find(taken.begin(), taken.end(), unicode::toLower(f)) == taken.end();
  };
  if (isFree(folder)) return folder;
  // With "shop" and "Shop-2" taken, a new "shop" becomes "shop-3". The list of taken names is
  // finite, so the loop finds a free number.
  for (int n = 2;; ++n) {
    std::string candidate = folder + "-" + std::to_string(n);
    if (isFree(candidate)) return candidate;
  }
}

// The name reaches the dump tool's command line, where a leading "-" would read as an option.
bool validDBName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.starts_with("-")) return false;
  // ASCII letters, digits and three signs only, which leaves out spaces, quotes and slashes. A "-"
  // is fine anywhere but at the front.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '-';
  });
}

// The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would be negative there
// and count as control characters.
bool asciiControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool digits(std::string_view s) {
  // Empty text, signs and spaces are refused, so what passes can go to std::stoi once its length
  // is limited too.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// An S3 endpoint as restic is given it: "https://" or "http://" (typed in any letter case, then
// lower-cased; "https://" when none was typed) and host[:port] alone. restic puts the bucket and
// prefix after it, so a path, query, fragment or user name would end up somewhere else than
// where the user looks; a user name would also be a secret in the configuration file.
Result<std::string> s3Endpoint(std::string_view in) {
  std::string scheme = "https://";
  std::string_view rest = in;
  auto lower = [](std::string_view v) {
    std::string out(v);
    std::ranges::transform(out, out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
  };
  // "https://" alone has lost its slashes to the trimming: no address was typed.
  if (const std::string all = lower(in); all == "https:" || all == "http:") return fail(Errorf("store.copyS3"));
  if (const size_t sep = in.find("://"); sep != std::string_view::npos) {
    const std::string typed = lower(in.substr(0, sep));
    if (typed != "https" && typed != "http") return fail(Errorf("store.copyEndpoint"));
    scheme = typed + "://";
    rest = in.substr(sep + 3);
  }
  if (rest.empty()) return fail(Errorf("store.copyS3"));
  if (rest.find_first_of("/?#@\\ ") != std::string_view::npos || std::ranges::any_of(rest, asciiControl)) {
    return fail(Errorf("store.copyEndpoint"));
  }
  // The port stays empty when none was typed. A colon with nothing after it is refused in both
  // branches, so an empty port further down means just that.
  std::string_view host = rest, port;
  if (rest.front() == '[') {  // an IPv6 address
    // An IPv6 address needs its brackets, since its own colons would look like the port's.
    // "[::1]:9000" splits into host "[::1]" and port "9000"; "[]" is refused through close == 1.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return fail(Errorf("store.copyEndpoint"));
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Errorf("store.copyEndpoint"));
      port = after.substr(1);
      if (port.empty()) return fail(Errorf("store.copyEndpoint"));
    }
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets fails below: "fe80::1"
    // leaves the port ":1", which is not digits.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail(Errorf("store.copyEndpoint"));
  }
  // Catches a missing host, as in ":9000", and brackets that do not open the address, as in
  // "nas[1]".
  if (host.empty() || (host.front() != '[' && host.find_first_of("[]") != std::string_view::npos)) {
    return fail(Errorf("store.copyEndpoint"));
  }
  // The order counts: digits and at most five of them are established before std::stoi runs, so it
  // can neither throw nor overflow. Port 0 is refused, as is anything above 65535.
  if (!port.empty() && (!digits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
                        std::stoi(std::string(port)) > 65535)) {
    return fail(Errorf("store.copyEndpoint"));
  }
  // Only the scheme is lower-cased; host and port are returned as typed.
  return scheme + std::string(rest);
}

// The bucket names restic's S3 client accepts (3 to 63 characters; a letter or digit at either
// end; no "..", ".-" or "-."; not an IPv4 address), from the characters every S3 service allows.
// restic would retry any other name for a quarter of an hour before it failed.
bool validBucket(std::string_view b) {
  auto alnum = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (b.size() < 3 || b.size() > 63 || !alnum(b.front()) || !alnum(b.back())) return false;
  if (!std::ranges::all_of(b, [&](char c) { return alnum(c) || c == '.' || c == '-' || c == '_'; })) return false;
  for (std::string_view bad : {"..", ".-", "-."}) {
    if (b.find(bad) != std::string_view::npos) return false;
  }
  int dots = 0;
  const bool ipShape = std::ranges::all_of(b, [&](char c) {
    dots += c == '.';
    return c == '.' || (c >= '0' && c <= '9');
  });
  return !(ipShape && dots == 3);
}

// The folder inside the bucket, after its outer slashes were trimmed; empty is the default.
bool validPrefix(std::string_view p) {
  if (p.empty()) return true;
  if (std::ranges::any_of(p, asciiControl)) return false;
  // Checks the parts between slashes. "a//b" fails on its empty middle part, and "a/" on the empty
  // part after the slash.
  for (size_t start = 0;;) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == p.size()) return true;
    start = end + 1;
  }
}

}  // namespace

Result<std::string> newID() {
  // Eight random bytes give an id of 16 hex digits. If no random bytes can be had, the error goes
  // up instead of a weaker id.
  auto b = randomBytes(8);
  if (!b) return fail(b.error());
  return hexLower(*b);
}

std::string folderName(std::string_view name) {
  // Each run of characters that are not kept turns into one "-": "My Shop (new)" becomes
  // "My-Shop-new-", and the trim below removes the last dash.
  std::vector<char32_t> out;
  bool inRun = false;
  for (char32_t c : unicode::codePoints(trim(name))) {
    const bool keep = unicode::isLetter(c) || unicode::isNumber(c) || c == U'.' || c == U'_' ||
                      c == U'-';
    if (keep) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back(U'-');
      inRun = true;
    }
  }
  out = trimFolderDelimiters(std::move(out));
  // Counted in code points, so the cut cannot split a UTF-8 character. It can leave a delimiter at
  // the end, which the last trim removes.
  if (out.size() > 60) out.resize(60);
  std::string result = unicode::fromCodePoints(out);
  static constexpr std::array<std::string_view, 11> kReserved = {
      "AUX", "CON", "NUL", "PRN", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  // Windows reserves these device names in any letter case and with any extension, so the part
  // before the first dot decides: "con.txt" becomes "project-con.txt". An empty result becomes
  // "project-" and, after the trim, "project". The prefix can bring the name to 68 code points.
  const std::string stem = unicode::toUpper(result.substr(0, result.find('.')));
  if (stem.empty() || std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end()) {
    result = "project-" + result;
  }
  return unicode::fromCodePoints(trimFolderDelimiters(unicode::codePoints(result)));
}

Result<void> normalize(Server& s) {
  s.Name = trim(s.Name);
  s.Host = trim(s.Host);
  s.User = trim(s.User);
  s.KeyPath = trim(s.KeyPath);
  if (s.Host.empty()) return fail(Errorf("store.hostRequired"));
  if (s.Host.find_first_of(" /@") != std::string::npos) return fail(Errorf("store.hostInvalid"));
  if (s.User.empty()) return fail(Errorf("store.userRequired"));
  // Port 0 stands for "not given", so the range check has to come after this line.
  if (s.Port == 0) s.Port = 22;
  if (s.Port < 1 || s.Port > 65535) return fail(Errorf("store.portRange"));
  if (s.Name.empty()) s.Name = s.Host;
  // An empty type means "appkey". That type uses no key path, and clearing it here keeps a
  // leftover path from looking like a changed login in SaveServer.
  if (s.AuthType.empty() || s.AuthType == "appkey") {
    s.AuthType = "appkey";
    s.KeyPath.clear();
  } else if (s.AuthType == "keyfile") {
    if (s.KeyPath.empty()) return fail(Errorf("store.keyPathRequired"));
  } else {
    return fail(Errorf("store.authUnknown", {s.AuthType}));
  }
  return ok();
}

Result<void> normalizeProject(Project& p) {
  p.Name = trim(p.Name);
  p.Root = trim(p.Root);
  while (!p.Root.empty() && p.Root.back() == '/') p.Root.pop_back();
  if (p.ServerID.empty()) return fail(Errorf("store.projectServerRequired"));
  // The slashes at the end are gone by now, so a root of "/" arrives empty and is refused here,
  // while "~/" has become "~".
  if (p.Root.empty()) return fail(Errorf("store.projectRootRequired"));
  if (!(p.Root.starts_with("/") || p.Root == "~" || p.Root.starts_with("~/"))) {
    return fail(Errorf("store.projectRootAbs"));
  }
  // "/var/www/.." names /var: anything given read access there (or shown as the site) would be
  // far more than the site.
  for (size_t start = 0; start <= p.Root.size();) {
    // Takes one part between slashes at a time. Empty parts, such as the one before the first
    // slash, pass. At the last part end is the size, so start moves past it and the loop ends.
    const size_t end = std::min(p.Root.find('/', start), p.Root.size());
    const std::string_view part = std::string_view(p.Root).substr(start, end - start);
    if (part == "." || part == "..") return fail(Errorf("store.projectRootDots"));
    start = end + 1;
  }
  // "/var/www/shop" gives "shop". For "~" rfind finds no slash and npos + 1 wraps to 0, so the
  // whole root becomes the name.
  if (p.Name.empty()) p.Name = p.Root.substr(p.Root.rfind('/') + 1);

  std::vector<std::string> kept;
  // Blank lines, lines starting with "#" and repeats are dropped; the rest keep their order.
  for (const auto& raw : p.Excludes.value_or(std::vector<std::string>{})) {
    std::string e = trim(raw);
    if (e.empty() || e.starts_with("#")) continue;
    if (std::find(kept.begin(), kept.end(), e) != kept.end()) continue;
    kept.push_back(std::move(e));
  }
  // No patterns at all is stored as a null list, not as an empty one.
  if (kept.empty()) {
    p.Excludes.reset();
  } else {
    p.Excludes = std::move(kept);
  }

  if (auto r = p.Schedule.Normalize(); !r) return fail(Errorf("store.scheduleInvalid", {r.error()}));

  p.DB.EnvPath = trim(p.DB.EnvPath);
  p.DB.Name = trim(p.DB.Name);
  // Each mode keeps only its own fields, so a value typed for another mode does not stay in the
  // record: Env clears the name, MyCnf clears the path and None resets the whole configuration.
  switch (p.DB.Mode) {
    case DBMode::Env:
      if (p.DB.EnvPath.empty()) p.DB.EnvPath = ".env";
      p.DB.Name.clear();
      break;
    case DBMode::None:
      p.DB = DBConfig{};
      break;
    case DBMode::MyCnf:
      if (!validDBName(p.DB.Name)) return fail(Errorf("store.dbNameInvalid"));
      p.DB.EnvPath.clear();
      break;
    default:
      return fail(Errorf("store.dbModeUnknown", {std::to_string(static_cast<int>(p.DB.Mode))}));
  }
  return ok();
}

// ---- servers ----

std::vector<store::Server> Store::Servers() const {
  std::lock_guard lk(mu_);
  return sortedByName(data_.Servers);
}

Result<store::Server> Store::Server(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (auto s = findByID(data_.Servers, id)) return *s;
  return fail(Errorf("store.serverNotFound"));
}

Result<store::Server> Store::SaveServer(store::Server s) {
  // Runs before the lock because it needs only the record itself. The comparison with the stored
  // record below then works on trimmed values with the defaults filled in.
  if (auto r = normalize(s); !r) return fail(r.error());
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<store::Server> {
    // An empty id means a new server. The caller's Created, Check and Setup are not used in either
    // branch: a new record starts without a check or setup, and an existing one keeps what is
    // stored.
    if (s.ID.empty()) {
      auto id = newID();
      if (!id) return fail(id.error());
      s.ID = *id;
      s.Created = Time::now();
      s.Check.reset();
      s.Setup.reset();
      if (!d.Servers) d.Servers.emplace();
      d.Servers->push_back(s);
    } else {
      auto* old = findByID(d.Servers, s.ID);
      if (old == nullptr) return fail(Errorf("store.serverNotFound"));
      s.Created = old->Created;
      s.Check = old->Check;
      s.Setup = old->Setup;
      // A check result speaks for one address and login, so changing any of these drops it. A new
      // name alone keeps it.
      if (s.Host != old->Host || s.Port != old->Port || s.User != old->User ||
          s.AuthType != old->AuthType || s.KeyPath != old->KeyPath) {
        s.Check.reset();
      }
      *old = s;
    }
    return s;
  });
}

Result<void> Store::DeleteServer(const std::string& id) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    // Projects and copies refer to a server by id, so it can go only when neither points at it.
    // The error names the first one found.
    for (const auto& p : d.Projects.value_or(std::vector<store::Project>{})) {
      if (p.ServerID == id) return fail(Errorf("store.serverInUse", {p.Name}));
    }
    // A copy kept on this server would fail every later sync.
    for (const auto& c : d.Settings.Copies.value_or(std::vector<CopyTarget>{})) {
      if (c.Kind == "server" && c.ServerID == id) return fail(Errorf("store.serverUsedByCopy", {c.Name}));
    }
    if (!eraseByID(d.Servers, id)) return fail(Errorf("store.serverNotFound"));
    return ok();
  });
}

Result<store::Server> Store::SetServerSetup(const std::string& id, const std::string& user,
                                            std::optional<ServerSetup> setup) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<store::Server> {
    auto* s = findByID(d.Servers, id);
    if (s == nullptr) return fail(Errorf("store.serverNotFound"));
    // The login changes together with the setup, so the old check result no longer describes this
    // server. An empty setup removes the stored one.
    s->User = user;
    s->Setup = std::move(setup);
    s->Check.reset();
    return *s;
  });
}

Result<store::Server> Store::SwitchSetup(const std::string& id, const SetupSwitch& sw) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<store::Server> {
    auto* s = findByID(d.Servers, id);
    if (s == nullptr) return fail(Errorf("store.serverNotFound"));
    // Login, setup and the access of the projects change in one commit, because the projects'
    // roots and database settings go with the login. The values are stored as given, without
    // normalize or normalizeProject.
    s->User = sw.User;
    s->AuthType = sw.AuthType;
    s->KeyPath = sw.KeyPath;
    s->Setup = sw.Setup;
    s->Check.reset();
    for (const auto& [pid, access] : sw.Projects) {
      // Entries for projects that are gone, or that belong to another server, are skipped and do
      // not fail the switch.
      if (auto* p = findByID(d.Projects, pid); p != nullptr && p->ServerID == id) {
        p->Root = access.Root;
        p->DB = access.DB;
      }
    }
    return *s;
  });
}

Result<void> Store::SetCheck(const std::string& id, const CheckInfo& check) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    auto* s = findByID(d.Servers, id);
    if (s == nullptr) return fail(Errorf("store.serverNotFound"));
    s->Check = check;
    return ok();
  });
}

// ---- projects ----

std::vector<store::Project> Store::Projects() const {
  std::lock_guard lk(mu_);
  return sortedByName(data_.Projects);
}

Result<store::Project> Store::Project(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (auto p = findByID(data_.Projects, id)) return *p;
  return fail(Errorf("store.projectNotFound"));
}

Result<store::Project> Store::SaveProject(store::Project p) {
  if (auto r = normalizeProject(p); !r) return fail(r.error());
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<store::Project> {
    // Looked up inside the commit, under the same lock as the save, so DeleteServer cannot remove
    // the server in between.
    if (findByID(d.Servers, p.ServerID) == nullptr) return fail(Errorf("store.serverNotFound"));
    if (p.ID.empty()) {
      auto id = newID();
      if (!id) return fail(id.error());
      p.ID = *id;
      p.Created = Time::now();
      p.LastRun.reset();
      p.LastSuccess = Time{};
      // The folder is chosen once, from the first name, and made unique among the stored projects.
      // A second project named "Shop" gets "Shop-2".
      p.Folder = uniqueFolder(d.Projects, folderName(p.Name));
      if (!d.Projects) d.Projects.emplace();
      d.Projects->push_back(p);
    } else {
      auto* old = findByID(d.Projects, p.ID);
      if (old == nullptr) return fail(Errorf("store.projectNotFound"));
      // These fields belong to the store, so whatever the caller sent is replaced. Folder stays as
      // it is even when the project is renamed.
      p.Created = old->Created;
      p.LastRun = old->LastRun;
      p.Folder = old->Folder;
      p.LastSuccess = old->LastSuccess;
      *old = p;
    }
    return p;
  });
}

Result<void> Store::DeleteProject(const std::string& id) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    if (!eraseByID(d.Projects, id)) return fail(Errorf("store.projectNotFound"));
    return ok();
  });
}

Result<void> Store::SetProjectAccess(const std::string& id, const std::string& root,
                                     const DBConfig& db) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    auto* p = findByID(d.Projects, id);
    if (p == nullptr) return fail(Errorf("store.projectNotFound"));
    // Replaces only the access and leaves name, folder, schedule and run history alone. Unlike
    // SaveProject, it does not normalize the values.
    p->Root = root;
    p->DB = db;
    return ok();
  });
}

Result<store::Project> Store::SetProjectRun(const std::string& id, const RunInfo& run) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<store::Project> {
    auto* p = findByID(d.Projects, id);
    if (p == nullptr) return fail(Errorf("store.projectNotFound"));
    p->LastRun = run;
    // A run with warnings counts as a success. The time is the run's start, and a run with any
    // other status leaves the earlier success in place.
    if (run.Status == RunStatus::OK || run.Status == RunStatus::Warning) p->LastSuccess = run.Started;
    return *p;
  });
}

// ---- archive copies ----

Result<void> Store::normalizeCopy(CopyTarget& c) const {
  // Trimming comes first, so that spaces around a value cannot hide an outer slash from the loops
  // below.
  for (std::string* f : {&c.Name, &c.Path, &c.Endpoint, &c.Bucket, &c.Prefix, &c.Region, &c.KeyID}) {
    *f = trim(*f);
  }
  while (!c.Endpoint.empty() && c.Endpoint.back() == '/') c.Endpoint.pop_back();
  while (!c.Prefix.empty() && c.Prefix.front() == '/') c.Prefix.erase(0, 1);
  while (!c.Prefix.empty() && c.Prefix.back() == '/') c.Prefix.pop_back();

  if (c.Kind == "s3") {
    if (c.Bucket.empty() || c.KeyID.empty()) return fail(Errorf("store.copyS3"));
    auto endpoint = s3Endpoint(c.Endpoint);
    if (!endpoint) return fail(endpoint.error());
    c.Endpoint = *endpoint;
    if (!validBucket(c.Bucket)) return fail(Errorf("store.copyBucket"));
    if (!validPrefix(c.Prefix)) return fail(Errorf("store.copyPrefix"));
    // The default is written into the record, so SaveCopy later compares the actual prefix and not
    // an empty one.
    if (c.Prefix.empty()) c.Prefix = "quorvel";
    if (c.Name.empty()) c.Name = c.Bucket;
  } else if (c.Kind == "folder") {
    if (!isAbsPath(c.Path)) return fail(Errorf("store.copyPath"));
    if (c.Name.empty()) {
      std::filesystem::path p(c.Path);
      // "/mnt/backup" gives "backup". With a slash at the end the path has no file name, so the
      // parent's is used, "backup" again. A bare root has neither and serves as its own name.
      c.Name = p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
      if (c.Name.empty()) c.Name = c.Path;
    }
  } else if (c.Kind == "server") {
    // Server() takes mu_ itself, so this method must be called without the lock.
    auto s = Server(c.ServerID);
    if (!s) return fail(s.error());
    // "~/archive" is stored as "archive", and "~/" alone ends up as the default folder below.
    if (c.Path.starts_with("~/")) c.Path.erase(0, 2);
    // restic takes the path as it is, and a "~" (alone, "~user", "~/~/x") reaches the server as
    // a folder of that name or not at all.
    if (c.Path.starts_with("~")) return fail(Errorf("store.copyServerPath"));
    if (c.Path.empty()) c.Path = "quorvel-archive";
    if (c.Name.empty()) c.Name = s->Name;
  } else {
    return fail(Errorf("store.copyKind"));
  }
  return ok();
}

std::vector<CopyTarget> Store::Copies() const {
  std::lock_guard lk(mu_);
  return data_.Settings.Copies.value_or(std::vector<CopyTarget>{});
}

Result<CopyTarget> Store::Copy(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (auto c = findByID(data_.Settings.Copies, id)) return *c;
  return fail(Errorf("store.copyNotFound"));
}

Result<CopyTarget> Store::SaveCopy(CopyTarget c) {
  // Has to stay ahead of the lock, since normalizeCopy locks mu_ when it looks up a server.
  if (auto r = normalizeCopy(c); !r) return fail(r.error());
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<CopyTarget> {
    auto& copies = d.Settings.Copies;
    if (c.ID.empty()) {
      auto id = newID();
      if (!id) return fail(id.error());
      c.ID = *id;
      c.Created = Time::now();
      // A new copy has no status yet, whatever the caller sent.
      c.Status.reset();
      if (!copies) copies.emplace();
      copies->push_back(c);
    } else {
      auto* old = findByID(copies, c.ID);
      if (old == nullptr) return fail(Errorf("store.copyNotFound"));
      // The place is fixed: its status and stored password belong to the repository there.
      if (c.Kind != old->Kind || c.Path != old->Path || c.ServerID != old->ServerID || c.Endpoint != old->Endpoint ||
          c.Bucket != old->Bucket || c.Prefix != old->Prefix || c.Region != old->Region) {
        return fail(Errorf("store.copyWhereLocked"));
      }
      c.Created = old->Created;
      c.Status = old->Status;
      *old = c;
    }
    return c;
  });
}

Result<void> Store::DeleteCopy(const std::string& id) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    if (!eraseByID(d.Settings.Copies, id)) return fail(Errorf("store.copyNotFound"));
    return ok();
  });
}

void Store::SetCopyStatus(const std::string& id, const CheckInfo& status) {
  std::lock_guard lk(mu_);
  (void)commit([&](FileData& d) -> Result<void> {
    // The copy may have been deleted while its status was being worked out. Nothing is stored
    // then, and the caller is not told, as the result is dropped.
    auto* c = findByID(d.Settings.Copies, id);
    if (c == nullptr) return fail(Errorf("store.copyNotFound"));
    c->Status = status;
    return ok();
  });
}

// ---- settings ----

Result<void> Store::SetLanguage(const std::string& code) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.Language = code;
    return ok();
  });
}

Result<void> Store::SetBackupDir(const std::string& path) {
  const std::string p = trim(path);
  // An empty path is allowed and stored as empty; a relative one is refused, because its meaning
  // would depend on the working directory.
  if (!p.empty() && !isAbsPath(p)) return fail(Errorf("store.backupDirAbs"));
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.BackupDir = p;
    return ok();
  });
}

Result<void> Store::SetRetention(const store::Retention& r) {
  if (r.Last < 0 || r.Daily < 0 || r.Weekly < 0 || r.Monthly < 0) {
    return fail(Errorf("store.retentionNegative"));
  }
  // A single count may be zero, but at least one must be positive: Last 0 with Daily 7 is
  // accepted.
  if (r.Last == 0 && r.Daily == 0 && r.Weekly == 0 && r.Monthly == 0) {
    return fail(Errorf("store.retentionEmpty"));
  }
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.Retention = r;
    return ok();
  });
}

Result<void> Store::SetTelegram(const store::Telegram& t) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    // Replaces all Telegram settings at once, so the caller has to pass the fields it wants to
    // keep as well.
    d.Settings.Telegram = t;
    return ok();
  });
}

Result<void> Store::SetDesktopNotifyOK(bool on) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.DesktopNotifyOK = on;
    return ok();
  });
}

Result<void> Store::SetRunLimits(int total, int perServer) {
  // Both limits share one range and are checked before either is stored, so a bad second value
  // does not leave the first one changed.
  for (int n : {total, perServer}) {
    if (n < 1 || n > kMaxParallelRuns) return fail(Errorf("store.runLimitRange", {1, kMaxParallelRuns}));
  }
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.ParallelRuns = total;
    d.Settings.RunsPerServer = perServer;
    return ok();
  });
}

Result<void> Store::SetLastPrune(const Time& at) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.LastPrune = at;
    return ok();
  });
}

Result<void> Store::SetLastCheck(const CheckInfo& c) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    d.Settings.LastCheck = c;
    return ok();
  });
}

Result<void> Store::SetUpdates(const store::Updates& u) {
  std::lock_guard lk(mu_);
  return commit([&](FileData& d) -> Result<void> {
    // The whole record is replaced here too, not merged with the stored one.
    d.Settings.Updates = u;
    return ok();
  });
}

}  // namespace qv::store
