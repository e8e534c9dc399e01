// SPDX-License-Identifier: Apache-2.0
// Reading back what was written, from the medium rather than from the page cache: worn
// or write-protected flash cards take every write with success and keep nothing, and a
// read through the cache would only see the page just written.
#ifndef TOOL_MEDIA_BLOCK_READ_BACK_H
#define TOOL_MEDIA_BLOCK_READ_BACK_H

#include <sys/stat.h>

#include <cstdint>
#include <span>

// Whether the synced device holds `expected` at `offset` on its medium. `written` is the
// descriptor that wrote it (open for reading too), `device` its path and `status` its
// status. A block device is read through a second descriptor with O_DIRECT; an image
// file so too where its file system takes O_DIRECT, else through `written` once the
// block is dropped from the cache; anything else through `written`.
bool medium_holds(const char *device, int written, const struct stat &status,
                  std::span<const char> expected, std::uint64_t offset);

#endif
