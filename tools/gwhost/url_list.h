// Reading a list of document URLs, one a line, as `gwhost check --urls` does: from a regular
// file, a pipe, a socket or a terminal. The list is read in chunks and a line is kept only up to
// kMaxUrlLineBytes; the rest of a longer line is dropped as it arrives, so a line of any length
// costs no more memory than that bound (plus the chunk buffer), and the line is reported by its
// number.
//
// Thread-safe: no shared state. Borrows the descriptor (the caller closes it).
#ifndef SECHTTP_TOOLS_GWHOST_URL_LIST_H_
#define SECHTTP_TOOLS_GWHOST_URL_LIST_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "tools/gwhost/repo_config.h"

namespace gwhost {

// A URL list holds one document per line; a longer list than this is a mistake (a log file
// named in place of a URL list), and a million checks are already hours of a repository's time.
inline constexpr size_t kMaxUrls = 1000000;

// The longest line, in bytes before its line feed: a URL of kMaxUrlLength characters with room
// for the blanks that indent or follow it and a CR, so a longer line cannot hold a URL we accept.
inline constexpr size_t kMaxUrlLineBytes = kMaxUrlLength + 256;

// Bytes asked of the descriptor at a time: a buffer, not a bound on the input.
inline constexpr size_t kUrlListReadChunk = 64 * 1024;

// What to do with a line that is not a URL or is longer than kMaxUrlLineBytes.
enum class UrlListMode {
  kSkipBadLines,  // report it in UrlList::skipped and go on
  kStrict,        // refuse the whole list
};

// The URLs read, in order, and one text "NAME:LINE: REASON" per line skipped.
struct UrlList {
  std::vector<std::string> urls;
  std::vector<std::string> skipped;
};

// Reads the list from `fd`, named `name` in every message (a path, or "stdin"), appending to
// list->urls (URLs already there count against kMaxUrls). Each line loses its surrounding blanks,
// tabs and CR; an empty line or one starting with '#' (a comment, of any length) is passed over.
// Every other line must be a URL CheckHttpUrl accepts, within kMaxUrlLineBytes; a bad line goes
// to list->skipped, or with kStrict refuses the list. The last line needs no line feed.
//
// False with *error set to one line naming the list when the whole list is refused: `fd` is not
// a regular file, a pipe, a socket or a terminal (a device such as /dev/zero would feed bytes for
// ever), a read fails, a NUL byte (the file is not text), more than kMaxUrls URLs, or with
// kStrict a bad line. The URLs read before a refusal stay in list->urls.
bool ReadUrlList(int fd, const std::string& name, UrlListMode mode, UrlList* list,
                 std::string* error);

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_URL_LIST_H_
