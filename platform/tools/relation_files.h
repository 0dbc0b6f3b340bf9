// The pages of a running server's relation files, read straight from its
// data directory. The server may be writing a page while it is read, so a
// page that fails is read again a few times before it counts as damaged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "page_check.h"

namespace fixity {

inline constexpr uint32_t kSegmentBlocks = 131072;  // 1 GB segments
inline constexpr int kReads = 5;                    // of a page that fails

struct PageCount {
  long pages = 0;
  long damaged = 0;
  bool unreadable = false;  // a file that exists could not be read
};

// One segment file whose first page is block `first` of the relation;
// false when there is no such file.
inline bool CheckSegment(const std::string& path, uint32_t first, bool checksums, PageCount& count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    std::printf("pg_fixity_audit: cannot open \"%s\": %s\n", path.c_str(), std::strerror(errno));
    count.unreadable = true;
    return false;
  }
  char page[pagecheck::kPageSize];
  for (uint32_t blk = 0;; ++blk) {
    std::string why;
    ssize_t n = 0;
    for (int read = 0; read < kReads; ++read) {
      if (read > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      why.clear();
      n = ::pread(fd, page, sizeof page, static_cast<off_t>(blk) * static_cast<off_t>(sizeof page));
      if (n != static_cast<ssize_t>(sizeof page) || pagecheck::PageSound(page, first + blk, checksums, why)) break;
    }
    if (n < 0) {
      std::printf("pg_fixity_audit: cannot read \"%s\": %s\n", path.c_str(), std::strerror(errno));
      count.unreadable = true;
    }
    // The end of the file; a page being added shows as a short read.
    if (n != static_cast<ssize_t>(sizeof page)) break;
    ++count.pages;
    if (!why.empty()) {
      ++count.damaged;
      std::printf("invalid page in block %u of relation file \"%s\": %s\n", first + blk, path.c_str(), why.c_str());
    }
  }
  ::close(fd);
  return true;
}

// Every segment of the relation's main fork; the path of its first.
inline void CheckRelation(const std::string& path, bool checksums, PageCount& count) {
  for (uint32_t seg = 0;; ++seg) {
    const std::string file = seg == 0 ? path : path + "." + std::to_string(seg);
    if (!CheckSegment(file, seg * kSegmentBlocks, checksums, count)) return;
  }
}

}  // namespace fixity
