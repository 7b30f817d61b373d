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

// Where a key's value stands in the file.
struct KeyPlace {
  size_t line = 0;  // 1-based: the key line of its last occurrence, the one that counts
  // The inline comment character that cut the value short, 0 if none; and
  // whether it stood right after the value's text, with no blank between.
  char cutAt = 0;
  bool glued = false;
};

// Where the parts of a parsed file stand, for diagnostics; kept apart from
// File so that two files with the same content compare equal.
struct Places {
  // The first header of each section (the default section only when a
  // "[DEFAULT]" header names it).
  std::unordered_map<std::string, size_t> sections;
  std::unordered_map<std::string, std::unordered_map<std::string, KeyPlace>> keys;  // by section, then key
  size_t errorLine = 0;  // the line a parse error concerns; 0 without one
};

// Parses the bytes of a file into out, which is reset first. Stops at the
// first error; out then holds what was parsed before it. places, when
// given, is reset and learns where each header, key and the error stand.
error::Error parse(std::string_view bytes, File& out, Places* places = nullptr);

// The value of key in section with its references replaced; nullopt when the
// section or the key does not exist.
std::optional<std::string> expanded(const File& f, const std::string& section,
                                    const std::string& key);

}  // namespace ini
