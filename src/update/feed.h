// The update feed: a small signed JSON document per release channel that announces the newest
// version and its downloads. This file owns the format, the signature check against the keys
// built into the program, the choice of the download for this computer and version ordering.
// It does no input or output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace qv::update {

// The one rejection of a feed whose signature no trusted key verifies.
inline const ErrorId ErrBadSignature{"update: feed signature is not valid"};

// The largest feed and signature file that are read.
inline constexpr int64_t kMaxFeedBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxSignatureBytes = 4096;
// The largest download a feed may announce (400 MiB).
inline constexpr int64_t kMaxArtifactSize = int64_t{400} << 20;

// The text in front of the feed's bytes in the signed message (a line feed follows it).
inline constexpr std::string_view kSignedPrefix = "Quorvel update feed v1\n";

// A raw Ed25519 public key: 32 bytes.
using PublicKey = std::string;

struct Artifact {
  using JsonRecord = void;
  std::string Platform;
  std::string Arch;
  std::string URL;
  std::string Filename;
  int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, either letter case
};

template <class V, class R>
void visitFields(V& v, R& r)
  requires std::is_same_v<std::remove_const_t<R>, Artifact>
{
  v("platform", r.Platform);
  v("arch", r.Arch);
  v("url", r.URL);
  v("filename", r.Filename);
  v("size", r.Size);
  v("sha256", r.SHA256);
}

struct Feed {
  using JsonRecord = void;
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string Channel;
  Time PublishedAt;
  std::map<std::string, std::string> Notes;
  std::vector<Artifact> Artifacts;

  // The first artifact for this platform and architecture, letter case ignored.
  std::optional<Artifact> Pick(std::string_view platform, std::string_view arch) const;
  // The notes in `lang`, else in English, else in Russian, else nothing.
  std::string NotesFor(std::string_view lang) const;
};

template <class V, class R>
void visitFields(V& v, R& r)
  requires std::is_same_v<std::remove_const_t<R>, Feed>
{
  v("schemaVersion", r.SchemaVersion);
  v("version", r.Version);
  v("channel", r.Channel);
  v("publishedAt", r.PublishedAt);
  v("notes", r.Notes);
  v("artifacts", r.Artifacts);
}

// The keys built into this program, decoded; an entry that is not 32 bytes of hex is skipped.
std::vector<PublicKey> TrustedKeys();
// Decodes 64 hexadecimal digits into a key; nothing for anything else.
std::optional<PublicKey> decodeKey(std::string_view hex);

// Accepts the feed when any of `keys` verifies the signature file over the signed message.
// Every rejection is ErrBadSignature.
Result<void> Verify(std::string_view feed, std::string_view signature,
                    const std::vector<PublicKey>& keys);

// Decodes and validates a feed; the first problem found is the error.
Result<Feed> ParseFeed(std::string_view bytes);

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::vector<std::string> Pre;  // pre-release identifiers; empty for a release
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD], with white space around and one leading "v" allowed. Each
// number must fit into 64 bits.
Result<Version> parseVersion(std::string_view text);
// −1, 0 or +1; an invalid version ranks below every valid one, two invalid ones are equal.
int Compare(std::string_view a, std::string_view b);

// The 32 bytes that 64 hexadecimal digits stand for, or nothing.
std::optional<std::string> decodeHex32(std::string_view hex);

}  // namespace qv::update
