// The run log files of a working copy: logs/YYYY-MM-DD_HH-MM-SS.log, at most 100 of them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace qv::backup {

Result<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> LogFile(const std::string& dir, const Time& start);

}  // namespace qv::backup
