// The shared sample site that backup tests and benchmarks copy from a server: nested folders, a
// .env, a few hundred files of mixed sizes, names with blanks, quotes, TAB, line feed, Cyrillic,
// markup, pattern characters, a leading "-", a name that is not UTF-8, letter-case twins, symbolic
// links (one inside the site, two leading out of it) and a hard link. Contents and times are
// deterministic.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace qv::peers {

struct SampleSite {
  std::string root;
  std::vector<std::string> files;  // regular files, relative paths
  std::string link;                // the symbolic link's relative path
  std::string hardLink;            // a second name of an earlier file
  std::vector<std::string> outLinks;  // symbolic links to "../../.." and to an absolute path
};

// Creates the site at `root` (which must not exist), owned by uid/gid. `envText` becomes .env.
Result<SampleSite> makeSampleSite(const std::string& root, uid_t uid, gid_t gid, const std::string& envText,
                                  int fileCount = 300);

// The deterministic content of file number i.
std::string sampleContent(int i);
// `size` bytes that do not compress, the same every time: big files whose transfer takes a while.
std::string noise(size_t size);

}  // namespace qv::peers
