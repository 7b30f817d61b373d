#pragma once

// The INI dialect of the configuration file: bytes into sections and keys,
// and the "%(name)s" references that a value may hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkgs/error/error.h"

namespace ini {

// Key lines before the first header land here, and so do those of "[DEFAULT]".
inline constexpr const char* kDefaultSection = "DEFAULT";

// Reference expansion makes at most this many replacements...
inline constexpr int kMaxReplacements = 99;
// ...and stops once the value has grown past this many bytes, so that a
// value referring to itself twice cannot double its way out of memory.
inline constexpr size_t kExpandLimit = size_t(1) << 20;

struct Section {
  std::unordered_map<std::string, std::string> keys;  // a repeated key keeps its last value

  friend bool operator==(const Section&, const Section&) = default;
};

struct File {
  // Hashed: a file with many sections must not cost a scan per header.
  std::unordered_map<std::string, Section> sections;  // always holds the default section

  friend bool operator==(const File&, const File&) = default;
};

// A configuration file is at most this large.
inline constexpr size_t kMaxFileBytes = size_t(16) << 20;

// The whole content of the file at path. A failure of the very first read is
// reported with the "BOM: " prefix, as that read is the byte-order-mark probe.
// Only a regular file of at most kMaxFileBytes is read: a FIFO would hang
// the read, a device could feed it without end. A directory fails at its
// first read, as any failed read does.
error::Error readFile(const std::string& path, std::string& out);

// Parses the bytes of a file into out, which is reset first. Stops at the
// first error; out then holds what was parsed before it.
error::Error parse(std::string_view bytes, File& out);

// The value of key in section with its references replaced; nullopt when the
// section or the key does not exist.
std::optional<std::string> expanded(const File& f, const std::string& section,
                                    const std::string& key);

}  // namespace ini
